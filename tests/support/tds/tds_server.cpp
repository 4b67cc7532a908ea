/*
 * Runs an in-process TDS test server and provides helpers that encode column TYPE_INFO bytes and
 * row values. The constructor binds a listening socket and starts acceptLoop on a task group. Each
 * accepted socket gets a Conn, which runs pre-login, an optional TLS handshake carried inside
 * pre-login packets, and login. It then loops over batch, RPC, attention and transaction-manager
 * messages. Requests are parsed into TdsRequest, recorded under mu_ and passed to opts_.handler;
 * the TdsReply is encoded as tokens into out_ and sent in packets of at most kPacket bytes, with
 * attention checks between packets. Logins, batches, requests and transaction calls build up under
 * mu_ and are read back as copies.
 */
#include "support/tds/tds_server.h"

#include "base/c_handles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace durev::testsupport {

namespace tds {

// Each writer appends little-endian bytes to b, and the wider ones build on the narrower, so
// PutU16(b, 0x1234) appends 0x34 then 0x12, and PutU32/PutU64 put the low half first.
void PutU8(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
void PutU16(std::string& b, uint16_t v) {
  PutU8(b, v & 0xFF);
  PutU8(b, v >> 8);
}
void PutU32(std::string& b, uint32_t v) {
  PutU16(b, v & 0xFFFF);
  PutU16(b, v >> 16);
}
void PutU64(std::string& b, uint64_t v) {
  PutU32(b, static_cast<uint32_t>(v));
  PutU32(b, static_cast<uint32_t>(v >> 32));
}

// Converts UTF-8 to little-endian UTF-16. The lead byte sets how many continuation bytes (0 to 3)
// are folded in, six bits at a time, and code points at or above 0x10000 become a surrogate pair.
// For "é" (C3 A9), cp = (0x03 << 6) | 0x29 = 0xE9, giving E9 00. For U+1F600, cp - 0x10000 =
// 0xF600, giving 0xD83D then 0xDE00. A sequence cut short at the end of s uses only the bytes
// present.
std::string UCS2(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    int n = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 1;
    }
    ++i;
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutU16(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      PutU16(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      PutU16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// Reverses UCS2. It reads 16-bit little-endian units, joins a high surrogate with the next unit
// when four bytes remain, and emits 1 to 4 UTF-8 bytes by code point range. A trailing odd byte is
// ignored.
std::string FromUCS2(std::string_view u) {
  std::string out;
  for (size_t i = 0; i + 1 < u.size(); i += 2) {
    uint32_t cp = static_cast<unsigned char>(u[i]) | (static_cast<unsigned char>(u[i + 1]) << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < u.size()) {
      uint32_t lo = static_cast<unsigned char>(u[i + 2]) | (static_cast<unsigned char>(u[i + 3]) << 8);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Fixed 5-byte collation values appended after character TYPE_INFO lengths; NVarChar, NText and
// the login's collation change all use CollationLatin1.
std::string CollationLatin1() { return std::string("\x09\x04\xD0\x00\x34", 5); }
std::string CollationGreek() { return std::string("\x08\x04\xD0\x00\x00", 5); }

namespace {
// col pairs a name with raw TYPE_INFO bytes. byteLenType builds the common two-byte form: a type
// code plus one length (or scale) byte. nullByteLen is the single zero length byte that marks NULL
// for those types.
Column col(std::string name, std::string ti) { return Column{std::move(name), std::move(ti)}; }
std::string byteLenType(uint8_t type, int size) {
  std::string t;
  PutU8(t, type);
  PutU8(t, static_cast<uint8_t>(size));
  return t;
}
std::string nullByteLen() { return std::string(1, '\0'); }
}  // namespace

// Each Column builder below has a matching V* encoder that produces one row value for it; the
// value must use the same size or scale as its column.
Column IntN(std::string name, int size) { return col(std::move(name), byteLenType(0x26, size)); }
// Writes a length byte, then the low size bytes of v in little-endian order, so negatives come out
// in two's complement: size 4 with -1 gives 04 FF FF FF FF.
std::string VIntN(int size, std::optional<int64_t> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(size));
  auto u = static_cast<uint64_t>(*v);
  for (int i = 0; i < size; ++i) PutU8(b, static_cast<uint8_t>(u >> (8 * i)));
  return b;
}
Column BitN(std::string name) { return col(std::move(name), byteLenType(0x68, 1)); }
std::string VBit(std::optional<bool> v) {
  if (!v) return nullByteLen();
  return std::string("\x01", 1) + std::string(1, *v ? '\x01' : '\x00');
}
// The TYPE_INFO is the type code, max length 17, precision and scale; numeric only switches the
// type code.
Column DecimalN(std::string name, int precision, int scale, bool numeric) {
  std::string t = byteLenType(numeric ? 0x6C : 0x6A, 17);
  PutU8(t, static_cast<uint8_t>(precision));
  PutU8(t, static_cast<uint8_t>(scale));
  return col(std::move(name), t);
}
// Takes the unscaled digits, so 123.45 at scale 2 is passed as "12345". The magnitude is built as
// a 128-bit number and written as: length n+1, a sign byte (1 positive, 0 negative), then n
// little-endian bytes. n is 4, 8, 12 or 16 for precision up to 9, 19, 28 or beyond.
std::string VDecimal(int precision, std::optional<std::string> unscaled) {
  if (!unscaled) return nullByteLen();
  std::string digits = *unscaled;
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  // Up to 38 digits: a 128-bit magnitude kept as two 64-bit halves.
  uint64_t lo = 0, hi = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    // (hi:lo) = (hi:lo) * 10 + d
    uint64_t lo5 = (lo & 0xFFFFFFFFu) * 10 + d;
    // The multiply by ten is split into 32-bit halves so each product fits in 64 bits. lo5 holds
    // the low half plus the digit, its carry goes into lo6, and lo6's carry moves into hi.
    uint64_t lo6 = (lo >> 32) * 10 + (lo5 >> 32);
    lo = (lo5 & 0xFFFFFFFFu) | (lo6 << 32);
    hi = hi * 10 + (lo6 >> 32);
  }
  // Example: "-12345" with precision 10 gives n = 8 and the bytes 09 00 39 30 00 00 00 00 00 00.
  int n = precision <= 9 ? 4 : precision <= 19 ? 8 : precision <= 28 ? 12 : 16;
  std::string b;
  PutU8(b, static_cast<uint8_t>(n + 1));
  PutU8(b, neg ? 0 : 1);
  for (int i = 0; i < n; ++i) PutU8(b, static_cast<uint8_t>(i < 8 ? lo >> (8 * i) : hi >> (8 * (i - 8))));
  return b;
}
Column MoneyN(std::string name, int size) { return col(std::move(name), byteLenType(0x6E, size)); }
// Four-byte money is a plain little-endian int32. Eight-byte money writes the high 32 bits first,
// then the low 32 bits, each little-endian.
std::string VMoney(int size, std::optional<int64_t> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(size));
  if (size == 4) {
    PutU32(b, static_cast<uint32_t>(static_cast<int32_t>(*v)));
  } else {
    auto u = static_cast<uint64_t>(*v);
    PutU32(b, static_cast<uint32_t>(u >> 32));
    PutU32(b, static_cast<uint32_t>(u));
  }
  return b;
}
Column FltN(std::string name, int size) { return col(std::move(name), byteLenType(0x6D, size)); }
// Copies the IEEE bits of a float or double and writes them little-endian after the length byte;
// size 4 narrows the value to float first.
std::string VFloat(int size, std::optional<double> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(size));
  if (size == 4) {
    float f = static_cast<float>(*v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutU32(b, u);
  } else {
    uint64_t u;
    std::memcpy(&u, &*v, 8);
    PutU64(b, u);
  }
  return b;
}
// The TYPE_INFO is the type code, a two-byte max length in bytes, then the given collation; fixed
// selects the fixed-length code.
Column VarChar(std::string name, uint16_t maxBytes, const std::string& collation, bool fixed) {
  std::string t;
  PutU8(t, fixed ? 0xAF : 0xA7);
  PutU16(t, maxBytes);
  t += collation;
  return col(std::move(name), t);
}
Column NVarChar(std::string name, uint16_t maxBytes, bool fixed) {
  std::string t;
  PutU8(t, fixed ? 0xEF : 0xE7);
  PutU16(t, maxBytes);
  t += CollationLatin1();
  return col(std::move(name), t);
}
Column VarBinary(std::string name, uint16_t maxBytes, bool fixed) {
  std::string t;
  PutU8(t, fixed ? 0xAD : 0xA5);
  PutU16(t, maxBytes);
  return col(std::move(name), t);
}
// Writes a two-byte length, then the bytes. A length of 0xFFFF marks NULL, so a value must be
// shorter than 65535 bytes.
std::string VShort(std::optional<std::string> bytes) {
  std::string b;
  if (!bytes) {
    PutU16(b, 0xFFFF);
    return b;
  }
  PutU16(b, static_cast<uint16_t>(bytes->size()));
  return b + *bytes;
}
// Uses the chunked form: an 8-byte total length (all ones for NULL), then chunks of at most chunk
// bytes, each with a 4-byte length, then a zero-length terminator. Ten bytes with chunk 4 give
// total 10 and chunk lengths 4, 4, 2, 0. chunk must be nonzero for the loop to advance.
std::string VPLP(std::optional<std::string> bytes, size_t chunk) {
  std::string b;
  if (!bytes) {
    PutU64(b, ~uint64_t{0});
    return b;
  }
  PutU64(b, bytes->size());
  for (size_t i = 0; i < bytes->size(); i += chunk) {
    size_t n = std::min(chunk, bytes->size() - i);
    PutU32(b, static_cast<uint32_t>(n));
    b.append(*bytes, i, n);
  }
  PutU32(b, 0);
  return b;
}
namespace {
// Builds the TYPE_INFO for long-length types: the code, max length 0x7FFFFFFF, then the collation
// (empty for Image). colMetadata adds a table name after these.
std::string longLen(uint8_t type, const std::string& collation) {
  std::string t;
  PutU8(t, type);
  PutU32(t, 0x7FFFFFFF);
  t += collation;
  return t;
}
}  // namespace
Column Text(std::string name, const std::string& collation) { return col(std::move(name), longLen(0x23, collation)); }
Column NText(std::string name) { return col(std::move(name), longLen(0x63, CollationLatin1())); }
Column Image(std::string name) { return col(std::move(name), longLen(0x22, "")); }
// Row form of a long-length value: pointer length 16, a 16-byte text pointer and an 8-byte
// timestamp of filler bytes, a 4-byte data length, then the data. NULL is a single zero
// pointer-length byte.
std::string VTextPtr(std::optional<std::string> bytes) {
  if (!bytes) return nullByteLen();
  std::string b;
  PutU8(b, 16);
  b.append(16, '\x11');  // text pointer
  b.append(8, '\x22');   // timestamp
  PutU32(b, static_cast<uint32_t>(bytes->size()));
  return b + *bytes;
}
Column DateN(std::string name) { return col(std::move(name), std::string(1, '\x28')); }
// Writes length 3, then three little-endian bytes of the day count, as computed by DaysFrom0001.
std::string VDate(std::optional<int32_t> days) {
  if (!days) return nullByteLen();
  std::string b;
  PutU8(b, 3);
  for (int i = 0; i < 3; ++i) PutU8(b, static_cast<uint8_t>(*days >> (8 * i)));
  return b;
}
namespace {
// The time field's byte width grows with scale: scales 0-2 use 3 bytes, 3-4 use 4, and 5-7 use 5.
// putTicks writes the low timeBytes(scale) bytes of the tick count.
int timeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }
void putTicks(std::string& b, int scale, uint64_t ticks) {
  for (int i = 0; i < timeBytes(scale); ++i) PutU8(b, static_cast<uint8_t>(ticks >> (8 * i)));
}
}  // namespace
// The second TYPE_INFO byte here is the scale, not a size.
Column TimeN(std::string name, int scale) { return col(std::move(name), byteLenType(0x29, scale)); }
std::string VTime(int scale, std::optional<uint64_t> ticks) {
  if (!ticks) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(timeBytes(scale)));
  putTicks(b, scale, *ticks);
  return b;
}
Column Datetime2N(std::string name, int scale) { return col(std::move(name), byteLenType(0x2A, scale)); }
// Writes the time ticks, then a 3-byte day count, so scale 7 gives length 5 + 3 = 8.
std::string VDatetime2(int scale, std::optional<std::pair<uint64_t, int32_t>> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(timeBytes(scale) + 3));
  putTicks(b, scale, v->first);
  for (int i = 0; i < 3; ++i) PutU8(b, static_cast<uint8_t>(v->second >> (8 * i)));
  return b;
}
Column DatetimeOffsetN(std::string name, int scale) { return col(std::move(name), byteLenType(0x2B, scale)); }
// Writes the ticks, a 3-byte day count, then a 16-bit offset; scale 7 gives length 10.
std::string VDatetimeOffset(int scale, std::optional<std::tuple<uint64_t, int32_t, int16_t>> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, static_cast<uint8_t>(timeBytes(scale) + 5));
  putTicks(b, scale, std::get<0>(*v));
  for (int i = 0; i < 3; ++i) PutU8(b, static_cast<uint8_t>(std::get<1>(*v) >> (8 * i)));
  PutU16(b, static_cast<uint16_t>(std::get<2>(*v)));
  return b;
}
Column DatetimN(std::string name, int size) { return col(std::move(name), byteLenType(0x6F, size)); }
// Writes eight bytes: the signed day count (as from DaysFrom1900), then the second 32-bit field,
// both little-endian.
std::string VDatetime(std::optional<std::pair<int32_t, uint32_t>> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, 8);
  PutU32(b, static_cast<uint32_t>(v->first));
  PutU32(b, v->second);
  return b;
}
// Writes length 4, then two 16-bit little-endian fields.
std::string VSmallDatetime(std::optional<std::pair<uint16_t, uint16_t>> v) {
  if (!v) return nullByteLen();
  std::string b;
  PutU8(b, 4);
  PutU16(b, v->first);
  PutU16(b, v->second);
  return b;
}
Column Guid(std::string name) { return col(std::move(name), byteLenType(0x24, 16)); }
// Writes length byte 16, then the bytes as given, so callers must pass exactly 16.
std::string VGuid(std::optional<std::string> bytes) {
  if (!bytes) return nullByteLen();
  return std::string(1, '\x10') + *bytes;
}
// The type code is followed by a zero byte meaning no schema; readTypeInfo rejects a nonzero one.
Column XML(std::string name) { return col(std::move(name), std::string("\xF1\x00", 2)); }

