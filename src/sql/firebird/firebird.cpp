/*
 * Implements the Firebird engine: it turns a connect target into attach parameters, attaches on a
 * worker thread after a probing TCP dial, and wraps the attachment in a connection that runs
 * statements in one transaction at a time. FbEngine::open validates the target once through
 * BuildAttachParams and hands an FbConnector the engine's shared worker group. FbConn::begin must
 * come before exec or query. query prepares the statement, binds values through bindParams (which
 * may write blobs with putBlob), then opens a cursor or executes. The FbRows it returns decodes
 * each fetched message buffer. A status vector whose codes show a lost link marks the connection
 * broken, and usable() then keeps it out of the pool.
 */
#include "sql/firebird/firebird.h"

#include <ibase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "base/task_group.h"
#include "executor/dialer.h"
#include "executor/errors.h"
#include "sql/firebird/fb_internal.h"

namespace durev::sql::firebird {

using namespace Firebird;  // NOLINT(google-build-using-namespace): the client's interface names

// ---------------------------------------------------------------------------
// Errors

std::vector<int64_t> statusCodes(const intptr_t* v) {
  // The vector is a run of tag and value pairs up to isc_arg_end; only isc_arg_gds values are
  // kept. For example {isc_arg_gds, A, isc_arg_string, ptr, isc_arg_gds, B, isc_arg_end} gives {A,
  // B}. A null vector gives an empty list.
  std::vector<int64_t> codes;
  if (!v) return codes;
  while (*v != isc_arg_end) {
    intptr_t arg = *v++;
    switch (arg) {
      case isc_arg_gds: codes.push_back(static_cast<int64_t>(*v++)); break;
      case isc_arg_cstring:
        v += 2;  // length, pointer
        break;
      default:
        ++v;  // one value: a string, a number, an OS code or an SQL state
        break;
    }
  }
  return codes;
}

Error Status::error() const {
  // getErrors and formatStatus are not const, hence the cast; w_ wraps st_, so both read the same
  // failure.
  auto* self = const_cast<Status*>(this);
  std::vector<int64_t> codes = statusCodes(self->w_.getErrors());
  char buf[2048];
  unsigned n = master()->getUtilInterface()->formatStatus(buf, sizeof buf, self->st_);
  // The returned length is clamped to the buffer; trailing newlines and NULs are trimmed, and an
  // empty text falls back to a fixed message.
  std::string text(buf, std::min<size_t>(n, sizeof buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  if (text.empty()) text = "erro do Firebird";
  return MakeError<FirebirdError>(std::move(codes), std::move(text));
}

namespace {

// ---------------------------------------------------------------------------
// Connection settings

constexpr unsigned kCharsetUTF8 = 4;
constexpr unsigned kCharsetOctets = 1;
// Text and byte parameters up to this size go as VARCHAR, whose message length prefix is two
// bytes; longer ones go as BLOB.
constexpr unsigned kMaxVarying = 32765;  // longest VARCHAR in a message

// The parameter block takes these strings through c_str(), so an embedded NUL would silently cut
// them.
bool badByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c == 0) return true;
  }
  return false;
}

// Rejects blanks, control bytes and every character that could start a path, query, fragment, user
// part, bracketed address or escape in the attachment string or URL. Names with ':' never get
// here: that branch parses them as IP literals instead.
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' ||
        c == '%')
      return false;
  }
  return true;
}

// Percent-encodes every byte outside the unreserved set, in upper-case hex; path mode also keeps
// '/' and ':'. For example "a b@c" becomes "a%20b%40c".
std::string urlEscape(std::string_view s, bool path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (path && (c == '/' || c == ':'));
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The database name the server is asked for, read from the URL path the
// way Firebird connection URLs are read: a single name (an alias) and a
// Windows drive path lose the leading "/", an absolute path keeps it.
std::string databaseFromPath(const std::string& path) {
  std::string name = path;
  // Traces: "/employee" becomes "employee" (no second '/'); "/C:/db/x.fdb" keeps its slash here,
  // since a '/' follows, but loses it on the next line because a ':' is at index 2;
  // "/var/db/x.fdb" stays as it is.
  if (name.size() > 1 && name.find('/', 1) == std::string::npos) name = name.substr(1);
  if (name.size() > 2 && name.find(':', 2) != std::string::npos && name[0] == '/') name = name.substr(1);
  return name;
}

}  // namespace

