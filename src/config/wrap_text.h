#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::config {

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
  return WrapAs(std::move(out), std::move(cause));
}

}  // namespace durev::config