// civil returns days relative to 1970-01-01 (the -719468 shift puts that date at 0). Subtracting
// civil(1, 1, 1) makes 0001-01-01 day 0. DaysFrom1900 is 0 at 1900-01-01 and 1 at 1900-01-02.
int32_t DaysFrom0001(int y, int m, int d) {
  // Days from civil (Howard Hinnant), shifted to 0001-01-01.
  auto civil = [](int yy, int mm, int dd) {
    yy -= mm <= 2;
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  return civil(y, m, d) - civil(1, 1, 1);
}
int32_t DaysFrom1900(int y, int m, int d) { return DaysFrom0001(y, m, d) - DaysFrom0001(1900, 1, 1); }

}  // namespace tds

using namespace tds;

namespace {

// Packet type codes, taken from the first header byte. Every server packet uses kReply except the
// TLS records carried in pre-login packets.
constexpr uint8_t kPreLogin = 0x12, kLogin7 = 0x10, kBatch = 0x01, kRpc = 0x03, kAttention = 0x06, kTm = 0x0E,
                  kReply = 0x04;
// Caps outgoing packet size, including the 8-byte header; flush splits out_ to fit.
constexpr size_t kPacket = 4096;

// Little-endian readers for token and login data; rdU16BE serves packet headers and pre-login
// options, which are big-endian. Callers must keep p plus the width inside b.
uint16_t rdU16(std::string_view b, size_t p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8));
}
uint32_t rdU32(std::string_view b, size_t p) { return rdU16(b, p) | (static_cast<uint32_t>(rdU16(b, p + 2)) << 16); }
uint16_t rdU16BE(std::string_view b, size_t p) {
  return static_cast<uint16_t>((static_cast<unsigned char>(b[p]) << 8) | static_cast<unsigned char>(b[p + 1]));
}