Result<AttachParams> BuildAttachParams(const ConnectTarget& t) {
  // A pinned address from the allowlist decision replaces the name, so the client reaches the
  // address that was checked. Only an unpinned name needs the checks below.
  const bool pinned = !t.decision.Pinned.empty();
  std::string host = pinned ? t.decision.Pinned.front().String() : t.host;
  if (!pinned) {
    // A name goes to the client as it is: it must not change what the
    // attachment string says. An IPv6 literal is written in brackets.
    bool v6 = host.find(':') != std::string::npos;
    if (v6 ? !allowlist::parseIP(host).has_value() : !validHost(host)) return BadConnectionSettings();
  }
  std::string addr = executor::hostPort(host, t.port);
  // The port is range-checked after hostPort, but nothing built with a bad port is returned.
  if (t.port <= 0 || t.port > 65535 || t.database.empty()) return BadConnectionSettings();
  if (badByte(t.database) || badByte(t.username) || badByte(t.password) || badByte(t.appName)) {
    return BadConnectionSettings();
  }
  for (unsigned char c : t.database) {
    if (c < ' ' || c == 0x7f) return BadConnectionSettings();
  }
  // The parameter block carries each string with a one-byte length.
  if (t.username.empty() || t.username.size() > 255 || t.password.size() > 255) return BadConnectionSettings();

  std::string path = HasPrefix(t.database, "/") ? t.database : "/" + t.database;
  // Even with "disable", wire encryption is only relaxed to Enabled (offered), never switched off.
  const bool relaxed = t.rule.Encrypt == "disable";
  const std::string plugins = t.rule.LegacyAuth ? "Srp256,Srp,Legacy_Auth" : "Srp256,Srp";

  AttachParams p;
  // The same settings in URL form, with user, password and path escaped so none of them can add
  // fields.
  p.url = "firebird://" + urlEscape(t.username, false) + ":" + urlEscape(t.password, false) + "@" + addr +
          urlEscape(path, true) + "?auth_plugin_list=" + urlEscape(plugins, false) +
          "&charset=UTF8&wire_crypt=" + (relaxed ? "enabled" : "required");
  // This string is the one runAttach passes to attachDatabase.
  p.attach = "inet://" + addr + "/" + databaseFromPath(path);
  p.user = t.username;
  p.password = t.password;
  p.charset = "UTF8";
  // Sent per attachment through isc_dpb_config; Providers = Remote limits the client to network
  // access.
  p.config = std::string("WireCrypt = ") + (relaxed ? "Enabled" : "Required") + "\nAuthClient = " + plugins +
             "\nProviders = Remote\n";
  p.processName = t.appName.substr(0, 255);
  return p;
}

namespace {

// ---------------------------------------------------------------------------
// Results

class FbConn;

// Owns the prepared statement, its result set and output metadata until close. buf_ is the one
// output message, refilled by each fetch, and st_ serves every client call this object makes.
class FbRows final : public Rows {
 public:
  FbRows(FbConn* conn, IStatement* stmt, IResultSet* rs, IMessageMetadata* meta, std::vector<ColumnDesc> cols,
         std::vector<FieldInfo> fields, std::string buffer, bool single)
      : conn_(conn),
        stmt_(stmt),
        rs_(rs),
        meta_(meta),
        cols_(std::move(cols)),
        fields_(std::move(fields)),
        buf_(std::move(buffer)),
        single_(single) {}
  // The destructor drops close's error.
  ~FbRows() override { (void)close(); }

  Result<std::vector<ColumnDesc>> columns() override { return cols_; }
  Result<bool> next(std::vector<NativeValue>& out) override;
  Error close() override;

 private:
  Error readBlob(const ISC_QUAD& id, NativeValue& out, bool text);

  FbConn* conn_;
  IStatement* stmt_;
  IResultSet* rs_;  // null for a single-row result of EXECUTE PROCEDURE
  IMessageMetadata* meta_;
  std::vector<ColumnDesc> cols_;
  std::vector<FieldInfo> fields_;
  std::string buf_;
  bool single_;  // the one row is in buf_ already
  bool done_ = false;
  Status st_;
};

// ---------------------------------------------------------------------------
// Connections

class FbConn final : public Conn {
 public:
  // Takes over the attachment; the destructor ends it.
  explicit FbConn(IAttachment* att) : att_(att) {}

