#pragma once

// Shared by the Firebird adapter's files; nothing outside the adapter uses it.

#include <firebird/Interface.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sql/value.h"

namespace durev::sql::firebird {

// The client library's master interface; null when the library could not
// be loaded (on Windows it is loaded on first use).
Firebird::IMaster* master();
// The error of a connect while master() is null: what to install.
Error clientMissing();

// A status wrapper that owns its status object.
class Status {
 public:
  Status() : st_(master()->getStatus()), w_(st_) {}
  ~Status() { st_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &w_; }  // NOLINT(google-runtime-operator)
  Firebird::CheckStatusWrapper* get() { return &w_; }
  bool failed() const { return (w_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  void clear() { w_.init(); }
  // The failure as an error carrying a FirebirdError node (codes in order,
  // the client's formatted text).
  Error error() const;

 private:
  Firebird::IStatus* st_;
  Firebird::CheckStatusWrapper w_;
};

// The GDS codes of a status vector, in order.
std::vector<int64_t> statusCodes(const intptr_t* vector);

// One column of an output message.
struct FieldInfo {
  unsigned type = 0;  // without the nullable bit
  int subType = 0;
  unsigned length = 0;
  int scale = 0;
  unsigned charSet = 0;
  unsigned offset = 0;
  unsigned nullOffset = 0;
};

// Largest BLOB read into a value. A longer one is cut there: its row is far
// over every row and result limit already, so the outcome (cut result or a
// row too large) does not change.
inline constexpr size_t kBlobCap = 2 * 5242880 + 2;

// Cells of the message types that need no client call.
NativeValue decodeFixed(const FieldInfo& f, const unsigned char* p);
// CHAR/VARCHAR bytes of a field as the value they stand for.
void decodeText(const FieldInfo& f, const unsigned char* data, size_t len, NativeValue& out);
// An exact number from an unscaled integer and a scale (negative: digits
// after the point), "-12.50" for (-1250, -2).
std::string scaledText(bool negative, std::string digits, int scale);
std::string scaledInt64(int64_t v, int scale);

// The type name the wire carries for a type code.
std::string typeName(unsigned code);

// Days since 1858-11-17 (Firebird's day zero) and back.
Date dateFromISC(int32_t days);
int32_t iscFromDate(const Date& d);
// Ten-thousandths of a second since midnight.
void timeFromISC(uint32_t t, int32_t& h, int32_t& m, int32_t& s, int32_t& ns);
uint32_t iscFromTime(int32_t h, int32_t m, int32_t s, int32_t ns);

}  // namespace durev::sql::firebird