// B_VARCHAR and US_VARCHAR: a 1- or 2-byte count of UTF-16 units, then the UTF-16 bytes, so
// bVarchar("ab") gives 02 61 00 62 00.
std::string bVarchar(std::string_view utf8) {
  std::string u = UCS2(utf8), b;
  PutU8(b, static_cast<uint8_t>(u.size() / 2));
  return b + u;
}
std::string usVarchar(std::string_view utf8) {
  std::string u = UCS2(utf8), b;
  PutU16(b, static_cast<uint16_t>(u.size() / 2));
  return b + u;
}

// Builds an environment change token (0xE3): a 2-byte length covering type, new value and old
// value. Callers pre-encode both values with their own length prefixes.
std::string envChange(uint8_t type, const std::string& newVal, const std::string& oldVal) {
  std::string body;
  PutU8(body, type);
  body += newVal;
  body += oldVal;
  std::string t;
  PutU8(t, 0xE3);
  PutU16(t, static_cast<uint16_t>(body.size()));
  return t + body;
}

// Builds an error or info token (this file uses 0xAA for errors, 0xAB for infos): number, state,
// severity, text, server name, an empty procedure name and line number 1, behind a 2-byte body
// length.
std::string message(uint8_t token, const TdsMessage& m) {
  std::string body;
  PutU32(body, static_cast<uint32_t>(m.number));
  PutU8(body, m.state);
  PutU8(body, m.severity);
  body += usVarchar(m.text);
  body += bVarchar("durevtds");
  body += bVarchar("");
  PutU32(body, 1);
  std::string t;
  PutU8(t, token);
  PutU16(t, static_cast<uint16_t>(body.size()));
  return t + body;
}

// Builds a done token: status bits, current command and an 8-byte row count. The caller picks the
// token byte: 0xFD for batches and attention, 0xFF after each RPC result set, 0xFE to end an RPC.
std::string done(uint8_t token, uint16_t status, uint16_t curcmd, uint64_t rows) {
  std::string t;
  PutU8(t, token);
  PutU16(t, status);
  PutU16(t, curcmd);
  PutU64(t, rows);
  return t;
}
// Status bits: more results follow, error, the row count is valid, and acknowledgement of an
// attention.
constexpr uint16_t kDoneMore = 0x0001, kDoneError = 0x0002, kDoneCount = 0x0010, kDoneAttn = 0x0020;

// Type codes of Image, Text and NText, whose values carry a 4-byte length and whose metadata
// includes a table name.
bool isLongLen(uint8_t t) { return t == 0x22 || t == 0x23 || t == 0x63; }

// Builds the column metadata token (0x81): a column count, then for each column a zero 4-byte user
// type, its flags, its TYPE_INFO, a one-part table name "t" for long-length types, and the column
// name.
std::string colMetadata(const std::vector<Column>& cols) {
  std::string t;
  PutU8(t, 0x81);
  PutU16(t, static_cast<uint16_t>(cols.size()));
  for (const auto& c : cols) {
    PutU32(t, 0);
    PutU16(t, c.flags);
    t += c.typeInfo;
    if (!c.typeInfo.empty() && isLongLen(static_cast<uint8_t>(c.typeInfo[0]))) {
      PutU8(t, 1);
      t += usVarchar("t");
    }
    t += bVarchar(c.name);
  }
  return t;
}