  // Order matters: abort any cancelled call, roll back an open transaction, then detach. A failed
  // rollback or detach leaves the interface unfreed, so release drops it without another server
  // call.
  ~FbConn() override {
    Status st;
    if (cancels_.load() > 0) {
      // The server may not answer any more: drop the socket first so
      // nothing below waits for it. The server rolls back on its side.
      att_->cancelOperation(&st, fb_cancel_abort);
      st.clear();
    }
    if (tra_) {
      tra_->rollback(&st);
      if (st.failed()) tra_->release();
      tra_ = nullptr;
      st.clear();
    }
    att_->detach(&st);
    if (st.failed()) att_->release();
  }

  // Only one transaction at a time. Read-only asks for isc_tpb_read alone. Read-write asks for
  // read committed with record versions, so reads see the latest committed version rather than
  // waiting on writers.
  Error begin(bool readOnly) override {
    if (tra_) return Error::New("transação já aberta");
    Status st;
    IXpbBuilder* tpb = master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0);
    if (st.failed()) return st.error();
    if (readOnly) {
      tpb->insertTag(&st, isc_tpb_read);
    } else {
      tpb->insertTag(&st, isc_tpb_write);
      tpb->insertTag(&st, isc_tpb_read_committed);
      tpb->insertTag(&st, isc_tpb_rec_version);
    }
    ITransaction* tra = nullptr;
    // A failed insertTag skips the start, but the builder is still disposed below.
    if (!st.failed()) tra = att_->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
    tpb->dispose();
    if (st.failed()) {
      noteFailure(st);
      return st.error();
    }
    tra_ = tra;
    return {};
  }

  // Runs a statement with no input or output message in the current transaction, in dialect 3.
  Error exec(std::string_view sql) override {
    if (!tra_) return Error::New("sem transação");
    Status st;
    att_->execute(&st, tra_, static_cast<unsigned>(sql.size()), sql.data(), SQL_DIALECT_V6, nullptr, nullptr, nullptr,
                  nullptr);
    if (st.failed()) {
      noteFailure(st);
      return st.error();
    }
    return {};
  }

  Result<std::unique_ptr<Rows>> query(std::string_view sql, const std::vector<ParamValue>& params) override;

  Error rollback() override {
    // With no transaction there is nothing to do.
    if (!tra_) return {};
    Status st;
    tra_->rollback(&st);
    // A rollback that fails leaves the state unknown: the transaction is released and the
    // connection marked broken so it is not reused.
    if (st.failed()) {
      tra_->release();
      tra_ = nullptr;
      broken_ = true;
      return st.error();
    }
    tra_ = nullptr;
    return {};
  }

  // May come from another thread, hence the atomic count. The first call raises (the current call
  // fails, the link stays), and later calls abort the link. Any count above zero already makes
  // usable() false.
  void cancel() override {
    int n = ++cancels_;
    Status st;
    att_->cancelOperation(&st, n == 1 ? fb_cancel_raise : fb_cancel_abort);
  }

  bool usable() const override { return !broken_ && cancels_.load() == 0; }

  IAttachment* att() { return att_; }
  ITransaction* tra() { return tra_; }

  // A lost connection is not kept in the pool.
  void noteFailure(Status& st) {
    // Every code in the vector is checked, not just the first.
    for (int64_t c : statusCodes(st.get()->getErrors())) {
      if (c == isc_network_error || c == isc_net_read_err || c == isc_net_write_err || c == isc_lost_db_connection ||
          c == isc_att_shutdown || c == isc_shutdown) {
        broken_ = true;
      }
    }
  }

 private:
  Result<IMessageMetadata*> bindParams(Status& st, IStatement* stmt, const std::vector<ParamValue>& params,
                                       std::string& buffer);
  Error putBlob(Status& st, std::string_view data, bool text, ISC_QUAD& id);

  IAttachment* att_;
  ITransaction* tra_ = nullptr;
  std::atomic<int> cancels_{0};
  bool broken_ = false;
};

