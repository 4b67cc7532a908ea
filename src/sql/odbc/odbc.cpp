/*
 * Runs SQL through an ODBC driver manager. connect opens a driver connection inside a
 * DialGuardScope, so the driver's lookups and connects go through the request's allowlist
 * decision, and wraps the handle in OdbcConn. query binds parameters into ParamBuffers, runs the
 * text with SQLExecDirect and hands the statement to OdbcRows. OdbcRows describes the columns on
 * first use, picks a Fetch kind per column (the Driver may override it) and turns each cell into a
 * NativeValue. Cancellation is coordinated under OdbcConn's mutex (current statement, pending
 * flag, SQLCancel calls in flight), and OdbcRows::close waits for those calls before it frees the
 * statement handle.
 */
#include "sql/odbc/odbc.h"

#include "odbc_system.h"  // the platform's ODBC headers (posix/ or windows/)

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "executor/errors.h"
#include "platform/net.h"

namespace durev::sql::odbc {

namespace {

// SQL Server's own ODBC types and C types.
constexpr SQLSMALLINT kSSVariant = -150;
// Compared only with SQLDescribeCol's type in describe(): xml reads as text, time2 as clock text,
// the offset type as zoned text and the variant as Other.
constexpr SQLSMALLINT kSSXml = -152;
constexpr SQLSMALLINT kSSTime2 = -154;
constexpr SQLSMALLINT kSSTimestampOffset = -155;

// The handle is made once, by a function-local static, and shared by every caller. If allocation
// fails, the null handle is cached, so callers must test for SQL_NULL_HENV. The ODBC 3 version
// attribute is set so the driver manager behaves by the ODBC 3 rules.
SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Reads at most 20 records. When a message is longer than the 1024-byte buffer, that record is
// read again into a buffer one byte longer than the reported length, leaving room for the
// terminator. Example: len 1500 leads to a resize to 1501, a second read, then a trim to 1500.
// state is zero-filled so the five-character SQLSTATE reads as a C string.
std::vector<Diag> diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Diag> out;
  for (SQLSMALLINT i = 1; i <= 20; ++i) {
    SQLCHAR state[8] = {0};
    SQLINTEGER native = 0;
    std::string msg(1024, '\0');
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                                 static_cast<SQLSMALLINT>(msg.size()), &len);
    if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
    if (len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      SQLGetDiagRec(type, h, i, state, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                    static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    msg.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size()));
    out.push_back(Diag{reinterpret_cast<char*>(state), static_cast<int32_t>(native), std::move(msg)});
  }
  return out;
}

// HYT00 and HYT01 are ODBC's time-out states. fromDiags marks the connection broken when it sees
// them.
bool isTimeoutState(const std::vector<Diag>& d) {
  return std::any_of(d.begin(), d.end(), [](const Diag& x) { return x.state == "HYT00" || x.state == "HYT01"; });
}

// ---------------------------------------------------------------------------

class OdbcConn;

// Bound parameter storage; lives as long as the statement that uses it.
struct ParamBuffers {
  // SQLBindParameter keeps pointers into these elements until execution. bind sizes both vectors
  // before any pointer is taken, and the whole object moves to OdbcRows by unique_ptr, so the
  // addresses stay valid.
  std::vector<std::string> data;
  std::vector<SQLLEN> ind;
};

// Fixed-size kinds are read straight into C variables. Text, Binary, Numeric, TimeText, OffsetText
// and Other are read in pieces and then parsed or wrapped.
enum class Fetch {
  Int,
  Bit,
  Double,
  Real,
  Numeric,
  Text,
  Binary,
  Date,
  Timestamp,
  UTCTimestamp,
  TimeText,
  OffsetText,
  Other
};

// Owns the statement handle and its parameter buffers. conn_ is a plain pointer used by close(),
// so the rows must be closed or destroyed before their OdbcConn is.
class OdbcRows final : public Rows {
 public:
  OdbcRows(OdbcConn* conn, SQLHSTMT stmt, std::unique_ptr<ParamBuffers> params)
      : conn_(conn), stmt_(stmt), params_(std::move(params)) {}
  ~OdbcRows() override { (void)close(); }  // nobody is left to hear a failed close

  Result<std::vector<ColumnDesc>> columns() override;
  Result<bool> next(std::vector<NativeValue>& out) override;
  Error close() override;

 private:
  Error describe();
  Result<NativeValue> getValue(SQLUSMALLINT col, Fetch f);
  Result<std::optional<std::string>> getPieces(SQLUSMALLINT col, SQLSMALLINT ctype);