// Raised by the request parsers; run turns it into an error reply and keeps the connection open.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads one TYPE_INFO at p; returns its bytes and advances p.
std::string readTypeInfo(std::string_view b, size_t& p) {
  // need throws before any read past the end of b, so a truncated message is never read out of
  // range.
  auto need = [&](size_t n) {
    if (p + n > b.size()) throw ParseError("short type info");
  };
  size_t start = p;
  need(1);
  auto t = static_cast<uint8_t>(b[p++]);
  // Cases are grouped by how many bytes follow the type code: none for fixed-size types, 1 length
  // or scale byte, 3 for length/precision/scale, 2 for a binary max length, 7 for max length plus
  // collation, 4 or 9 for long-length types, and a schema flag for XML. The bytes are returned
  // verbatim so respond can reuse them as column metadata.
  switch (t) {
    case 0x1F:
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x7A:
    case 0x7F:
    case 0x28: break;
    case 0x24:
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x29:
    case 0x2A:
    case 0x2B:
      need(1);
      p += 1;
      break;
    case 0x6A:
    case 0x6C:
      need(3);
      p += 3;
      break;
    case 0xA5:
    case 0xAD:
      need(2);
      p += 2;
      break;
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
      need(7);
      p += 7;
      break;
    case 0x22:
      need(4);
      p += 4;
      break;
    case 0x23:
    case 0x63:
      need(9);
      p += 9;
      break;
    case 0xF1: {
      need(1);
      bool schema = b[p++] != 0;
      if (schema) throw ParseError("xml schema not supported");
      break;
    }
    case 0x62:
      need(4);
      p += 4;
      break;
    default: throw ParseError("unknown type " + std::to_string(t));
  }
  return std::string(b.substr(start, p - start));
}

// Gives the byte width of fixed-size values. 0x1F takes no bytes, and readValue treats it as NULL;
// any type not listed gets 8.
size_t fixedSize(uint8_t t) {
  switch (t) {
    case 0x1F: return 0;
    case 0x30:
    case 0x32: return 1;
    case 0x34: return 2;
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x7A: return 4;
    default: return 8;
  }
}

// Reads one value of the given TYPE_INFO at p; returns its bytes (length
// prefix included) and whether it is NULL.
std::pair<std::string, bool> readValue(std::string_view b, size_t& p, const std::string& ti) {
  auto need = [&](size_t n) {
    if (p + n > b.size()) throw ParseError("short value");
  };
  size_t start = p;
  auto t = static_cast<uint8_t>(ti[0]);
  bool isNull = false;
  // The value's length form follows the TYPE_INFO. Fixed-size types have no length. Variable types
  // with max length 0xFFFF use the chunked form; the others have a 2-byte length where 0xFFFF is
  // NULL. Long-length types have a 4-byte length where all ones is NULL. Everything else has a
  // 1-byte length where 0 is NULL.
  switch (t) {
    case 0x1F:
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x7A:
    case 0x7F:
      need(fixedSize(t));
      p += fixedSize(t);
      isNull = t == 0x1F;
      break;
    case 0xA5:
    case 0xAD:
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
      // Offset 1 of ti holds the 2-byte max length; 0xFFFF there selects the chunked form, read
      // until a zero chunk length.
      if (rdU16(ti, 1) == 0xFFFF) {
        need(8);
        uint64_t total = static_cast<uint64_t>(rdU32(b, p)) | (static_cast<uint64_t>(rdU32(b, p + 4)) << 32);
        p += 8;
        if (total == ~uint64_t{0}) {
          isNull = true;
          break;
        }
        for (;;) {
          need(4);
          uint32_t n = rdU32(b, p);
          p += 4;
          if (n == 0) break;
          need(n);
          p += n;
        }
      } else {
        need(2);
        uint16_t n = rdU16(b, p);
        p += 2;
        if (n == 0xFFFF) {
          isNull = true;
        } else {
          need(n);
          p += n;
        }
      }
      break;
    case 0x22:
    case 0x23:
    case 0x63:
    case 0x62: {
      need(4);
      uint32_t n = rdU32(b, p);
      p += 4;
      if (n == 0xFFFFFFFF) {
        isNull = true;
      } else {
        need(n);
        p += n;
      }
      break;
    }
    case 0xF1: {
      need(8);
      uint64_t total = static_cast<uint64_t>(rdU32(b, p)) | (static_cast<uint64_t>(rdU32(b, p + 4)) << 32);
      p += 8;
      if (total == ~uint64_t{0}) {
        isNull = true;
        break;
      }
      for (;;) {
        need(4);
        uint32_t n = rdU32(b, p);
        p += 4;
        if (n == 0) break;
        need(n);
        p += n;
      }
      break;
    }
    default: {
      need(1);
      uint8_t n = static_cast<uint8_t>(b[p++]);
      need(n);
      p += n;
      isNull = n == 0;
    }
  }
  return {std::string(b.substr(start, p - start)), isNull};
}

// The bytes of a value as text, for sp_executesql's NVARCHAR/NTEXT arguments.
std::string valueText(const TdsParam& prm) {
  // Strips the length framing from the stored value: 4 bytes for long-length types, 8 bytes plus
  // the per-chunk lengths for the chunked form, and 2 bytes otherwise. NVARCHAR and NTEXT data is
  // converted from UTF-16, and other types pass through as bytes. NULL gives "".
  if (prm.isNull) return "";
  auto t = prm.type;
  std::string_view v = prm.value;
  std::string data;
  if (isLongLen(t)) {
    data = std::string(v.substr(4));
  } else if (rdU16(prm.typeInfo, 1) == 0xFFFF) {
    size_t p = 8;
    for (;;) {
      uint32_t n = rdU32(v, p);
      p += 4;
      if (n == 0) break;
      data.append(v.substr(p, n));
      p += n;
    }
  } else {
    data = std::string(v.substr(2));
  }
  return t == 0xE7 || t == 0xEF || t == 0x63 ? FromUCS2(data) : data;
}

// Builds a new server context from the PEM certificate and key in id; no session tickets are
// issued.
SslCtxPtr makeServerCtx(const TlsIdentity& id) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // TLS 1.2 keeps the whole handshake inside the pre-login exchange.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  BioPtr cb(BIO_new_mem_buf(id.certPEM.data(), static_cast<int>(id.certPEM.size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb(BIO_new_mem_buf(id.keyPEM.data(), static_cast<int>(id.keyPEM.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

}  // namespace

// One client connection: framing over the socket, or over TLS once the
// handshake inside pre-login packets is done.
class TdsServer::Conn {
 public:
  Conn(TdsServer& srv, int fd) : srv_(srv), fd_(fd) {}

  void run();