// Creates a blob in the current transaction, writes data in segments and fills id for the message.
// With text false the parameter block stays empty and the blob takes the default settings.
Error FbConn::putBlob(Status& st, std::string_view data, bool text, ISC_QUAD& id) {
  std::string bpb;
  if (text) {
    // A text blob in UTF-8, like every other text of the connection.
    bpb = {static_cast<char>(isc_bpb_version1),
           static_cast<char>(isc_bpb_target_type),
           1,
           1,
           static_cast<char>(isc_bpb_target_interp),
           1,
           static_cast<char>(kCharsetUTF8)};
  }
  IBlob* blob = att_->createBlob(&st, tra_, &id, static_cast<unsigned>(bpb.size()),
                                 reinterpret_cast<const unsigned char*>(bpb.data()));
  if (st.failed()) return st.error();
  size_t off = 0;
  while (off < data.size()) {
    // Segments are at most 32768 bytes: a 70000-byte value goes as 32768, 32768 and 4464.
    unsigned n = static_cast<unsigned>(std::min<size_t>(data.size() - off, 32768));
    blob->putSegment(&st, n, data.data() + off);
    if (st.failed()) {
      // The error is taken before clear(), which would wipe it; cancel then discards the partial
      // blob.
      Error e = st.error();
      st.clear();
      blob->cancel(&st);
      if (st.failed()) blob->release();
      return e;
    }
    off += n;
  }
  blob->close(&st);
  if (st.failed()) {
    Error e = st.error();
    blob->release();
    return e;
  }
  return {};
}

// Builds its own input message from each value's kind rather than the declared types, leaving
// conversion to the server. Returns metadata the caller must release and fills buffer with the
// message.
Result<IMessageMetadata*> FbConn::bindParams(Status& st, IStatement* stmt, const std::vector<ParamValue>& params,
                                             std::string& buffer) {
  IMessageMetadata* declared = stmt->getInputMetadata(&st);
  if (st.failed()) return st.error();
  unsigned declaredCount = declared->getCount(&st);
  // With no values the declared metadata still goes back (the caller releases it) but is never
  // sent, since query passes null then.
  if (params.empty()) {
    // Placeholders without values are the server's to refuse.
    return declared;
  }
  if (declaredCount != params.size()) {
    declared->release();
    return Error::New("a consulta tem " + std::to_string(declaredCount) + " marcadores e " +
                      std::to_string(params.size()) + " parâmetros");
  }
  IMetadataBuilder* b = master()->getMetadataBuilder(&st, static_cast<unsigned>(params.size()));
  if (st.failed()) {
    declared->release();
    return st.error();
  }
  std::vector<std::string> bigBlobs(params.size());
  for (unsigned i = 0; i < params.size(); ++i) {
    const ParamValue& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      // Typed like the placeholder: the server needs no conversion.
      b->setType(&st, i, declared->getType(&st, i) | 1);
      b->setSubType(&st, i, declared->getSubType(&st, i));
      b->setLength(&st, i, declared->getLength(&st, i));
      b->setScale(&st, i, declared->getScale(&st, i));
      b->setCharSet(&st, i, declared->getCharSet(&st, i));
    } else if (std::holds_alternative<int64_t>(v)) {
      b->setType(&st, i, SQL_INT64 | 1);
      b->setLength(&st, i, 8);
      b->setScale(&st, i, 0);
    } else if (std::holds_alternative<double>(v)) {
      b->setType(&st, i, SQL_DOUBLE | 1);
      b->setLength(&st, i, 8);
    } else if (std::holds_alternative<bool>(v)) {
      b->setType(&st, i, SQL_BOOLEAN | 1);
      b->setLength(&st, i, 1);
    } else if (auto* t = std::get_if<Text>(&v); t || std::holds_alternative<Bytes>(v)) {
      const std::string& data = t ? t->value : std::get<Bytes>(v).value;
      if (data.size() <= kMaxVarying) {
        b->setType(&st, i, SQL_VARYING | 1);
        // A zero declared length is not used: an empty string still gets length 1, and its real
        // length 0 goes in the prefix.
        b->setLength(&st, i, static_cast<unsigned>(std::max<size_t>(data.size(), 1)));
        b->setCharSet(&st, i, t ? kCharsetUTF8 : kCharsetOctets);
      } else {
        b->setType(&st, i, SQL_BLOB | 1);
        // Sub-type 1 is text and 0 is binary; such a value is written as a blob before the
        // statement runs.
        b->setSubType(&st, i, t ? 1 : 0);
        b->setLength(&st, i, sizeof(ISC_QUAD));
        if (t) b->setCharSet(&st, i, kCharsetUTF8);
      }
    } else if (std::holds_alternative<Date>(v)) {
      b->setType(&st, i, SQL_TYPE_DATE | 1);
      b->setLength(&st, i, 4);
    } else {  // DateTime, DateTimeOffset
      b->setType(&st, i, SQL_TIMESTAMP | 1);
      b->setLength(&st, i, 8);
    }
  }
  declared->release();
  IMessageMetadata* meta = nullptr;
  // Errors from the setter calls accumulate in st, so the metadata is built only when all of them
  // succeeded.
  if (!st.failed()) meta = b->getMetadata(&st);
  b->release();
  if (st.failed()) return st.error();

  // The zero-filled buffer means every null indicator and unused byte starts at 0.
  buffer.assign(meta->getMessageLength(&st), '\0');
  auto* base = reinterpret_cast<unsigned char*>(buffer.data());
  for (unsigned i = 0; i < params.size() && !st.failed(); ++i) {
    unsigned char* p = base + meta->getOffset(&st, i);
    auto* isNull = reinterpret_cast<int16_t*>(base + meta->getNullOffset(&st, i));
    *isNull = 0;
    const ParamValue& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      *isNull = -1;
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      std::memcpy(p, n, 8);
    } else if (auto* d = std::get_if<double>(&v)) {
      std::memcpy(p, d, 8);
    } else if (auto* bo = std::get_if<bool>(&v)) {
      p[0] = *bo ? 1 : 0;
    } else if (auto* t = std::get_if<Text>(&v); t || std::holds_alternative<Bytes>(v)) {
      const std::string& data = t ? t->value : std::get<Bytes>(v).value;
      if (data.size() <= kMaxVarying) {
        auto len = static_cast<uint16_t>(data.size());
        std::memcpy(p, &len, 2);
        // A VARCHAR in the message is length-prefixed, never NUL-terminated.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(p + 2, data.data(), data.size());
      } else {
        ISC_QUAD id{};
        // The blob lives in the current transaction; its id is what the message carries.
        if (auto err = putBlob(st, data, t != nullptr, id)) {
          meta->release();
          return err;
        }
        std::memcpy(p, &id, sizeof id);
      }
    } else if (auto* dt = std::get_if<Date>(&v)) {
      int32_t days = iscFromDate(*dt);
      std::memcpy(p, &days, 4);
    } else {
      // Without a zone type the wall clock is sent as it reads in its own zone.
      Date date;
      int32_t h, m, s, ns;
      if (auto* x = std::get_if<DateTime>(&v)) {
        date = x->date, h = x->hour, m = x->minute, s = x->second, ns = x->nanosecond;
      } else {
        const auto& o = std::get<DateTimeOffset>(v);
        date = o.date, h = o.hour, m = o.minute, s = o.second, ns = o.nanosecond;
      }
      int32_t days = iscFromDate(date);
      uint32_t tm = iscFromTime(h, m, s, ns);
      std::memcpy(p, &days, 4);
      std::memcpy(p + 4, &tm, 4);
    }
  }
  if (st.failed()) {
    meta->release();
    return st.error();
  }
  return meta;
}