  OdbcConn* conn_;
  SQLHSTMT stmt_;
  std::unique_ptr<ParamBuffers> params_;
  // describe() fills cols_ and fetch_ once, in parallel: index i holds column i+1.
  bool described_ = false;
  std::vector<ColumnDesc> cols_;
  std::vector<Fetch> fetch_;
  bool closed_ = false;
  // Set at end of data, or when the statement has no result columns. After that, next() returns
  // false without calling the driver.
  bool done_ = false;
  // A 64 KiB piece buffer that getPieces reuses across cells and rows.
  std::string buf_;
};

// Owns the connection handle and a duplicate of its socket. The destructor disconnects, frees the
// handle and closes the socket.
class OdbcConn final : public Conn {
 public:
  OdbcConn(std::shared_ptr<const Driver> driver, SQLHDBC dbc, int sock)
      : driver_(std::move(driver)), dbc_(dbc), sock_(sock) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    platform::CloseSocket(sock_);
  }

  // Autocommit is turned off only on the first call (manual_). Access mode or isolation is sent
  // again only when readOnly differs from the last call, or on the first call. Example:
  // begin(false) twice sets isolation once. The Driver picks how read committed is reached:
  // nothing, a statement of its own, or the ODBC attribute.
  Error begin(bool readOnly) override {
    // A cancel recorded while no statement ran fails this transaction before anything reaches the
    // server.
    if (auto err = takeCancel()) return err;
    SQLRETURN rc = SQL_SUCCESS;
    if (!manual_) {
      rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
      if (!SQL_SUCCEEDED(rc)) return dbcError();
      manual_ = true;
    }
    if (readOnly != readOnly_ || !isolationSet_) {
      if (readOnly) {
        rc = SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
        if (!SQL_SUCCEEDED(rc)) return dbcError();
      } else if (driver_->readCommittedByDefault()) {
        // nothing to send: the transaction keeps the server's default
      } else if (auto stmt = driver_->readCommittedStatement(); !stmt.empty()) {
        if (auto err = exec(stmt)) return err;
      } else {
        rc = SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0);
        if (!SQL_SUCCEEDED(rc)) return dbcError();
      }
      readOnly_ = readOnly;
      isolationSet_ = true;
    }
    return {};
  }

  // Runs the text with no parameters and closes the rows at once. The statement handle is
  // therefore released here, and close's error is what is returned.
  Error exec(std::string_view sql) override {
    auto rows = query(sql, {});
    if (!rows) return rows.error();
    return (*rows)->close();
  }

  Result<std::unique_ptr<Rows>> query(std::string_view sql, const std::vector<ParamValue>& params) override;

  Error rollback() override {
    {
      // Clearing the pending cancel here keeps a cancel aimed at the rolled-back work from failing
      // the next begin or query.
      std::lock_guard lk(mu_);
      cancelPending_ = false;
    }
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    if (!SQL_SUCCEEDED(rc)) return dbcError();
    return {};
  }

  // First call: ask the server to stop (an attention). Later calls: stop
  // waiting for it, by shutting the connection's socket down.
  void cancel() override {
    // The statement is copied and cancelling_ is raised under the lock, so releaseCurrent cannot
    // free the handle while SQLCancel uses it. SQLCancel itself runs outside the lock. With no
    // current statement, the first call only sets cancelPending_, yet cancels_ still counts it, so
    // the next call shuts the socket down.
    SQLHSTMT h;
    {
      std::lock_guard lk(mu_);
      broken_ = true;  // a cancelled connection is not reused
      ++cancels_;
      if (cancels_ > 1 || !current_) {
        cancelPending_ = true;
        // sock_ is a duplicate of the driver's socket. Shutting it down ends the driver's blocking
        // wait on that same connection.
        if (cancels_ > 1) platform::ShutdownSocket(sock_);
        return;
      }
      h = current_;
      ++cancelling_;
    }
    (void)SQLCancel(h);  // a failed attention leaves the second call to end the wait
    std::lock_guard lk(mu_);
    --cancelling_;
    cv_.notify_all();
  }

  // False once the connection has been cancelled, or after a connection-loss or time-out
  // diagnostic.
  bool usable() const override {
    std::lock_guard lk(mu_);
    return !broken_;
  }

  // Statement bookkeeping for cancel().
  void setCurrent(SQLHSTMT h) {
    std::lock_guard lk(mu_);
    current_ = h;
  }
  // current_ is cleared only when it still names this statement. The wait then holds the caller
  // until no SQLCancel is in flight, so the handle is not freed under one.
  void releaseCurrent(SQLHSTMT h) {
    std::unique_lock lk(mu_);
    if (current_ == h) current_ = nullptr;
    cv_.wait(lk, [&] { return cancelling_ == 0; });
  }
  // Reports a pending cancel once and clears it, so only the next operation fails.
  Error takeCancel() {
    std::lock_guard lk(mu_);
    if (!cancelPending_) return {};
    cancelPending_ = false;
    return WrapAs("cancelado", ErrCanceled);
  }

  Error stmtError(SQLHSTMT h) { return fromDiags(diagnostics(SQL_HANDLE_STMT, h)); }
  Error dbcError() { return fromDiags(diagnostics(SQL_HANDLE_DBC, dbc_)); }
  // Connection loss (by default any SQLSTATE of class 08) or a time-out marks the connection
  // broken. Turning the records into an error is left to the Driver.
  Error fromDiags(const std::vector<Diag>& d) {
    if (driver_->connectionLost(d) || isTimeoutState(d)) {
      std::lock_guard lk(mu_);
      broken_ = true;
    }
    return driver_->diagError(d);
  }
  const Driver& driver() const { return *driver_; }

 private:
  Error bind(SQLHSTMT h, const std::vector<ParamValue>& params, ParamBuffers& pb);

  std::shared_ptr<const Driver> driver_;
  SQLHDBC dbc_;
  bool manual_ = false;
  bool readOnly_ = false;
  bool isolationSet_ = false;

  // Guards current_, cancelling_, cancels_, cancelPending_ and broken_. manual_, readOnly_ and
  // isolationSet_ are not under it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SQLHSTMT current_ = nullptr;
  int cancelling_ = 0;
  int cancels_ = 0;
  int sock_ = -1;  // our duplicate of the connection's socket
  bool cancelPending_ = false;
  bool broken_ = false;
};

