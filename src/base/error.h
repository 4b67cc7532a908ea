#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace durev {

class Error;

// One link of an error chain. Typed errors (exit codes, executor failures)
// derive from it and are found again with As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string text() const = 0;
  // The wrapped cause, or nullptr at the end of the chain.
  virtual const Error* cause() const { return nullptr; }
};

// An error value. A default-constructed Error means "no error".
// Identity is the node: copies of a sentinel stay equal to it through any
// number of wrappings (see Is()). Returned errors must be looked at: a
// deliberate discard is written `(void)call();  // why`.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new error with a fixed text; also how sentinels are made.
  static Error New(std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string text() const { return node_ ? node_->text() : std::string(); }
  const Error* cause() const { return node_ ? node_->cause() : nullptr; }
  const ErrorNode* node() const { return node_.get(); }

  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Wrap("não leu a credencial: %w", err): the text with its last "%w" replaced by the
// cause's text, the cause staying reachable. Without "%w" the cause's text is
// appended after ": ".
Error Wrap(std::string_view format, Error cause);

// An error with the given text (which need not repeat the cause's) whose
// cause stays reachable for Is()/As().
Error WrapAs(std::string text, Error cause);

// True when err or anything it wraps is target.
bool Is(const Error& err, const Error& target);

// The first link in the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (auto* t = dynamic_cast<const T*>(e->node())) return t;
  }
  return nullptr;
}

template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Shared sentinels.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrNotExist;          // a missing file

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) abortOkError();
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T* operator->() {
    check();
    return &*value_;
  }
  const T* operator->() const {
    check();
    return &*value_;
  }
  T& operator*() & {
    check();
    return *value_;
  }
  const T& operator*() const& {
    check();
    return *value_;
  }

 private:
  void check() const {
    if (!value_) abortNoValue(err_);
  }
  [[noreturn]] static void abortOkError();
  [[noreturn]] static void abortNoValue(const Error& err);

  std::optional<T> value_;
  Error err_;
};

[[noreturn]] void AbortWith(const char* what, const std::string& detail);

template <class T>
void Result<T>::abortOkError() {
  AbortWith("Result built from an empty Error", "");
}
template <class T>
void Result<T>::abortNoValue(const Error& err) {
  AbortWith("value() of a failed Result", err.text());
}

}  // namespace durev