// Prepares in the current transaction, binds values, describes the output columns, then opens a
// cursor or executes. fail frees the statement on every later error path.
Result<std::unique_ptr<Rows>> FbConn::query(std::string_view sql, const std::vector<ParamValue>& params) {
  if (!tra_) return Error::New("sem transação");
  Status st;
  IStatement* stmt = att_->prepare(&st, tra_, static_cast<unsigned>(sql.size()), sql.data(), SQL_DIALECT_V6,
                                   IStatement::PREPARE_PREFETCH_METADATA);
  if (st.failed()) {
    noteFailure(st);
    return st.error();
  }
  // A free that fails leaves the statement unfreed, so release drops it.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Rows>> {
    Status s2;
    stmt->free(&s2);
    if (s2.failed()) stmt->release();
    return e;
  };

  std::string inBuf;
  auto in = bindParams(st, stmt, params, inBuf);
  if (!in) return fail(in.error());
  IMessageMetadata* inMeta = *in;
  const bool haveIn = !params.empty();

  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  if (st.failed()) {
    inMeta->release();
    return fail(st.error());
  }
  unsigned n = meta->getCount(&st);
  std::vector<ColumnDesc> cols(n);
  std::vector<FieldInfo> fields(n);
  for (unsigned i = 0; i < n && !st.failed(); ++i) {
    FieldInfo& f = fields[i];
    // The nullable bit is stripped so the type compares equal to the plain codes.
    f.type = meta->getType(&st, i) & ~1u;
    f.subType = meta->getSubType(&st, i);
    f.length = meta->getLength(&st, i);
    f.scale = meta->getScale(&st, i);
    f.charSet = meta->getCharSet(&st, i);
    f.offset = meta->getOffset(&st, i);
    f.nullOffset = meta->getNullOffset(&st, i);
    ColumnDesc& c = cols[i];
    const char* alias = meta->getAlias(&st, i);
    c.name = alias ? alias : "";
    c.typeName = typeName(f.type);
    c.nullable = meta->isNullable(&st, i) != 0;
    c.length = f.length;
    // Precision follows storage width: SMALLINT 4, INTEGER 9, BIGINT 18, and 32752 (the INT128
    // code fb_types.cpp names kInt128) 38.
    switch (f.type) {
      case SQL_SHORT: c.precision = 4, c.scale = f.scale; break;
      case SQL_LONG: c.precision = 9, c.scale = f.scale; break;
      case SQL_INT64: c.precision = 18, c.scale = f.scale; break;
      case 32752: c.precision = 38, c.scale = f.scale; break;
      default: break;
    }
  }
  // The buffer is sized only while no call has failed.
  std::string outBuf(st.failed() ? 0 : meta->getMessageLength(&st), '\0');
  if (st.failed()) {
    inMeta->release();
    meta->release();
    return fail(st.error());
  }
  unsigned type = stmt->getType(&st);
  IResultSet* rs = nullptr;
  bool single = false;
  // SELECT and SELECT FOR UPDATE stream through a cursor that FbRows fetches into outBuf.
  if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
    rs = stmt->openCursor(&st, tra_, haveIn ? inMeta : nullptr, haveIn ? inBuf.data() : nullptr, meta, 0);
  } else {
    // EXECUTE PROCEDURE and the like: at most one row, returned at once.
    stmt->execute(&st, tra_, haveIn ? inMeta : nullptr, haveIn ? inBuf.data() : nullptr, n ? meta : nullptr,
                  n ? outBuf.data() : nullptr);
    // With no output columns nothing is returned, so next reports no rows at once.
    single = n > 0;
  }
  // The input message has been consumed by the open or execute, so its metadata goes now.
  inMeta->release();
  if (st.failed()) {
    noteFailure(st);
    meta->release();
    return fail(st.error());
  }
  // FbRows takes ownership of stmt, rs and meta.
  return std::unique_ptr<Rows>(
      new FbRows(this, stmt, rs, meta, std::move(cols), std::move(fields), std::move(outBuf), single));
}