// Copies the UTF-16 code units as raw native-order bytes, two per unit, for SQL_C_WCHAR buffers.
// Example: "abc" becomes 6 bytes.
std::string toBytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Both vectors are sized before the loop so that the bound pointers never move. Parameter i is
// bound at position i+1. The defaults (VARCHAR, size 1) are what a Null keeps.
Error OdbcConn::bind(SQLHSTMT h, const std::vector<ParamValue>& params, ParamBuffers& pb) {
  pb.data.resize(params.size());
  pb.ind.resize(params.size());
  const bool ss = driver_->sqlServerTemporals();
  for (size_t i = 0; i < params.size(); ++i) {
    auto n = static_cast<SQLUSMALLINT>(i + 1);
    std::string& d = pb.data[i];
    SQLLEN& ind = pb.ind[i];
    SQLSMALLINT ctype = SQL_C_CHAR, sqltype = SQL_VARCHAR, digits = 0;
    SQLULEN size = 1;
    const ParamValue& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      // A one-byte dummy buffer; the SQL_NULL_DATA indicator is what makes the value NULL.
      d.assign(1, '\0');
      ind = SQL_NULL_DATA;
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      d.assign(reinterpret_cast<const char*>(iv), sizeof *iv);
      ctype = SQL_C_SBIGINT;
      sqltype = SQL_BIGINT;
      // 19 is the digit count of the largest int64, 9223372036854775807.
      size = 19;
      ind = 0;
    } else if (auto* dv = std::get_if<double>(&v)) {
      d.assign(reinterpret_cast<const char*>(dv), sizeof *dv);
      ctype = SQL_C_DOUBLE;
      sqltype = SQL_DOUBLE;
      size = 15;
      ind = 0;
    } else if (auto* bv = std::get_if<bool>(&v)) {
      d.assign(1, *bv ? '\1' : '\0');
      ctype = SQL_C_BIT;
      sqltype = SQL_BIT;
      ind = 0;
    } else if (auto* tv = std::get_if<Text>(&v)) {
      std::u16string w = ToUTF16(tv->value);
      d = toBytes(w);
      ctype = SQL_C_WCHAR;
      // The declared size counts UTF-16 units, while ind counts bytes. Example: "abc" gives size 3
      // and ind 6. More than 4000 units are declared as the long type. The size is at least 1, so
      // an empty string is declared as size 1.
      sqltype = w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      size = std::max<SQLULEN>(1, w.size());
      ind = static_cast<SQLLEN>(d.size());
    } else if (auto* yv = std::get_if<Bytes>(&v)) {
      d = yv->value;
      ctype = SQL_C_BINARY;
      // Over 8000 bytes the value is declared as the long binary type. An empty value still
      // declares size 1.
      sqltype = d.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      size = std::max<SQLULEN>(1, d.size());
      ind = static_cast<SQLLEN>(d.size());
    } else if (auto* dt = std::get_if<Date>(&v)) {
      SQL_DATE_STRUCT s{static_cast<SQLSMALLINT>(dt->year), static_cast<SQLUSMALLINT>(dt->month),
                        static_cast<SQLUSMALLINT>(dt->day)};
      d.assign(reinterpret_cast<const char*>(&s), sizeof s);
      ctype = SQL_C_TYPE_DATE;
      sqltype = SQL_TYPE_DATE;
      // 10 is the length of "YYYY-MM-DD".
      size = 10;
      ind = sizeof s;
    } else if (auto* ts = std::get_if<DateTime>(&v)) {
      SQL_TIMESTAMP_STRUCT s{static_cast<SQLSMALLINT>(ts->date.year), static_cast<SQLUSMALLINT>(ts->date.month),
                             static_cast<SQLUSMALLINT>(ts->date.day), static_cast<SQLUSMALLINT>(ts->hour),
                             static_cast<SQLUSMALLINT>(ts->minute),   static_cast<SQLUSMALLINT>(ts->second),
                             static_cast<SQLUINTEGER>(ts->nanosecond)};
      d.assign(reinterpret_cast<const char*>(&s), sizeof s);
      ctype = SQL_C_TYPE_TIMESTAMP;
      sqltype = SQL_TYPE_TIMESTAMP;
      // 27 is the length of "YYYY-MM-DD hh:mm:ss.fffffff", with 7 fraction digits. The struct's
      // fraction field takes nanoseconds.
      size = 27;
      digits = 7;
      ind = sizeof s;
    } else if (auto* to = std::get_if<DateTimeOffset>(&v)) {
      if (ss) {
        // The driver manager refuses SQL Server's own C type for it and
        // FreeTDS cannot parse an offset into datetimeoffset: the value goes
        // as text with its offset, which the server converts exactly.
        char txt[64];
        int off = to->offsetMinutes;
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        // Seven fraction digits: nanosecond 123456789 / 100 gives 1234567. An offset of -210
        // minutes gives sign '-' and "03:30".
        std::snprintf(txt, sizeof txt, "%04d-%02d-%02d %02d:%02d:%02d.%07d %c%02d:%02d", to->date.year, to->date.month,
                      to->date.day, to->hour, to->minute, to->second, to->nanosecond / 100, sign, off / 60, off % 60);
        std::u16string w = ToUTF16(txt);
        d = toBytes(w);
        ctype = SQL_C_WCHAR;
        sqltype = SQL_WVARCHAR;
        // As with other wide text, the size counts UTF-16 units.
        size = w.size();
        ind = static_cast<SQLLEN>(d.size());
      } else {
        // Drivers without a zoned C type get the instant as text with its offset.
        char txt[64];
        int off = to->offsetMinutes;
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        // Nine fraction digits keep the full nanoseconds. The text is bound as narrow characters.
        std::snprintf(txt, sizeof txt, "%04d-%02d-%02d %02d:%02d:%02d.%09d %c%02d:%02d", to->date.year, to->date.month,
                      to->date.day, to->hour, to->minute, to->second, to->nanosecond, sign, off / 60, off % 60);
        d = txt;
        ctype = SQL_C_CHAR;
        sqltype = SQL_VARCHAR;
        size = d.size();
        ind = static_cast<SQLLEN>(d.size());
      }
    }
    SQLRETURN rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, ctype, sqltype, size, digits, d.data(),
                                    static_cast<SQLLEN>(d.size()), &ind);
    // Binding stops at the first failing parameter. query then frees the statement.
    if (!SQL_SUCCEEDED(rc)) return stmtError(h);
  }
  return {};
}

