#pragma once

// The agent's structured logger: one line per record, JSON or key=value text,
// secrets redacted by key before anything is written.
//
//   log.Info("http ok", {{"method", m}, {"status", 200}, {"elapsed_ms", d}, {"err", err}});
//
// A Logger is a small handle; copies share one sink and one write lock, so
// any number of threads may log through it and every record stays one whole
// line. Attribute keys are expected to be literals: an Attr only views its key.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace durev::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Case-insensitive "debug", "warn", "error"; anything else is info.
Level ParseLevel(std::string_view text);

// One key/value pair of a record. Text values built from a std::string
// rvalue are owned; other texts are viewed and must outlive the Attr (true
// for the usual call-site temporaries, which live until the log call ends).
class Attr {
 public:
  enum class Kind : uint8_t { String, Int, Uint, Bool, Float, Duration, Time, Error };

  Attr(std::string_view key, std::string_view v) : key_(key), kind_(Kind::String), str_(v) {}
  Attr(std::string_view key, const char* v) : key_(key), kind_(Kind::String), str_(v ? v : "") {}
  Attr(std::string_view key, const std::string& v) : key_(key), kind_(Kind::String), str_(v) {}
  Attr(std::string_view key, std::string&& v) : key_(key), kind_(Kind::String), owned_(std::move(v)), owns_(true) {}
  Attr(std::string_view key, bool v) : key_(key), kind_(Kind::Bool) { num_.b = v; }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Attr(std::string_view key, T v) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      num_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      num_.u = static_cast<uint64_t>(v);
    }
  }
  Attr(std::string_view key, double v) : key_(key), kind_(Kind::Float) { num_.f = v; }
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d) : key_(key), kind_(Kind::Duration) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Attr(std::string_view key, durev::Time t) : key_(key), kind_(Kind::Time), time_(t) {}
  // The error's text, or null when there is no error.
  Attr(std::string_view key, durev::Error err) : key_(key), kind_(Kind::Error), err_(std::move(err)) {}

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view str() const { return owns_ ? std::string_view(owned_) : str_; }
  int64_t intValue() const { return num_.i; }
  uint64_t uintValue() const { return num_.u; }
  bool boolValue() const { return num_.b; }
  double floatValue() const { return num_.f; }
  durev::Duration duration() const { return durev::Duration(num_.i); }
  durev::Time time() const { return time_; }
  const durev::Error& error() const { return err_; }

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view str_;
  std::string owned_;
  bool owns_ = false;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{};
  durev::Time time_;
  durev::Error err_;
};

// Where records go. Write gets one whole record per call.
struct WriteResult {
  size_t n = 0;
  durev::Error err;
};
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

// The process's standard error, written unbuffered.
std::shared_ptr<Writer> Stderr();
// Adapts a stream the caller keeps alive for as long as the logger writes.
std::shared_ptr<Writer> WrapOstream(std::ostream& os);

// The fragments that mark an attribute key as naming a secret.
// NOLINTNEXTLINE(readability-identifier-naming): the design's name for this table
inline constexpr std::array<std::string_view, 19> sensitiveKeyParts = {
    "password", "passwd",    "pwd",          "secret",     "token",   "authorization", "cookie",
    "private",  "signature", "pairing_code", "code_value", "body",    "rows",          "row",
    "params",   "headers",   "query_text",   "nonce",      "key_seed"};

// True when the lower-cased key contains any of sensitiveKeyParts.
bool IsSensitive(std::string_view key);
// The hook every attribute passes: a sensitive key keeps its name and gets
// the text "[omitido]", whatever its value was.
Attr replace(std::span<const std::string_view> groups, const Attr& a);
// 12 lower-case hex digits of SHA-256(text): recognisable, not readable.
std::string Fingerprint(std::string_view text);

class Logger {
 public:
  // Discards everything; for code paths and tests that have no log.
  Logger() = default;

  bool Enabled(Level level) const { return core_ && level >= core_->level; }
  Level level() const { return core_ ? core_->level : Level::Error; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (Enabled(level)) emit(level, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // A logger that adds attrs (already redacted and rendered) to every record,
  // after "msg" and before the record's own attributes.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  friend Logger New(std::shared_ptr<Writer> w, std::string_view level, bool json);

  struct Core {
    std::shared_ptr<Writer> w;
    Level level;
    bool json;
    std::mutex mu;
  };

  void emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::string> prefix_;
};

// level is the configuration's text (any letter case); json picks JSON lines
// over key=value text. A null writer gives a logger that discards.
Logger New(std::shared_ptr<Writer> w, std::string_view level, bool json);

}  // namespace durev::logging