Result<bool> FbRows::next(std::vector<NativeValue>& out) {
  if (done_) return false;
  // The single row filled by execute is returned once, with no fetch.
  if (single_) {
    single_ = false;
    done_ = true;
  } else {
    if (!rs_) {
      done_ = true;
      return false;
    }
    int r = rs_->fetchNext(&st_, buf_.data());
    if (r == IStatus::RESULT_NO_DATA) {
      done_ = true;
      return false;
    }
    if (r != IStatus::RESULT_OK || st_.failed()) {
      conn_->noteFailure(st_);
      Error e = st_.error();
      // Cleared so st_ can serve the next call on this object.
      st_.clear();
      return e;
    }
  }
  // out is reused across rows, so decodeText can reuse the previous Text buffer of a cell.
  out.resize(fields_.size());
  const auto* base = reinterpret_cast<const unsigned char*>(buf_.data());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldInfo& f = fields_[i];
    int16_t isNull;
    // A nonzero indicator means null, whatever the data bytes hold.
    std::memcpy(&isNull, base + f.nullOffset, 2);
    if (isNull) {
      out[i] = Null{};
      continue;
    }
    const unsigned char* p = base + f.offset;
    switch (f.type) {
      case SQL_TEXT: decodeText(f, p, f.length, out[i]); break;
      case SQL_VARYING: {
        uint16_t len;
        std::memcpy(&len, p, 2);
        // The length prefix is clamped to the declared size, so a larger prefix cannot read past
        // the field.
        decodeText(f, p + 2, std::min<size_t>(len, f.length), out[i]);
        break;
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof id);
        // Blobs are read here, in the connection's open transaction, so each row's blobs must be
        // read before it ends.
        if (auto err = readBlob(id, out[i], f.subType == 1)) return err;
        break;
      }
      case SQL_ARRAY:
        // Array slices need their own descriptor; the cell says what it is.
        out[i] = Other{"ARRAY"};
        break;
      default: out[i] = decodeFixed(f, p); break;
    }
  }
  return true;
}