 private:
  // Reads exactly n bytes, from TLS once tlsOn_ is set and from the raw socket before that. Any
  // error or EOF returns false. Each SSL_read is capped at 1 MiB so the count fits in an int.
  bool readRaw(char* p, size_t n) {
    while (n > 0) {
      ssize_t r;
      if (ssl_ && tlsOn_) {
        int k = SSL_read(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        r = k > 0 ? k : -1;
      } else {
        r = ::recv(fd_, p, n, 0);
      }
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Writes all of b, looping on partial writes. MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE on plain sends.
  bool writeRaw(std::string_view b) {
    while (!b.empty()) {
      ssize_t r;
      if (ssl_ && tlsOn_) {
        int k = SSL_write(ssl_.get(), b.data(), static_cast<int>(b.size()));
        r = k > 0 ? k : -1;
      } else {
        r = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      }
      if (r <= 0) return false;
      b.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
  // The header is the type, the status, a big-endian 16-bit length that includes the 8 header
  // bytes, then fields ignored here. A length under 8 is rejected.
  bool readPacket(uint8_t& type, uint8_t& status, std::string& payload) {
    char h[8];
    if (!readRaw(h, 8)) return false;
    type = static_cast<uint8_t>(h[0]);
    status = static_cast<uint8_t>(h[1]);
    uint16_t len = rdU16BE(std::string_view(h, 8), 2);
    if (len < 8) return false;
    payload.resize(len - 8);
    return readRaw(payload.data(), payload.size());
  }
  // Joins packet payloads until status bit 0x01 (end of message); type reports the last packet's
  // type.
  bool readMessage(uint8_t& type, std::string& msg) {
    msg.clear();
    for (;;) {
      uint8_t st;
      std::string p;
      if (!readPacket(type, st, p)) return false;
      msg += p;
      if (st & 0x01) return true;
    }
  }
  // The header is: type, EOM status bit, big-endian total length, zero fields, a packet id that
  // counts up and wraps after 255, and window 0. The payload must be at most 65527 bytes for the
  // length to fit; callers keep it under kPacket - 8.
  bool sendPacket(uint8_t type, bool eom, std::string_view payload) {
    std::string h;
    PutU8(h, type);
    PutU8(h, eom ? 1 : 0);
    uint16_t len = static_cast<uint16_t>(payload.size() + 8);
    PutU8(h, static_cast<uint8_t>(len >> 8));
    PutU8(h, static_cast<uint8_t>(len & 0xFF));
    PutU16(h, 0);
    PutU8(h, packetId_++);
    PutU8(h, 0);
    return writeRaw(h + std::string(payload));
  }
  // Sends buffered tokens; all but the last packet when !final.
  bool flush(bool final) {
    // Without final, only full packets of 4088 payload bytes go out, and the remainder stays in
    // out_. With final, the last chunk carries EOM; if out_ started empty, the empty EOM packet
    // after the loop ends the message. A pending attention between packets stops sending and
    // leaves the rest in out_, which answerAttention later discards.
    size_t max = kPacket - 8;
    while (out_.size() > max || (final && !out_.empty())) {
      size_t n = std::min(max, out_.size());
      bool eom = final && n == out_.size();
      if (!sendPacket(kReply, eom, std::string_view(out_).substr(0, n))) return false;
      out_.erase(0, n);
      if (eom) return true;
      if (attentionPending()) return true;
    }
    if (final) return sendPacket(kReply, true, "");
    return true;
  }
  // True when the client sent an attention (read without blocking).
  bool attentionPending() {
    if (attention_) return true;
    for (;;) {
      // SSL may hold decrypted bytes that the socket no longer shows, so SSL_pending is checked
      // before the zero-timeout poll.
      bool ready = ssl_ && tlsOn_ && SSL_pending(ssl_.get()) > 0;
      if (!ready) {
        pollfd pf{fd_, POLLIN, 0};
        ready = ::poll(&pf, 1, 0) > 0;
      }
      if (!ready) return false;
      uint8_t type, st;
      std::string p;
      // A failed read marks the connection closed but still returns true, so callers stop sending.
      if (!readPacket(type, st, p)) {
        closed_ = true;
        return true;
      }
      // Packets other than attention are read here and dropped.
      if (type == kAttention) {
        attention_ = true;
        srv_.attentions_++;
        return true;
      }
    }
  }
  // Blocks reading packets until an attention arrives, dropping any others. Returns false, with
  // closed_ set, if the connection fails.
  bool waitAttention() {
    while (!attention_) {
      uint8_t type, st;
      std::string p;
      if (!readPacket(type, st, p)) {
        closed_ = true;
        return false;
      }
      if (type == kAttention) {
        attention_ = true;
        srv_.attentions_++;
      }
    }
    return true;
  }
  // Discards unsent output and ends the interrupted reply with a DONE that carries only the
  // attention bit.
  bool answerAttention() {
    attention_ = false;
    out_.clear();
    out_ += done(0xFD, kDoneAttn, 0, 0);
    return flush(true);
  }

  bool preLogin();
  bool tlsHandshake();
  bool login();
  bool respond(const TdsRequest& req, bool rpc);
  void tmRequest(const std::string& msg);

  TdsServer& srv_;
  int fd_;
  // sslCtx_ and ssl_ exist only after a TLS handshake; tlsOn_ decides whether readRaw and writeRaw
  // go through ssl_.
  SslCtxPtr sslCtx_;
  SslPtr ssl_;
  bool tlsOn_ = false;
  // Set when the client asked to encrypt only the login; login then turns tlsOn_ off after reading
  // the login message.
  bool loginOnly_ = false;
  // Id stamped on the next outgoing packet; it wraps as a uint8_t.
  uint8_t packetId_ = 1;
  // Encoded tokens waiting for flush.
  std::string out_;
  // attention_ is set once an attention is seen during a reply and cleared by answerAttention;
  // closed_ is set when a read fails while waiting or checking for one.
  bool attention_ = false;
  bool closed_ = false;
  // Filled during pre-login and login, then copied into the server's login log.
  TdsLogin login_;
};

bool TdsServer::Conn::preLogin() {
  uint8_t type;
  std::string msg;
  // Options are 5-byte entries (token, big-endian offset, big-endian length) up to 0xFF. Only
  // token 0x01, the client's encryption byte, is read; if it is absent, 2 is assumed.
  if (!readMessage(type, msg) || type != kPreLogin) return false;
  uint8_t clientEnc = 2;
  for (size_t p = 0; p + 5 <= msg.size() && static_cast<uint8_t>(msg[p]) != 0xFF; p += 5) {
    uint8_t tok = static_cast<uint8_t>(msg[p]);
    uint16_t off = rdU16BE(msg, p + 1), len = rdU16BE(msg, p + 3);
    if (tok == 0x01 && len >= 1 && off < msg.size()) clientEnc = static_cast<uint8_t>(msg[off]);
  }
  uint8_t serverEnc;
  bool haveTls = srv_.opts_.tls.has_value();
  // Encryption is off (2) when the client chose 2 or no TLS identity is configured. Otherwise a
  // client 0 stays 0 (TLS for the login only), and any other value becomes 1 (full TLS).
  if (clientEnc == 2)
    serverEnc = 2;
  else if (!haveTls)
    serverEnc = 2;
  else
    serverEnc = clientEnc == 0 ? 0 : 1;
  login_.clientEncryption = clientEnc;
  login_.serverEncryption = serverEnc;
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
  std::string opts, data;
  // opt appends an entry with a zero offset placeholder and a big-endian length, queues the value
  // bytes, and returns the placeholder's index. add records where each value lands in data.
  auto opt = [&](uint8_t tok, std::string value) {
    PutU8(opts, tok);
    opts.push_back(0);
    opts.push_back(0);
    PutU8(opts, 0);
    PutU8(opts, static_cast<uint8_t>(value.size()));
    data += value;
    return opts.size() - 4;  // where the offset goes
  };
  std::vector<std::pair<size_t, size_t>> fix;  // (offset slot, data offset)
  size_t at = 0;
  auto add = [&](uint8_t tok, std::string value) {
    size_t slot = opt(tok, value);
    fix.emplace_back(slot, at);
    at += value.size();
  };
  add(0x00, std::string("\x0F\x00\x07\xD0\x00\x00", 6));
  add(0x01, std::string(1, static_cast<char>(serverEnc)));
  add(0x02, std::string(1, '\0'));
  add(0x03, "");
  add(0x04, std::string(1, '\0'));
  opts.push_back(static_cast<char>(0xFF));
  // Offsets are filled in once the option list and its 0xFF end are known. Five entries make a
  // 26-byte list, so the VERSION data sits at 26, ENCRYPTION at 32, INSTOPT at 33, and the empty
  // THREADID and MARS both at 34.
  for (auto [slot, off] : fix) {
    uint16_t o = static_cast<uint16_t>(opts.size() + off);
    opts[slot] = static_cast<char>(o >> 8);
    opts[slot + 1] = static_cast<char>(o & 0xFF);
  }
  if (!sendPacket(kReply, true, opts + data)) return false;
  // With encryption on (0 or 1), the handshake follows at once in further pre-login packets.
  if (serverEnc == 2) return true;
  loginOnly_ = serverEnc == 0;
  return tlsHandshake();
}

bool TdsServer::Conn::tlsHandshake() {
  sslCtx_ = makeServerCtx(*srv_.opts_.tls);
  ssl_.reset(SSL_new(sslCtx_.get()));
  // Memory BIOs let the TLS records travel as pre-login packet payloads: each client packet is fed
  // into rb, and whatever SSL writes to wb is sent back as one pre-login packet.
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), rb, wb);
  SSL_set_accept_state(ssl_.get());
  for (;;) {
    uint8_t type, st;
    std::string p;
    if (!readPacket(type, st, p) || type != kPreLogin) return false;
    BIO_write(rb, p.data(), static_cast<int>(p.size()));
    int r = SSL_do_handshake(ssl_.get());
    char buf[16384];
    std::string outb;
    int n;
    while ((n = BIO_read(wb, buf, sizeof buf)) > 0) outb.append(buf, static_cast<size_t>(n));
    if (!outb.empty() && !sendPacket(kPreLogin, true, outb)) return false;
    if (r == 1) break;
    // Only WANT_READ means the handshake needs another client packet; any other error ends the
    // connection.
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return false;
  }
  login_.tls = true;
  // After the handshake, both directions switch to a socket BIO, so every later packet, header
  // included, is encrypted whole. BIO_up_ref gives the shared BIO one reference for each of the
  // two set0 calls, and BIO_NOCLOSE leaves closing fd_ to serve.
  BIO* sb = BIO_new_socket(fd_, BIO_NOCLOSE);
  BIO_up_ref(sb);
  SSL_set0_rbio(ssl_.get(), sb);
  SSL_set0_wbio(ssl_.get(), sb);
  tlsOn_ = true;
  return true;
}

bool TdsServer::Conn::login() {
  uint8_t type;
  std::string m;
  // Anything other than a LOGIN7 message of at least 94 bytes ends the connection; every fixed
  // offset read below falls inside that.
  if (!readMessage(type, m) || type != kLogin7 || m.size() < 94) return false;
  if (loginOnly_) tlsOn_ = false;  // only the login travels encrypted
  // Strings are offset/length pairs at fixed header positions, with the length in UTF-16 units; a
  // pair that runs past the message yields "".
  auto str = [&](size_t at) {
    uint16_t off = rdU16(m, at), len = rdU16(m, at + 2);
    if (static_cast<size_t>(off) + 2u * len > m.size()) return std::string();
    return std::string(m.substr(off, 2u * len));
  };
  login_.tdsVersion = rdU32(m, 4);
  login_.packetSize = rdU32(m, 8);
  login_.readOnlyIntent = (static_cast<uint8_t>(m[26]) & 0x20) != 0;
  login_.hostName = FromUCS2(str(36));
  login_.userName = FromUCS2(str(40));
  std::string pw = str(44);
  // Each password byte is XORed with 0xA5 and has its nibbles swapped to recover the UTF-16
  // password before decoding.
  for (auto& c : pw) {
    auto b = static_cast<uint8_t>(c) ^ 0xA5;
    c = static_cast<char>(((b << 4) & 0xF0) | ((b >> 4) & 0x0F));
  }
  login_.password = FromUCS2(pw);
  login_.appName = FromUCS2(str(48));
  login_.serverName = FromUCS2(str(52));
  login_.library = FromUCS2(str(60));
  login_.language = FromUCS2(str(64));
  login_.database = FromUCS2(str(68));
  {
    // Records the local IPv4 address the client reached; other address families leave localIP
    // unset.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0 && ss.ss_family == AF_INET) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
      login_.localIP = ip;
    }
  }
  {
    // The login is logged before the credential check, so failed attempts also appear in logins().
    std::lock_guard lk(srv_.mu_);
    srv_.logins_.push_back(login_);
  }
  const auto& o = srv_.opts_;
  // On a wrong user or password, the configured text, with its first "%s" replaced by the user
  // name, goes out as an error with a fixed number. An error DONE follows and the connection ends.
  if (login_.userName != o.user || login_.password != o.password) {
    TdsMessage e;
    e.number = 18456;
    e.state = 1;
    e.severity = 14;
    e.text = o.loginFailedText;
    if (auto pos = e.text.find("%s"); pos != std::string::npos) e.text.replace(pos, 2, login_.userName);
    out_ = message(0xAA, e) + done(0xFD, kDoneError, 0, 0);
    flush(true);
    return false;
  }
  // The success reply holds environment changes for the database (default "master"), collation and
  // language, a login acknowledgement, packet size 4096, an optional routing change, then DONE.
  std::string db = login_.database.empty() ? "master" : login_.database;
  out_ = envChange(1, bVarchar(db), bVarchar("master"));
  {
    std::string nv;
    PutU8(nv, 5);
    nv += CollationLatin1();
    out_ += envChange(7, nv, std::string(1, '\0'));
  }
  out_ += envChange(2, bVarchar("us_english"), bVarchar(""));
  // Builds the login acknowledgement (0xAD): interface byte 1, a 4-byte TDS version, the program
  // name and a 4-byte program version, behind a 2-byte length.
  std::string ack;
  PutU8(ack, 1);
  ack += std::string("\x74\x00\x00\x04", 4);
  ack += bVarchar("Microsoft SQL Server");
  ack += std::string("\x0F\x00\x07\xD0", 4);
  std::string la;
  PutU8(la, 0xAD);
  PutU16(la, static_cast<uint16_t>(ack.size()));
  out_ += la + ack;
  out_ += envChange(4, bVarchar("4096"), bVarchar("4096"));
  // The routing value is protocol byte 0, a 2-byte port and a US_VARCHAR server name, wrapped in a
  // 2-byte length; the old value is an empty 2-byte length.
  if (o.routeTo) {
    std::string v;
    PutU8(v, 0);
    PutU16(v, o.routeTo->second);
    v += usVarchar(o.routeTo->first);
    std::string nv;
    PutU16(nv, static_cast<uint16_t>(v.size()));
    nv += v;
    std::string old;
    PutU16(old, 0);
    out_ += envChange(20, nv, old);
  }
  out_ += done(0xFD, 0, 0, 0);
  if (!flush(true)) return false;
  // A routed login returns false, so the connection closes after the route is sent.
  return !o.routeTo;
}

void TdsServer::Conn::tmRequest(const std::string& m) {
  // Skips ALL_HEADERS by its 4-byte total length, then reads the 2-byte request kind; a message
  // too short for either gives kind 0.
  size_t p = m.size() >= 4 ? rdU32(m, 0) : 0;
  uint16_t kind = p + 2 <= m.size() ? rdU16(m, p) : 0;
  // A fixed 8-byte transaction descriptor, returned on begin and given as the old value on commit
  // and rollback. bvb prefixes a 1-byte length.
  static const std::string desc("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  auto bvb = [](const std::string& v) { return std::string(1, static_cast<char>(v.size())) + v; };
  out_.clear();
  std::string name;
  if (kind == 5) {
    name = "begin";
    out_ += envChange(8, bvb(desc), bvb(""));
  } else if (kind == 7) {
    name = "commit";
    out_ += envChange(9, bvb(""), bvb(desc));
  } else if (kind == 8) {
    name = "rollback";
    out_ += envChange(10, bvb(""), bvb(desc));
  } else {
    // Other kinds send only DONE and are logged as "tm" plus the number, e.g. "tm6".
    name = "tm" + std::to_string(kind);
  }
  {
    std::lock_guard lk(srv_.mu_);
    srv_.tm_.push_back(name);
  }
  out_ += done(0xFD, 0, 0, 0);
  flush(true);
}

bool TdsServer::Conn::respond(const TdsRequest& req, bool rpc) {
  TdsReply reply;
  // Without a handler, the default TdsReply is used.
  if (srv_.opts_.handler) reply = srv_.opts_.handler(req);
  // echoParams returns one row with a column per parameter, named p1, p2 and so on, reusing each
  // parameter's TYPE_INFO. Values are copied as received, except long-length ones, which are
  // rebuilt in text-pointer row form from the data after their 4-byte length.
  if (reply.echoParams) {
    TdsResultSet rs;
    std::string row;
    for (size_t i = 0; i < req.params.size(); ++i) {
      const auto& prm = req.params[i];
      Column c{"p" + std::to_string(i + 1), prm.typeInfo};
      if (isLongLen(prm.type)) {
        row += prm.isNull ? std::string(1, '\0') : VTextPtr(std::string(prm.value.substr(4)));
      } else {
        row += prm.value;
      }
      rs.columns.push_back(std::move(c));
    }
    rs.rows.push_back(row);
    reply.results.push_back(std::move(rs));
  }
  const uint8_t doneTok = rpc ? 0xFF : 0xFD;
  out_.clear();
  // Token order: infos first, then each result set's metadata, rows and DONE, then the error, then
  // the RPC or batch trailer.
  for (const auto& info : reply.infos) out_ += message(0xAB, info);
  for (size_t r = 0; r < reply.results.size(); ++r) {
    const auto& rs = reply.results[r];
    out_ += colMetadata(rs.columns);
    // repeat > 0 cycles through the rows, so 2 rows with repeat 5 send rows 0, 1, 0, 1, 0; repeat
    // 0 sends each row once.
    size_t total = rs.repeat > 0 ? rs.repeat : rs.rows.size();
    size_t sent = 0;
    for (; sent < total && !rs.rows.empty(); ++sent) {
      out_.push_back(static_cast<char>(0xD1));
      out_ += rs.rows[sent % rs.rows.size()];
      // hangUntilAttention stops after the first row of the first result set. flush(false) sends
      // the full packets and the remainder goes as a non-EOM packet. The reply ends, with an
      // attention DONE, only once the client sends attention.
      if (reply.hangUntilAttention && r == 0 && sent == 0) {
        ++sent;
        if (!flush(false)) return false;
        // Push the partial packet out so the client sees the columns and a row.
        if (!out_.empty()) {
          if (!sendPacket(kReply, false, out_)) return false;
          out_.clear();
        }
        if (!waitAttention()) return false;
        return answerAttention();
      }
      // Flushing once out_ passes kPacket keeps the buffer small and lets attentionPending
      // interrupt long results between packets.
      if (out_.size() > kPacket) {
        if (!flush(false)) return false;
        if (attention_) return closed_ ? false : answerAttention();
      }
    }
    // A hanging reply whose result set has no rows waits right after that set's metadata instead.
    if (reply.hangUntilAttention && rs.rows.empty()) {
      if (!flush(false)) return false;
      if (!out_.empty()) {
        if (!sendPacket(kReply, false, out_)) return false;
        out_.clear();
      }
      if (!waitAttention()) return false;
      return answerAttention();
    }
    // The more bit is set except on the last DONE of a batch reply without an error, so such a
    // batch ends on this token. The row count is the number of rows sent, and 0xC1 is passed as
    // the current command.
    bool more = r + 1 < reply.results.size() || reply.error.has_value() || rpc;
    out_ += done(doneTok, static_cast<uint16_t>(kDoneCount | (more ? kDoneMore : 0)), 0xC1, sent);
  }
  if (reply.error) out_ += message(0xAA, *reply.error);
  // RPC replies add return status 0 (token 0x79) and a closing 0xFE DONE. A batch needs a final
  // DONE only when no result set ended it or an error followed.
  if (rpc) {
    out_.push_back(static_cast<char>(0x79));
    PutU32(out_, 0);
    out_ += done(0xFE, reply.error ? kDoneError : 0, 0, 0);
  } else if (reply.results.empty() || reply.error) {
    out_ += done(0xFD, reply.error ? kDoneError : 0, 0, 0);
  }
  if (!flush(true)) return false;
  // Covers an attention seen during the final flush.
  if (attention_) return closed_ ? false : answerAttention();
  return true;
}

void TdsServer::Conn::run() {
  if (!preLogin()) return;
  if (!login()) return;
  for (;;) {
    uint8_t type;
    std::string m;
    if (!readMessage(type, m)) return;
    // An attention between requests has nothing to cancel and is just acknowledged.
    if (type == kAttention) {
      srv_.attentions_++;
      if (!answerAttention()) return;
      continue;
    }
    if (type == kTm) {
      tmRequest(m);
      continue;
    }
    TdsRequest req;
    size_t p = m.size() >= 4 ? rdU32(m, 0) : 0;  // ALL_HEADERS
    // A header length past the end of the message closes the connection.
    if (p > m.size()) return;
    try {
      if (type == kBatch) {
        // A batch body is the SQL text in UTF-16.
        req.sql = FromUCS2(std::string_view(m).substr(p));
      } else if (type == kRpc) {
        req.rpc = true;
        // The procedure name length is in UTF-16 units; 0xFFFF means a 2-byte procedure id follows
        // instead. A named call to sp_executesql maps to id 10, so both forms take the same path;
        // other names leave the id at 0.
        uint16_t nameLen = rdU16(m, p);
        p += 2;
        uint16_t procId = 0;
        if (nameLen == 0xFFFF) {
          procId = rdU16(m, p);
          p += 2;
        } else {
          std::string name = FromUCS2(std::string_view(m).substr(p, 2u * nameLen));
          p += 2u * nameLen;
          if (name == "sp_executesql") procId = 10;
        }
        p += 2;  // option flags
        std::vector<TdsParam> all;
        // Each parameter is a 1-byte name length in units, the name, a status byte, a TYPE_INFO
        // and a value. readTypeInfo and readValue advance p and throw ParseError on truncated
        // input.
        while (p < m.size()) {
          TdsParam prm;
          uint8_t nlen = static_cast<uint8_t>(m[p++]);
          prm.name = FromUCS2(std::string_view(m).substr(p, 2u * nlen));
          p += 2u * nlen;
          p += 1;  // status flags
          prm.typeInfo = readTypeInfo(m, p);
          prm.type = static_cast<uint8_t>(prm.typeInfo[0]);
          auto [v, isNull] = readValue(m, p, prm.typeInfo);
          prm.value = std::move(v);
          prm.isNull = isNull;
          all.push_back(std::move(prm));
        }
        // For id 10, the first two parameters are the SQL text and its declaration, and the rest
        // become params. Other procedures are logged as "rpc <id>" with all their parameters.
        if (procId == 10 && !all.empty()) {
          req.sql = valueText(all[0]);
          if (all.size() > 1) req.paramDecl = valueText(all[1]);
          req.params.assign(all.begin() + std::min<size_t>(2, all.size()), all.end());
        } else {
          req.sql = "rpc " + std::to_string(procId);
          req.params = std::move(all);
        }
      } else {
        // Any other message type closes the connection.
        return;
      }
    } catch (const ParseError& e) {
      // A parse failure is answered with an error, and the connection waits for the next message.
      TdsMessage err{8000, 1, 16, std::string("durevtds: ") + e.what()};
      TdsReply none;
      out_ = message(0xAA, err) + done(0xFD, kDoneError, 0, 0);
      if (!flush(true)) return;
      continue;
    }
    {
      // Only batches go into batches_, while every parsed request goes into requests_, before the
      // handler runs.
      std::lock_guard lk(srv_.mu_);
      if (!req.rpc) srv_.batches_.push_back(req.sql);
      srv_.requests_.push_back(req);
    }
    // closed_ ends the loop when the peer went away while the server was checking or waiting for
    // an attention.
    if (!respond(req, req.rpc) || closed_) return;
  }
}

TdsServer::TdsServer(Options opts) : opts_(std::move(opts)) {
  // SIGPIPE is ignored process-wide, so writes to a departed peer fail with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below reads the port actually bound into port_.
  a.sin_port = htons(opts_.port);
  if (::inet_pton(AF_INET, opts_.bindIP.c_str(), &a.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("tds server: cannot listen on " + opts_.bindIP + ": " + std::strerror(errno));
  }
  socklen_t sl = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &sl);
  port_ = ntohs(a.sin_port);
  tasks_ = std::make_unique<TaskGroup>();
  // A true result from start counts as failure to launch the accept loop.
  if (tasks_->start([this](const Context& ctx) { acceptLoop(ctx); })) {
    throw std::runtime_error("tds server: no thread");
  }
}

TdsServer::~TdsServer() {
  // stopping_ is set before the shutdowns, so acceptLoop exits once the listening socket's
  // shutdown wakes it. Shutting down each connection under mu_ wakes Conn reads blocked on recv or
  // SSL_read. The task group is reset before the listening descriptor is closed.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  tasks_.reset();
  ::close(listenFd_);
}

void TdsServer::acceptLoop(const Context& ctx) {
  while (!stopping_ && !ctx.done()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR retries; any other accept error, such as after the destructor's shutdown, ends the
      // loop.
      if (errno == EINTR) continue;
      return;
    }
    accepted_++;
    {
      // Registering under mu_ with a stopping_ check pairs with the destructor: either the fd is
      // already in fds_ when the destructor shuts those down, or stopping_ is visible here and the
      // fd is closed at once.
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
    }
    // TCP_NODELAY sends small reply packets without delay.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // If the connection task cannot start, the fd is unregistered and closed here.
    if (tasks_->start([this, fd](const Context& c) { serve(fd, c); })) {
      std::lock_guard lk(mu_);
      std::erase(fds_, fd);
      ::close(fd);
    }
  }
}

void TdsServer::serve(int fd, const Context&) {
  open_++;
  {
    // Conn is scoped so its TLS state is released before the socket closes. The fd leaves fds_
    // before close, so the destructor never shuts down a descriptor number that was closed and may
    // have been reused. open_ counts the connections being served.
    Conn c(*this, fd);
    c.run();
  }
  {
    std::lock_guard lk(mu_);
    std::erase(fds_, fd);
  }
  ::close(fd);
  open_--;
}

// Each accessor returns a copy taken under mu_, so callers can read it while connections keep
// appending.
std::vector<TdsLogin> TdsServer::logins() const {
  std::lock_guard lk(mu_);
  return logins_;
}
std::vector<std::string> TdsServer::batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}
std::vector<TdsRequest> TdsServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<std::string> TdsServer::tmRequests() const {
  std::lock_guard lk(mu_);
  return tm_;
}

}  // namespace durev::testsupport
