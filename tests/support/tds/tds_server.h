#pragma once

// A small TDS 7.4 server on loopback for driving a real SQL Server client
// (FreeTDS) end to end: pre-login with encryption negotiation and TLS carried
// inside pre-login packets, LOGIN7 with login acknowledgement, login error or
// a routing redirect, SQL batches and sp_executesql RPCs answered by a
// handler with typed result sets, errors and info messages, transaction
// manager requests, and attention (cancel).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "support/http/test_ca.h"

namespace durev::testsupport {

namespace tds {

// Raw little-endian byte building.
void PutU8(std::string& b, uint8_t v);
void PutU16(std::string& b, uint16_t v);
void PutU32(std::string& b, uint32_t v);
void PutU64(std::string& b, uint64_t v);
// UTF-8 text as UCS-2 little endian (BMP and surrogate pairs).
std::string UCS2(std::string_view utf8);
std::string FromUCS2(std::string_view ucs2le);

// Collations (5 bytes) sent with character columns.
std::string CollationLatin1();  // SQL_Latin1_General_CP1_CI_AS (code page 1252)
std::string CollationGreek();   // Greek_CI_AS (code page 1253)

// One result column: its name and its TYPE_INFO bytes as they appear in
// COLMETADATA (after user type and flags).
struct Column {
  std::string name;
  std::string typeInfo;
  uint16_t flags = 0x0001;  // nullable
};

// Column builders (TYPE_INFO) and value encoders (the bytes of one cell in a
// ROW token). A std::nullopt value encodes NULL.
Column IntN(std::string name, int size);  // 1 TINYINT, 2 SMALLINT, 4 INT, 8 BIGINT
std::string VIntN(int size, std::optional<int64_t> v);
Column BitN(std::string name);
std::string VBit(std::optional<bool> v);
Column DecimalN(std::string name, int precision, int scale, bool numeric = false);
// unscaled: the value times 10^scale, as a decimal digit string with optional '-'.
std::string VDecimal(int precision, std::optional<std::string> unscaled);
Column MoneyN(std::string name, int size);  // 8 MONEY, 4 SMALLMONEY
std::string VMoney(int size, std::optional<int64_t> tenThousandths);
Column FltN(std::string name, int size);  // 8 FLOAT, 4 REAL
std::string VFloat(int size, std::optional<double> v);
Column VarChar(std::string name, uint16_t maxBytes, const std::string& collation, bool fixed = false);
Column NVarChar(std::string name, uint16_t maxBytes, bool fixed = false);   // 0xFFFF: NVARCHAR(MAX)
Column VarBinary(std::string name, uint16_t maxBytes, bool fixed = false);  // 0xFFFF: VARBINARY(MAX)
std::string VShort(std::optional<std::string> bytes);                       // USHORT length prefix (non-MAX types)
std::string VPLP(std::optional<std::string> bytes, size_t chunk = 4000);    // MAX types and XML
Column Text(std::string name, const std::string& collation);
Column NText(std::string name);
Column Image(std::string name);
std::string VTextPtr(std::optional<std::string> bytes);
Column DateN(std::string name);
std::string VDate(std::optional<int32_t> daysSince0001);
Column TimeN(std::string name, int scale);
std::string VTime(int scale, std::optional<uint64_t> ticks);
Column Datetime2N(std::string name, int scale);
std::string VDatetime2(int scale, std::optional<std::pair<uint64_t, int32_t>> ticksAndDays);
Column DatetimeOffsetN(std::string name, int scale);
// ticks and days are UTC; offset in minutes east of UTC.
std::string VDatetimeOffset(int scale, std::optional<std::tuple<uint64_t, int32_t, int16_t>> v);
Column DatetimN(std::string name, int size);  // 8 DATETIME, 4 SMALLDATETIME
std::string VDatetime(std::optional<std::pair<int32_t, uint32_t>> daysAndTicks300);
std::string VSmallDatetime(std::optional<std::pair<uint16_t, uint16_t>> daysAndMinutes);
Column Guid(std::string name);
std::string VGuid(std::optional<std::string> sixteenBytes);
Column XML(std::string name);

// Days from 0001-01-01 (proleptic Gregorian) to y-m-d.
int32_t DaysFrom0001(int y, int m, int d);
int32_t DaysFrom1900(int y, int m, int d);

}  // namespace tds

// One result set: columns and rows (each row the concatenated cell bytes).
// With repeat > 0, the rows are sent cyclically until repeat rows went out.
struct TdsResultSet {
  std::vector<tds::Column> columns;
  std::vector<std::string> rows;
  size_t repeat = 0;
};

// One parameter of an RPC, as the client declared and sent it.
struct TdsParam {
  std::string name;
  uint8_t type = 0;      // TDS type byte
  std::string typeInfo;  // TYPE_INFO bytes (type byte included)
  std::string value;     // value bytes as sent (length prefix included)
  bool isNull = false;
};

struct TdsRequest {
  std::string sql;  // batch text, or the statement of sp_executesql
  bool rpc = false;
  std::string paramDecl;  // sp_executesql's parameter declaration
  std::vector<TdsParam> params;
};

struct TdsMessage {
  int32_t number = 0;
  uint8_t state = 1;
  uint8_t severity = 16;
  std::string text;
};

struct TdsReply {
  std::vector<TdsResultSet> results;
  std::vector<TdsMessage> infos;    // sent before the results
  std::optional<TdsMessage> error;  // sent after the results
  // Sends the first result set's columns and first row, then waits for an
  // attention and answers it; nothing else ends the query.
  bool hangUntilAttention = false;
  // Echo the RPC parameters back as one row (columns p1..pn, same types).
  bool echoParams = false;
};

// What the client sent at login.
struct TdsLogin {
  uint32_t tdsVersion = 0;          // as in LOGIN7, e.g. 0x74000004 for 7.4
  uint8_t clientEncryption = 0xFF;  // pre-login ENCRYPTION option byte
  uint8_t serverEncryption = 0xFF;  // what the server answered
  bool tls = false;                 // a TLS handshake took place
  bool readOnlyIntent = false;
  std::string hostName, userName, password, appName, serverName, library, language, database;
  uint32_t packetSize = 0;
  std::string localIP;  // the address the client reached
};

class TdsServer {
 public:
  using Handler = std::function<TdsReply(const TdsRequest&)>;