// Reads a blob into out as Text when the column's sub-type is 1, else as Bytes.
Error FbRows::readBlob(const ISC_QUAD& id, NativeValue& out, bool text) {
  ISC_QUAD bid = id;
  IBlob* blob = conn_->att()->openBlob(&st_, conn_->tra(), &bid, 0, nullptr);
  if (st_.failed()) {
    conn_->noteFailure(st_);
    Error e = st_.error();
    st_.clear();
    return e;
  }
  std::string data;
  char seg[32768];
  for (;;) {
    unsigned got = 0;
    int r = blob->getSegment(&st_, sizeof seg, seg, &got);
    // RESULT_SEGMENT is a part of a longer segment and still carries data.
    if (r == IStatus::RESULT_OK || r == IStatus::RESULT_SEGMENT) {
      size_t room = kBlobCap - data.size();
      data.append(seg, std::min<size_t>(got, room));
      // Stops at kBlobCap (10485762 bytes): an 11 MB blob gives its first 10485762 bytes, and no
      // more segments are read.
      if (data.size() >= kBlobCap) break;
      continue;
    }
    if (r == IStatus::RESULT_NO_DATA) break;
    conn_->noteFailure(st_);
    Error e = st_.error();
    st_.clear();
    blob->close(&st_);
    if (st_.failed()) blob->release();
    st_.clear();
    return e;
  }
  // After a full read a failed close only drops the handle; the value is still returned.
  blob->close(&st_);
  if (st_.failed()) {
    blob->release();
    st_.clear();
  }
  if (text) {
    out = Text{std::move(data)};
  } else {
    out = Bytes{std::move(data)};
  }
  return {};
}

// Safe to call twice: stmt_ is null after the first call. Returns the first error and still frees
// everything else.
Error FbRows::close() {
  if (!stmt_) return {};
  Error err;
  if (rs_) {
    rs_->close(&st_);
    if (st_.failed()) {
      err = st_.error();
      rs_->release();
      st_.clear();
    }
    rs_ = nullptr;
  }
  meta_->release();
  meta_ = nullptr;
  stmt_->free(&st_);
  if (st_.failed()) {
    if (!err) err = st_.error();
    stmt_->release();
    st_.clear();
  }
  stmt_ = nullptr;
  return err;
}

// ---------------------------------------------------------------------------
// Connecting

// One attach on a worker thread. The caller may stop waiting (cancel,
// time-out); the worker then releases whatever it got.
struct AttachJob {
  // mu guards every field below; connect and the worker share the job through a shared_ptr, so it
  // outlives whichever side leaves first.
  std::mutex mu;
  std::condition_variable cv;
  // done is set by the worker on publishing; abandoned is set by connect when it stops waiting.
  bool done = false;
  bool abandoned = false;
  IAttachment* att = nullptr;
  Error err;
};