// A pending cancel is checked before a handle exists. A bind failure frees the handle directly.
// Once OdbcRows exists, any early return destroys it, and its close frees the statement. current_
// is set before the second pending check, so a cancel arriving now either sees the statement and
// sends SQLCancel, or is caught just below.
Result<std::unique_ptr<Rows>> OdbcConn::query(std::string_view sql, const std::vector<ParamValue>& params) {
  if (auto err = takeCancel()) return err;
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) return dbcError();
  auto pb = std::make_unique<ParamBuffers>();
  if (auto err = bind(h, params, *pb)) {
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    return err;
  }
  // The rows own the statement from here on; their close releases it.
  auto rows = std::make_unique<OdbcRows>(this, h, std::move(pb));
  setCurrent(h);
  {
    std::lock_guard lk(mu_);
    if (cancelPending_) {
      cancelPending_ = false;
      return WrapAs("cancelado", ErrCanceled);
    }
  }
  // The copy is made because SQLExecDirect takes a non-const SQLCHAR pointer.
  std::string text(sql);
  SQLRETURN rc = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA, which a statement affecting no rows can return, counts as success.
  if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return std::unique_ptr<Rows>(std::move(rows));
  return stmtError(h);
}

// ---------------------------------------------------------------------------

Error OdbcRows::describe() {
  if (described_) return {};
  SQLSMALLINT n = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &n))) return conn_->stmtError(stmt_);
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
    SQLCHAR name[512];
    SQLSMALLINT nameLen = 0, sqlType = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeCol(stmt_, i, name, sizeof name, &nameLen, &sqlType, &size, &digits, &nullable))) {
      return conn_->stmtError(stmt_);
    }
    // The type-name lookup's result is not checked. The buffer is zeroed and its last byte forced
    // to NUL, so a failed lookup yields "".
    char tname[256] = {0};
    SQLSMALLINT tlen = 0;
    SQLColAttribute(stmt_, i, SQL_DESC_TYPE_NAME, tname, sizeof tname, &tlen, nullptr);
    ColumnDesc c;
    // nameLen is the full length even when the name was cut to fit, hence the clamp.
    c.name.assign(reinterpret_cast<char*>(name), static_cast<size_t>(std::clamp<SQLSMALLINT>(nameLen, 0, 511)));
    tname[sizeof tname - 1] = '\0';
    const std::string driverName(tname);
    c.typeName = conn_->driver().typeName(driverName, sqlType, static_cast<uint64_t>(size));
    if (sqlType == SQL_DECIMAL || sqlType == SQL_NUMERIC) {
      c.precision = static_cast<int64_t>(size);
      c.scale = digits;
    }
    const Driver::ReadAs readAs = conn_->driver().restate(c, driverName, sqlType, static_cast<uint64_t>(size), digits);
    if (nullable != SQL_NULLABLE_UNKNOWN) c.nullable = nullable == SQL_NULLABLE;
    c.length = static_cast<int64_t>(size);
    // Types not listed are read as text. GUIDs are read as raw bytes.
    Fetch f;
    switch (sqlType) {
      case SQL_BIGINT:
      case SQL_INTEGER:
      case SQL_SMALLINT:
      case SQL_TINYINT: f = Fetch::Int; break;
      case SQL_BIT: f = Fetch::Bit; break;
      case SQL_DOUBLE:
      case SQL_FLOAT: f = Fetch::Double; break;
      case SQL_REAL: f = Fetch::Real; break;
      case SQL_DECIMAL:
      case SQL_NUMERIC: f = Fetch::Numeric; break;
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_LONGVARCHAR:
      case SQL_WCHAR:
      case SQL_WVARCHAR:
      case SQL_WLONGVARCHAR:
      case kSSXml: f = Fetch::Text; break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
      case SQL_GUID: f = Fetch::Binary; break;
      case SQL_TYPE_DATE:
      case SQL_DATE: f = Fetch::Date; break;
      case SQL_TYPE_TIMESTAMP:
      case SQL_TIMESTAMP: f = Fetch::Timestamp; break;
      case SQL_TYPE_TIME:
      case SQL_TIME:
      case kSSTime2: f = Fetch::TimeText; break;
      case kSSTimestampOffset: f = Fetch::OffsetText; break;
      case kSSVariant: f = Fetch::Other; break;
      default: f = Fetch::Text; break;
    }
    // The Driver's ReadAs choice, when not kDefault, replaces the choice made from the type.
    switch (readAs) {
      case Driver::ReadAs::kNumericText: f = Fetch::Numeric; break;
      case Driver::ReadAs::kZonedText: f = Fetch::OffsetText; break;
      case Driver::ReadAs::kUTCTimestamp: f = Fetch::UTCTimestamp; break;
      case Driver::ReadAs::kDefault: break;
    }
    cols_.push_back(std::move(c));
    fetch_.push_back(f);
  }
  described_ = true;
  return {};
}