  struct Options {
    std::string bindIP = "127.0.0.1";
    uint16_t port = 0;               // 0: any free port
    std::optional<TlsIdentity> tls;  // without it the server does not support encryption
    std::string user = "sa";
    std::string password = "Secr3t!pw";
    // The login error sent for a wrong user or password.
    std::string loginFailedText = "Login failed for user '%s'.";
    // When set, a successful login is answered with a routing redirect.
    std::optional<std::pair<std::string, uint16_t>> routeTo;
    Handler handler;
  };

  explicit TdsServer(Options opts);
  ~TdsServer();
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ip() const { return opts_.bindIP; }

  // Observations, in arrival order.
  std::vector<TdsLogin> logins() const;
  std::vector<std::string> batches() const;     // every SQL batch text
  std::vector<TdsRequest> requests() const;     // every batch and RPC
  std::vector<std::string> tmRequests() const;  // "begin", "commit", "rollback", ...
  int connections() const { return accepted_.load(); }
  int attentions() const { return attentions_.load(); }
  // Connections currently open.
  int openConnections() const { return open_.load(); }

 private:
  class Conn;
  void acceptLoop(const Context& ctx);
  void serve(int fd, const Context& ctx);

  Options opts_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<TdsLogin> logins_;
  std::vector<std::string> batches_;
  std::vector<TdsRequest> requests_;
  std::vector<std::string> tm_;
  std::vector<int> fds_;
  std::atomic<int> accepted_{0};
  std::atomic<int> attentions_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace durev::testsupport