// Builds the parameter block, attaches, then under the lock either publishes the result or, if
// connect left, detaches what it got.
void runAttach(const std::shared_ptr<AttachJob>& job, const AttachParams& p, int timeoutSeconds) {
  Status st;
  IAttachment* att = nullptr;
  Error err;
  IXpbBuilder* dpb = master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  if (!st.failed()) {
    dpb->insertString(&st, isc_dpb_user_name, p.user.c_str());
    dpb->insertString(&st, isc_dpb_password, p.password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, p.charset.c_str());
    dpb->insertString(&st, isc_dpb_config, p.config.c_str());
    if (!p.processName.empty()) dpb->insertString(&st, isc_dpb_process_name, p.processName.c_str());
    // The client's own time-out, in whole seconds.
    dpb->insertInt(&st, isc_dpb_connect_timeout, timeoutSeconds);
    if (st.failed()) {
      // A block that cannot be built is reported as bad settings rather than as a client failure.
      err = BadConnectionSettings();
    } else {
      IProvider* dispatcher = master()->getDispatcher();  // a counted reference
      att = dispatcher->attachDatabase(&st, p.attach.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
      dispatcher->release();
      if (st.failed()) {
        err = st.error();
        att = nullptr;
      }
    }
    dpb->dispose();
  } else {
    err = st.error();
  }
  std::unique_lock lk(job->mu);
  if (job->abandoned) {
    lk.unlock();
    if (att) {
      Status s2;
      att->detach(&s2);
      if (s2.failed()) att->release();
    }
    return;
  }
  job->att = att;
  job->err = err;
  job->done = true;
  job->cv.notify_all();
}

// One worker group per engine, shared by all its connectors.
struct EngineState {
  TaskGroup workers;
};

class FbConnector final : public Connector {
 public:
  FbConnector(std::shared_ptr<EngineState> engine, ConnectTarget target, AttachParams params)
      : engine_(std::move(engine)), target_(std::move(target)), params_(std::move(params)) {}

  // Fails at once when the client library is absent, probes the address with a cancellable dial,
  // then waits for the worker's attach until it finishes or cctx ends.
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    using namespace std::chrono;
    if (master() == nullptr) return clientMissing();
    const auto start = steady_clock::now();
    const auto deadline = start + target_.connectTimeout;
    // The deadline counts from now; release cancels cctx on every return.
    auto [cctx, cancel] = WithDeadline(ctx, deadline);
    CancelOnExit release{cancel};
    const std::string host = target_.decision.Pinned.empty() ? target_.host : target_.decision.Pinned.front().String();
    const std::string addr = executor::hostPort(host, target_.port);

    // The client library's own TCP connect cannot be interrupted and waits
    // minutes for an address that does not answer: reach the address first
    // with a connect that the context and the time-out end.
    executor::DialerSettings dialer;
    dialer.connectTimeout = duration_cast<milliseconds>(target_.connectTimeout);
    dialer.keepAlive = milliseconds(0);
    auto sock = executor::pinnedDial(ctx, dialer, "tcp", addr, {});
    if (!sock) return failed(ctx, sock.error(), addr);
    { executor::Socket probe = std::move(*sock); }  // closed here: the client opens its own connection

    // Rounded up to whole seconds with a floor of 1: 2.3 s left gives 3299 ms, so 3 s; 0.2 s gives
    // 1 s; a deadline already past also gives 1 s.
    auto left = duration_cast<seconds>(deadline - steady_clock::now() + milliseconds(999));
    int timeoutSeconds = static_cast<int>(std::max<int64_t>(left.count(), 1));
    auto job = std::make_shared<AttachJob>();
    // The worker gets its own copy of the parameters, so it does not depend on this connector's
    // lifetime.
    AttachParams p = params_;
    if (auto err =
            engine_->workers.start([job, p, timeoutSeconds](const Context&) { runAttach(job, p, timeoutSeconds); })) {
      return Wrap("não conectou: %w", err);
    }
    // Notifying under the lock keeps the wake-up from landing between the loop's check and its
    // wait.
    Subscription sub = cctx.onDone([job] {
      std::lock_guard lk(job->mu);
      job->cv.notify_all();
    });
    std::unique_lock lk(job->mu);
    while (!job->done && !cctx.done()) job->cv.wait(lk);
    if (!job->done) {
      // Cancelled or out of time: the worker finishes on its own and
      // releases the attachment it may still get.
      job->abandoned = true;
      lk.unlock();
      return failed(ctx, MakeError<executor::NetOpError>("dial", "tcp", addr, Error::New("conexão sem resposta")),
                    addr);
    }
    IAttachment* att = job->att;
    Error err = job->err;
    lk.unlock();
    // The worker's attach error is returned as is, without the time-out mapping in failed.
    if (err) return err;
    return std::unique_ptr<Conn>(new FbConn(att));
  }

 private:
  // A failure once the caller's context ended reads as that end; the
  // connect's own time-out reads as a connection failure, never as the
  // request's time-out.
  static Error failed(const Context& ctx, Error err, const std::string& addr) {
    // When the caller's context ended, its error wins. Otherwise a deadline or cancel from the
    // connect's own clock becomes a dial time-out, so a slow server never looks like the request's
    // time-out.
    if (ctx.done()) return WrapAs(err.text(), ctx.err());
    if (executor::isIn(err, ErrDeadlineExceeded) || executor::isIn(err, ErrCanceled)) {
      return MakeError<executor::NetOpError>("dial", "tcp", addr, Error::New("tempo de conexão esgotado"));
    }
    return err;
  }

  std::shared_ptr<EngineState> engine_;
  ConnectTarget target_;
  AttachParams params_;
};

class FbEngine final : public Engine {
 public:
  FbEngine() : state_(std::make_shared<EngineState>()) {}

  // Settings are checked once here; every connect from the returned connector reuses the same
  // parameters.
  Result<std::shared_ptr<Connector>> open(const ConnectTarget& target) override {
    auto p = BuildAttachParams(target);
    if (!p) return p.error();
    return std::shared_ptr<Connector>(std::make_shared<FbConnector>(state_, target, std::move(*p)));
  }

 private:
  std::shared_ptr<EngineState> state_;
};

}  // namespace

std::shared_ptr<Engine> NewEngine() { return std::make_shared<FbEngine>(); }

}  // namespace durev::sql::firebird
