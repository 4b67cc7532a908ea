#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::config {

// Wraps cause under text that already holds the cause's text. Used where the
// format also carries a path or a value, which may itself contain "%w".
class TextWrap final : public ErrorNode {
 public:
  TextWrap(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

// format holds one "%s" (filled with arg) and one "%w" (the cause's text).
inline Error wrapArg(std::string_view format, std::string_view arg, Error cause) {
  std::string out;
  auto s = format.find("%s");
  auto w = format.find("%w");
  std::string causeText = cause.text();
  for (size_t i = 0; i < format.size(); i++) {
    if (i == s) {
      out += arg, i++;
    } else if (i == w) {
      out += causeText, i++;
    } else {
      out += format[i];
    }
  }
  return make_error<TextWrap>(std::move(out), std::move(cause));
}

}  // namespace durev::config
