/*
 * Builds error chains from two node kinds: a leaf with fixed text and a wrapper that holds text
 * plus a cause. Wrap and WrapAs compute the full text up front, so text() never walks the chain.
 * Is() and As() follow cause() links instead. Sentinels are single nodes compared by pointer, so
 * they stay recognizable through any number of wrappings.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace durev {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const TextNode>(std::move(text))); }

Error Wrap(std::string_view format, Error cause) {
  std::string inner = cause.text();
  std::string out;
  // The last "%w": texts put before it (paths, names) may contain one.
  auto pos = format.rfind("%w");
  // With no "%w", Wrap("read x", boom) gives "read x: boom".
  if (pos == std::string_view::npos) {
    out.assign(format);
    out += ": ";
    out += inner;
  } else {
    out.reserve(format.size() + inner.size());
    out.append(format.substr(0, pos));
    out += inner;
    out.append(format.substr(pos + 2));
  }
  // An empty cause has empty text and makes a plain leaf, so the chain stops here.
  if (!cause) return Error::New(std::move(out));
  return Error(std::make_shared<const WrapNode>(std::move(out), std::move(cause)));
}

Error WrapAs(std::string text, Error cause) {
  if (!cause) return Error::New(std::move(text));
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->cause()) {
    // Identity is the node pointer, so a new Error::New with the same text never matches a
    // sentinel.
    if (e->same(target)) return true;
  }
  return false;
}

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrNotExist = Error::New("file does not exist");

void AbortWith(const char* what, const std::string& detail) {
  // Prints to stderr and aborts without unwinding.
  std::fprintf(stderr, "durev-iziru: invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace durev