Result<std::vector<ColumnDesc>> OdbcRows::columns() {
  if (auto err = describe()) return err;
  return cols_;
}

// For SQL_C_CHAR the driver ends each piece with a NUL, so one byte of a full buffer is not data.
// A piece with more to follow is marked by SQL_SUCCESS_WITH_INFO and an ind of SQL_NO_TOTAL or
// above room; the last piece's ind is what remains. Example: 100000 characters gives 65535 bytes,
// then a piece with ind 34465, which ends the loop. NULL gives an empty optional.
Result<std::optional<std::string>> OdbcRows::getPieces(SQLUSMALLINT col, SQLSMALLINT ctype) {
  std::string out;
  const size_t term = ctype == SQL_C_CHAR ? 1 : 0;
  if (buf_.size() < 65536) buf_.resize(65536);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, col, ctype, buf_.data(), static_cast<SQLLEN>(buf_.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return conn_->stmtError(stmt_);
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    size_t room = buf_.size() - term;
    if (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room)) {
      out.append(buf_.data(), room);  // a full piece; more follows
      continue;
    }
    out.append(buf_.data(), static_cast<size_t>(ind));
    break;
  }
  return std::optional<std::string>(std::move(out));
}

namespace {

// Reads exactly n ASCII digits at s[at]. Returns false when the text is too short or a character
// is not a digit; v may then hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// "hh:mm:ss[.fffffffff]" at s[at...]; returns the position after it.
bool parseClock(std::string_view s, size_t& at, int& h, int& m, int& sec, int& ns) {
  if (!digits(s, at, 2, h) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, m) ||
      at + 5 >= s.size() || s[at + 5] != ':' || !digits(s, at + 6, 2, sec)) {
    return false;
  }
  at += 8;
  ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) ns = ns * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    for (; n < 9; ++n) ns *= 10;
  }
  return true;
}

