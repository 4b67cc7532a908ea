// Firebird message cells into native values.

#include <charconv>
#include <cstring>
#include <string>

#include <ibase.h>

#include "base/time.h"
#include "sql/firebird/fb_internal.h"
#include "sql/firebird/firebird.h"
#include "sql/values.h"

namespace durev::sql::firebird {
namespace {

// Type codes newer than this client's headers (a newer server may send them).
constexpr unsigned kInt128 = 32752;
constexpr unsigned kTimestampTZ = 32754;
constexpr unsigned kTimeTZ = 32756;
constexpr unsigned kDecFixed = 32758;
constexpr unsigned kDec16 = 32760;
constexpr unsigned kDec34 = 32762;

constexpr int64_t kISCDayZero = -40587;  // 1858-11-17 in days since 1970-01-01

__extension__ typedef unsigned __int128 U128;

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Offsets of zone ids: a Firebird zone id below 2879 is the offset in
// minutes plus 1439; higher ids name regions.
bool zoneOffset(unsigned id, int32_t& minutes) {
  if (id > 2 * 1439) return false;
  minutes = static_cast<int32_t>(id) - 1439;
  return true;
}

std::string u128Digits(U128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

// Densely packed decimal: 10 bits to three digits.
unsigned dpdDecode(unsigned d) {
  unsigned b[10];
  for (int i = 0; i < 10; ++i) b[i] = (d >> i) & 1;  // b[0] is the lowest bit
  // Bit names from the highest: p q r s t u v w x y = b9..b0.
  unsigned p = b[9], q = b[8], r = b[7], s = b[6], t = b[5], u = b[4], v = b[3], w = b[2], x = b[1], y = b[0];
  unsigned d1, d2, d3;
  if (!v) {
    d1 = p * 4 + q * 2 + r;
    d2 = s * 4 + t * 2 + u;
    d3 = w * 4 + x * 2 + y;
  } else if (!w && !x) {  // 100
    d1 = p * 4 + q * 2 + r;
    d2 = s * 4 + t * 2 + u;
    d3 = 8 + y;
  } else if (!w && x) {  // 101
    d1 = p * 4 + q * 2 + r;
    d2 = 8 + u;
    d3 = s * 4 + t * 2 + y;
  } else if (w && !x) {  // 110
    d1 = 8 + r;
    d2 = s * 4 + t * 2 + u;
    d3 = p * 4 + q * 2 + y;
  } else if (!s && !t) {  // 111, 00
    d1 = 8 + r;
    d2 = 8 + u;
    d3 = p * 4 + q * 2 + y;
  } else if (!s && t) {  // 111, 01
    d1 = 8 + r;
    d2 = p * 4 + q * 2 + u;
    d3 = 8 + y;
  } else if (s && !t) {  // 111, 10
    d1 = p * 4 + q * 2 + r;
    d2 = 8 + u;
    d3 = 8 + y;
  } else {  // 111, 11
    d1 = 8 + r;
    d2 = 8 + u;
    d3 = 8 + y;
  }
  return d1 * 100 + d2 * 10 + d3;
}

// An IEEE 754-2008 decimal in DPD encoding (what Firebird's DECFLOAT uses),
// little-endian bytes, as its exact text.
std::string decodeDecimal(const unsigned char* p, int bytes) {
  const int bits = bytes * 8;
  const int ecBits = bytes == 8 ? 8 : 12;  // exponent continuation
  const int bias = bytes == 8 ? 398 : 6176;
  const int declets = bytes == 8 ? 5 : 11;
  auto bit = [&](int i) -> unsigned { return (p[i / 8] >> (i % 8)) & 1; };  // i from the lowest
  auto field = [&](int hi, int n) -> unsigned {  // n bits ending at bit hi (inclusive), high to low
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit(hi - i);
    return v;
  };
  const bool neg = bit(bits - 1);
  const unsigned comb = field(bits - 2, 5);
  std::string sign = neg ? "-" : "";
  if ((comb & 0x1e) == 0x1e) {
    if (comb == 0x1e) return sign + "Infinity";
    return bit(bits - 7) ? "sNaN" : "NaN";
  }
  unsigned msd, expHi;
  if ((comb & 0x18) == 0x18) {
    expHi = (comb >> 1) & 3;
    msd = 8 + (comb & 1);
  } else {
    expHi = comb >> 3;
    msd = comb & 7;
  }
  const int exp = static_cast<int>((expHi << ecBits) | field(bits - 7, ecBits)) - bias;
  std::string digits = std::to_string(msd);
  for (int i = declets - 1; i >= 0; --i) {
    unsigned d = dpdDecode(field(i * 10 + 9, 10));
    char buf[4];
    std::snprintf(buf, sizeof buf, "%03u", d);
    digits += buf;
  }
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  if (exp == 0) return sign + digits;
  if (exp > 0) {
    if (digits == "0") return sign + "0E+" + std::to_string(exp);
    return sign + digits + "E+" + std::to_string(exp);
  }
  return scaledText(neg, digits, exp);
}

}  // namespace

std::string typeName(unsigned code) {
  std::string_view n = FirebirdTypeName(static_cast<int>(code));
  return n.empty() ? std::to_string(code) : std::string(n);
}

std::string scaledText(bool negative, std::string digits, int scale) {
  std::string out = negative ? "-" : "";
  if (scale >= 0) {
    out += digits;
    if (digits != "0") out.append(static_cast<size_t>(scale), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-scale);
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  out.append(digits, 0, digits.size() - frac);
  out.push_back('.');
  out.append(digits, digits.size() - frac, std::string::npos);
  return out;
}

std::string scaledInt64(int64_t v, int scale) {
  bool neg = v < 0;
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (scale < 0 && scale >= -18) {
    // The common NUMERIC cell, written in one buffer: every column of such
    // a result comes through here.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, mag);
    auto nd = static_cast<size_t>(r.ptr - digits);
    const auto frac = static_cast<size_t>(-scale);
    char out[48];
    size_t n = 0;
    if (neg) out[n++] = '-';
    if (nd <= frac) {
      out[n++] = '0';
      out[n++] = '.';
      for (size_t k = nd; k < frac; k++) out[n++] = '0';
      std::memcpy(out + n, digits, nd);
      n += nd;
    } else {
      std::memcpy(out + n, digits, nd - frac);
      n += nd - frac;
      out[n++] = '.';
      std::memcpy(out + n, digits + nd - frac, frac);
      n += frac;
    }
    return std::string(out, n);
  }
  return scaledText(neg, std::to_string(mag), scale);
}

Date dateFromISC(int32_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + kISCDayZero, y, m, d);
  return Date{static_cast<int32_t>(y), static_cast<int32_t>(m), static_cast<int32_t>(d)};
}

int32_t iscFromDate(const Date& d) {
  return static_cast<int32_t>(DaysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) -
                              kISCDayZero);
}

void timeFromISC(uint32_t t, int32_t& h, int32_t& m, int32_t& s, int32_t& ns) {
  uint32_t secs = t / 10000;
  ns = static_cast<int32_t>(t % 10000) * 100000;
  h = static_cast<int32_t>(secs / 3600);
  m = static_cast<int32_t>(secs / 60 % 60);
  s = static_cast<int32_t>(secs % 60);
}

uint32_t iscFromTime(int32_t h, int32_t m, int32_t s, int32_t ns) {
  return static_cast<uint32_t>((h * 3600 + m * 60 + s) * 10000 + ns / 100000);
}

void decodeText(const FieldInfo& f, const unsigned char* data, size_t len, NativeValue& out) {
  if (f.charSet == 1) {  // OCTETS: bytes, never text
    out = Bytes{std::string(reinterpret_cast<const char*>(data), len)};
    return;
  }
  if (f.type == SQL_TEXT && (f.charSet == 4 || f.charSet == 3)) {
    // CHAR(n) in a multi-byte set is padded to its byte size; keep n characters.
    size_t chars = f.length / (f.charSet == 4 ? 4 : 3);
    size_t i = 0, n = 0;
    while (i < len && n < chars) {
      unsigned char c = data[i];
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++n;
    }
    len = std::min(i, len);
  }
  if (auto* t = std::get_if<Text>(&out)) {
    t->value.assign(reinterpret_cast<const char*>(data), len);  // keeps the buffer of the last row
  } else {
    out = Text{std::string(reinterpret_cast<const char*>(data), len)};
  }
}

NativeValue decodeFixed(const FieldInfo& f, const unsigned char* p) {
  switch (f.type) {
    // SMALLINT and INTEGER keep their width: only 64-bit integers are JSON
    // numbers in the kinds these columns get ("other" and "text").
    case SQL_SHORT: {
      int64_t v = load<int16_t>(p);
      if (f.scale != 0) return Numeric{scaledInt64(v, f.scale)};
      return NarrowInt{v};
    }
    case SQL_LONG: {
      int64_t v = load<int32_t>(p);
      if (f.scale != 0) return Numeric{scaledInt64(v, f.scale)};
      return NarrowInt{v};
    }
    case SQL_INT64: {
      int64_t v = load<int64_t>(p);
      if (f.scale != 0) return Numeric{scaledInt64(v, f.scale)};
      return v;
    }
    case kInt128: {
      U128 raw = load<U128>(p);
      bool neg = (raw >> 127) != 0;
      U128 mag = neg ? ~raw + 1 : raw;
      return Numeric{scaledText(neg, u128Digits(mag), f.scale)};
    }
    case SQL_FLOAT: return load<float>(p);
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return load<double>(p);
    case SQL_BOOLEAN: return p[0] != 0;
    case SQL_TYPE_DATE: return dateFromISC(load<int32_t>(p));
    case SQL_TYPE_TIME: {
      TimeOfDay t;
      timeFromISC(load<uint32_t>(p), t.hour, t.minute, t.second, t.nanosecond);
      return t;
    }
    case SQL_TIMESTAMP: {
      DateTime dt;
      dt.date = dateFromISC(load<int32_t>(p));
      timeFromISC(load<uint32_t>(p + 4), dt.hour, dt.minute, dt.second, dt.nanosecond);
      return dt;
    }
    case kTimestampTZ: {
      // The instant in UTC and the zone; printed in its own offset. A region
      // zone needs the zone database, which this client lacks: UTC then.
      int32_t days = load<int32_t>(p);
      uint32_t t = load<uint32_t>(p + 4);
      int32_t off = 0;
      if (!zoneOffset(load<uint16_t>(p + 8), off)) off = 0;
      int64_t ticks = (static_cast<int64_t>(days) * 86400 * 10000) + t + static_cast<int64_t>(off) * 60 * 10000;
      int64_t dayTicks = int64_t{86400} * 10000;
      int64_t d = ticks >= 0 ? ticks / dayTicks : -((-ticks + dayTicks - 1) / dayTicks);
      DateTimeOffset v;
      v.date = dateFromISC(static_cast<int32_t>(d));
      timeFromISC(static_cast<uint32_t>(ticks - d * dayTicks), v.hour, v.minute, v.second, v.nanosecond);
      v.offsetMinutes = off;
      return v;
    }
    case kTimeTZ: {
      uint32_t t = load<uint32_t>(p);
      int32_t off = 0;
      if (!zoneOffset(load<uint16_t>(p + 4), off)) off = 0;
      int64_t dayTicks = int64_t{86400} * 10000;
      int64_t local = (static_cast<int64_t>(t) + static_cast<int64_t>(off) * 60 * 10000) % dayTicks;
      if (local < 0) local += dayTicks;
      TimeOfDay v;
      timeFromISC(static_cast<uint32_t>(local), v.hour, v.minute, v.second, v.nanosecond);
      v.offsetMinutes = off;
      return v;
    }
    case kDec16: return Numeric{decodeDecimal(p, 8)};
    case kDec34: return Numeric{decodeDecimal(p, 16)};
    case kDecFixed: {
      // A 34-digit decimal whose exponent the column's scale fixes.
      std::string s = decodeDecimal(p, 16);
      return Numeric{s};
    }
    case SQL_QUAD: return load<int64_t>(p);
    default: return Other{"tipo " + typeName(f.type)};
  }
}

}  // namespace durev::sql::firebird