// Only a leading "YYYY-MM-DD" is checked; any text after it is left for the caller.
bool parseDate(std::string_view s, Date& d) {
  return s.size() >= 10 && digits(s, 0, 4, d.year) && s[4] == '-' && digits(s, 5, 2, d.month) && s[7] == '-' &&
         digits(s, 8, 2, d.day);
}

}  // namespace

// Fixed-size kinds are read with a single SQLGetData, and NULL is seen in ind after the call. All
// other kinds are read as narrow text in pieces and then converted.
Result<NativeValue> OdbcRows::getValue(SQLUSMALLINT col, Fetch f) {
  SQLLEN ind = 0;
  auto fixed = [&](SQLSMALLINT ctype, void* p, SQLLEN len) -> Error {
    SQLRETURN rc = SQLGetData(stmt_, col, ctype, p, len, &ind);
    if (!SQL_SUCCEEDED(rc)) return conn_->stmtError(stmt_);
    return {};
  };
  switch (f) {
    case Fetch::Int: {
      SQLBIGINT v = 0;
      if (auto e = fixed(SQL_C_SBIGINT, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      return NativeValue(static_cast<int64_t>(v));
    }
    case Fetch::Bit: {
      unsigned char v = 0;
      if (auto e = fixed(SQL_C_BIT, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      return NativeValue(v != 0);
    }
    case Fetch::Double: {
      double v = 0;
      if (auto e = fixed(SQL_C_DOUBLE, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      return NativeValue(v);
    }
    case Fetch::Real: {
      float v = 0;
      if (auto e = fixed(SQL_C_FLOAT, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      return NativeValue(v);
    }
    case Fetch::Date: {
      SQL_DATE_STRUCT v{};
      if (auto e = fixed(SQL_C_TYPE_DATE, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      return NativeValue(Date{v.year, v.month, v.day});
    }
    case Fetch::Timestamp:
    case Fetch::UTCTimestamp: {
      SQL_TIMESTAMP_STRUCT v{};
      if (auto e = fixed(SQL_C_TYPE_TIMESTAMP, &v, sizeof v)) return e;
      if (ind == SQL_NULL_DATA) return NativeValue(Null{});
      // The ODBC fraction field is in nanoseconds and is taken as they are.
      const DateTime dt{Date{v.year, v.month, v.day}, v.hour, v.minute, v.second, static_cast<int32_t>(v.fraction)};
      if (f == Fetch::Timestamp) return NativeValue(dt);
      // A UTCTimestamp column is read as a plain timestamp and returned as an instant at offset 0.
      return NativeValue(DateTimeOffset{dt.date, dt.hour, dt.minute, dt.second, dt.nanosecond, 0});
    }
    case Fetch::Binary: {
      auto r = getPieces(col, SQL_C_BINARY);
      if (!r) return r.error();
      if (!*r) return NativeValue(Null{});
      return NativeValue(Bytes{std::move(**r)});
    }
    default: break;
  }
  auto r = getPieces(col, SQL_C_CHAR);
  if (!r) return r.error();
  if (!*r) return NativeValue(Null{});
  std::string s = std::move(**r);
  switch (f) {
    case Fetch::Numeric: {
      // Some drivers write fractions without the leading zero (".5", "-.5").
      size_t at = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
      if (at < s.size() && s[at] == '.') s.insert(at, 1, '0');
      return NativeValue(Numeric{std::move(s)});
    }
    case Fetch::Other: return NativeValue(Other{std::move(s)});
    case Fetch::TimeText: {
      TimeOfDay t;
      size_t at = 0;
      // Text that is not a clock is kept raw as Other instead of failing the row.
      if (parseClock(s, at, t.hour, t.minute, t.second, t.nanosecond)) return NativeValue(t);
      return NativeValue(Other{std::move(s)});
    }
    case Fetch::OffsetText: {
      // "YYYY-MM-DD hh:mm:ss[.f] +hh:mm"
      DateTimeOffset o;
      // Parsing starts at index 11, after the date and one separator character, which is not
      // checked. An offset of "+05:30" gives 330 minutes and "-03:00" gives -180.
      size_t at = 11;
      int oh = 0, om = 0;
      if (parseDate(s, o.date) && s.size() > 11 && parseClock(s, at, o.hour, o.minute, o.second, o.nanosecond)) {
        while (at < s.size() && s[at] == ' ') ++at;
        // at + 6 <= size keeps s[at + 3] and both digit pairs in range.
        if (at + 6 <= s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) && s[at + 3] == ':' &&
            digits(s, at + 4, 2, om)) {
          o.offsetMinutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
          return NativeValue(o);
        }
      }
      return NativeValue(Other{std::move(s)});
    }
    default: return NativeValue(Text{std::move(s)});
  }
}

// The description is made on the first call. A statement without result columns ends at once. The
// first cell that fails to convert returns its error for the whole row.
Result<bool> OdbcRows::next(std::vector<NativeValue>& out) {
  if (closed_ || done_) return false;
  if (auto err = describe()) return err;
  if (cols_.empty()) {
    done_ = true;
    return false;
  }
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) return conn_->stmtError(stmt_);
  out.resize(cols_.size());
  for (size_t i = 0; i < cols_.size(); ++i) {
    auto v = getValue(static_cast<SQLUSMALLINT>(i + 1), fetch_[i]);
    if (!v) return v.error();
    out[i] = std::move(*v);
  }
  return true;
}

// Safe to call more than once. releaseCurrent runs first, so an SQLCancel in flight finishes
// before the handle is freed. The handle is freed even when SQL_CLOSE fails; that failure is still
// returned.
Error OdbcRows::close() {
  if (closed_) return {};
  closed_ = true;
  conn_->releaseCurrent(stmt_);
  Error err;
  SQLRETURN rc = SQLFreeStmt(stmt_, SQL_CLOSE);
  if (!SQL_SUCCEEDED(rc)) err = conn_->stmtError(stmt_);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = SQL_NULL_HSTMT;
  return err;
}

}  // namespace

// Default: any SQLSTATE of class 08 (connection exception) means the connection is gone.
bool Driver::connectionLost(const std::vector<Diag>& diags) const {
  return std::any_of(diags.begin(), diags.end(), [](const Diag& d) { return HasPrefix(d.state, "08"); });
}

// Default: the driver's own type name in upper case; the SQL type and size are ignored.
std::string Driver::typeName(const std::string& driverName, int16_t, uint64_t) const {
  return ToUpperASCII(driverName);
}

// Default: the description is left unchanged and the type decides how the column is read.
Driver::ReadAs Driver::restate(ColumnDesc&, const std::string&, int16_t, uint64_t, int16_t) const {
  return ReadAs::kDefault;
}

// Wraps a connection-string attribute value in braces. Example: "p;w" becomes "{p;w}". A '}' would
// close the braces early, so it is refused, as is a NUL.
Result<std::string> BracedValue(std::string_view v) {
  if (v.find('}') != std::string_view::npos || v.find('\0') != std::string_view::npos) {
    return BadConnectionSettings();
  }
  return "{" + std::string(v) + "}";
}

// Returns an empty list when the environment is unavailable. Names come from SQL_FETCH_FIRST and
// then SQL_FETCH_NEXT until the driver manager stops returning success. Each name is clamped to
// its buffer, and the attributes are read but not used.
std::vector<std::string> InstalledDrivers() {
  std::vector<std::string> out;
  SQLHENV env = environment();
  if (env == SQL_NULL_HENV) return out;
  static std::mutex mu;  // the enumeration is a cursor on the shared environment
  std::lock_guard lk(mu);
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  for (;;) {
    SQLCHAR name[512];
    SQLCHAR attrs[2048];
    SQLSMALLINT nameLen = 0, attrsLen = 0;
    SQLRETURN rc = SQLDrivers(env, dir, name, sizeof name, &nameLen, attrs, sizeof attrs, &attrsLen);
    if (!SQL_SUCCEEDED(rc)) break;
    out.emplace_back(reinterpret_cast<char*>(name),
                     static_cast<size_t>(std::clamp<SQLSMALLINT>(nameLen, 0, sizeof name - 1)));
    dir = SQL_FETCH_NEXT;
  }
  return out;
}

// Code points above U+FFFF become surrogate pairs. Example: U+1F600 minus 0x10000 is 0xF600,
// giving 0xD83D and 0xDE00. The reserve is an upper bound, since each input byte yields at most
// one unit.
std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t r = DecodeUTF8(utf8, i);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

OdbcConnector::OdbcConnector(std::shared_ptr<const Driver> driver, ConnectParams params)
    : driver_(std::move(driver)), params_(std::move(params)) {}

OdbcConnector::~OdbcConnector() = default;

// Errors are reported in this order: the context's own error, an allowlist refusal, a TLS
// certificate failure, an engine error from the Driver, and otherwise a network dial error naming
// the last target tried.
Result<std::unique_ptr<Conn>> OdbcConnector::connect(const Context& ctx) {
  if (auto err = ctx.err()) return Wrap("conexão: %w", err);
  if (params_.needGuard && !InterpositionActive()) {
    // Without our resolver and connect in force the driver would dial
    // unchecked: refuse rather than connect unpinned.
    return executor::newError(executor::kInternal,
                              "o programa não controla as conexões do driver ODBC; conexão recusada", false);
  }
  SQLHENV env = environment();
  if (env == SQL_NULL_HENV) return Error::New("ODBC: ambiente indisponível");
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return Error::New("ODBC: conexão indisponível");
  auto timeout = params_.loginTimeout;
  if (auto rem = ctx.remaining()) {
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*rem));
  }
  // The time-out is rounded up to whole seconds, with at least one. Example: 1500 ms gives 2, and
  // 200 ms gives 1.
  auto secs = std::max<int64_t>(1, (timeout.count() + 999) / 1000);
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(secs)), 0);
  SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(secs)), 0);

  SQLRETURN rc;
  std::vector<Diag> diags;
  Error refusal;
  std::optional<TLSCertError::Reason> tls;
  std::string last;
  int sock = -1;
  {
    // The driver connects only while this scope is in force. Its findings are read before the
    // scope ends, because its state goes with it.
    DialGuardScope guard(ctx, params_.dialer, params_.confPath, params_.env);
    std::string cs = params_.connectionString;
    SQLSMALLINT outLen = 0;
    rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), static_cast<SQLSMALLINT>(cs.size()),
                          nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
    // The copied connection string, which carries the credentials, is zeroed as soon as it has
    // been used.
    std::fill(cs.begin(), cs.end(), '\0');
    if (SQL_SUCCEEDED(rc)) {
      // The duplicated socket lets OdbcConn::cancel shut down the connection later; -1 when none
      // was captured.
      sock = guard.takeSocket();
    } else {
      diags = diagnostics(SQL_HANDLE_DBC, dbc);
      refusal = guard.refusal();
      tls = guard.tlsFailure();
      last = guard.lastTarget();
    }
  }
  if (SQL_SUCCEEDED(rc)) {
    auto conn = std::make_unique<OdbcConn>(driver_, dbc, sock);
    if (auto stmts = driver_->sessionStatements(); !stmts.empty()) {
      // If the context ends while the session statements run, the connection is cancelled. The
      // subscription ends with this block.
      Subscription stop = ctx.onDone([c = conn.get()] { c->cancel(); });
      for (const auto& stmt : stmts) {
        if (auto err = conn->exec(stmt)) {
          // When a statement failed because the context ended, the context's error is the one
          // reported.
          if (auto cerr = ctx.err()) return Wrap("conexão: %w", cerr);
          return Wrap("conexão: %w", err);
        }
      }
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }
  // On failure the handle is freed here; on success OdbcConn owns it.
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);

  if (auto err = ctx.err()) return Wrap("conexão: %w", err);
  if (refusal) return Wrap("conexão: %w", refusal);
  Error derr = driver_->diagError(diags);
  if (tls) {
    std::string why;
    switch (*tls) {
      case TLSCertError::Reason::UnknownAuthority: why = "certificado assinado por autoridade desconhecida"; break;
      case TLSCertError::Reason::HostnameMismatch: why = "o certificado não vale para o nome do servidor"; break;
      default: why = "certificado do servidor não verificado"; break;
    }
    return Wrap("conexão: %w", MakeError<TLSCertError>(*tls, "TLS Handshake failed: " + why));
  }
  // Errors the Driver has already classified as server errors are returned as they are. Anything
  // else is reported as a failed TCP dial to the last target, or to the configured target text
  // when nothing was dialled.
  if (As<MSSQLError>(derr) || As<OracleError>(derr)) return Wrap("conexão: %w", derr);
  std::string addr = last.empty() ? params_.targetText : last;
  return Wrap("conexão: %w", MakeError<executor::NetOpError>("dial", "tcp", addr, derr));
}

}  // namespace durev::sql::odbc
