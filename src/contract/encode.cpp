/*
 * Serializes each contract message into compact JSON by appending to a caller-owned string,
 * without building an intermediate tree. Most AppendJSON overloads open an Obj, which writes "{"
 * when constructed and "}" when destroyed, so the object closes when the function returns. Members
 * appear in call order, and the Omit helpers skip empty strings and zero integers. A nested value
 * is written by passing o.key(...), the output positioned just after the key and colon, to another
 * appender, which must write exactly one value. Raw fields already hold JSON text and are copied
 * as they are. reserveFor pre-sizes the buffer for the larger messages.
 */
#include <charconv>

#include "base/json_writer.h"
#include "contract/contract.h"

namespace durev::contract {
namespace {

// Writes one object's members straight into the output. Keys are fixed
// ASCII names, so they are copied without escaping.
class Obj {
 public:
  // The opening brace is written here and the closing one by the destructor, so nothing may be
  // appended after this object's members until the Obj is destroyed. Copying is deleted so that
  // exactly one instance closes the object.
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // n_ counts the members written so far, so only the first one gets no leading comma. The
  // returned string must receive exactly one JSON value next. Keys are not escaped, so k must not
  // contain a quote or a backslash.
  std::string& key(std::string_view k) {
    if (n_++) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  void str(std::string_view k, std::string_view v) { JsonWriter::appendString(key(k), v); }
  // An empty v writes no member at all, so an empty string and a missing key come out the same.
  void strOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  void i64(std::string_view k, int64_t v) { appendInt(key(k), v); }
  // Zero counts as absent, so a real 0 is never written by this helper.
  void i64Omit(std::string_view k, int64_t v) {
    if (v != 0) i64(k, v);
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }

  // 24 bytes hold any int64: the longest, INT64_MIN, is 20 characters including the sign. to_chars
  // therefore always fits, and r.ptr marks the end of the digits.
  static void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

 private:
  std::string& out_;
  size_t n_ = 0;
};

// raw is JSON text produced elsewhere. An empty text means no value and is written as the literal
// null, so the output stays valid JSON.
void appendRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
  } else {
    out += raw;
  }
}

// Both keys and values are escaped as JSON strings, in the map's iteration order. An empty map
// gives {}.
void appendStringMap(std::string& out, const StringMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    JsonWriter::appendString(out, k);
    out += ':';
    JsonWriter::appendString(out, v);
  }
  out += '}';
}

// Keys are escaped, but values are copied as raw JSON, with empty values becoming null.
void appendRawMap(std::string& out, const RawMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    JsonWriter::appendString(out, k);
    out += ':';
    appendRaw(out, v);
  }
  out += '}';
}

void appendStrings(std::string& out, const std::vector<std::string>& l) {
  out += '[';
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ',';
    JsonWriter::appendString(out, l[i]);
  }
  out += ']';
}

void appendInts(std::string& out, const std::vector<int64_t>& l) {
  out += '[';
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ',';
    Obj::appendInt(out, l[i]);
  }
  out += ']';
}

// Each element goes through the AppendJSON overload for T, so a vector of records becomes an array
// of objects.
template <class T>
void appendList(std::string& out, const std::vector<T>& l) {
  out += '[';
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ',';
    AppendJSON(out, l[i]);
  }
  out += ']';
}

// Room for a small record with its texts, so most frames need one allocation.
void reserveFor(std::string& out, size_t texts) { out.reserve(out.size() + 128 + texts + texts / 8); }

}  // namespace

void AppendJSON(std::string& out, const Envelope& v) {
  Obj o(out);
  o.str("type", v.type);
  o.strOmit("id", v.id);
}

void AppendJSON(std::string& out, const Challenge& v) {
  Obj o(out);
  o.str("type", v.type);
  o.str("nonce", v.nonce);
  o.strOmit("serverTime", v.serverTime);
}

void AppendJSON(std::string& out, const Reach& v) {
  Obj o(out);
  o.str("kind", v.kind);
  o.strOmit("engine", v.engine);
  o.str("host", v.host);
  o.i64("port", v.port);
  o.strOmit("database", v.database);
  o.strOmit("scheme", v.scheme);
  o.strOmit("pathPrefix", v.pathPrefix);
  // The methods array is written only when there is at least one method.
  if (!v.methods.empty()) appendStrings(o.key("methods"), v.methods);
}

void AppendJSON(std::string& out, const Hello& v) {
  // Each reach entry is estimated at 96 bytes. For example, 100 bytes of id, signature and
  // hostname plus two reach entries gives texts = 292, and the reservation is 128 + 292 + 36 = 456
  // bytes past the current size.
  reserveFor(out, v.agentId.size() + v.signature.size() + v.hostname.size() + v.reach.size() * 96);
  Obj o(out);
  o.str("type", v.type);
  o.str("agentId", v.agentId);
  o.str("signature", v.signature);
  o.str("agentVersion", v.agentVersion);
  o.str("os", v.os);
  o.str("arch", v.arch);
  o.str("hostname", v.hostname);
  // reach is always written, as [] when empty, unlike the heartbeat, which omits it.
  appendList(o.key("reach"), v.reach);
}

void AppendJSON(std::string& out, const Welcome& v) {
  Obj o(out);
  o.str("type", v.type);
  o.i64("contract", v.contract);
  o.str("agentId", v.agentId);
  o.str("name", v.name);
  o.i64("heartbeatSeconds", v.heartbeatSeconds);
  o.i64("maxInFlight", v.maxInFlight);
  o.i64("maxFrameBytes", v.maxFrameBytes);
}

void AppendJSON(std::string& out, const Heartbeat& v) {
  reserveFor(out, v.reach.size() * 96);
  Obj o(out);
  o.str("type", v.type);
  o.str("agentVersion", v.agentVersion);
  o.str("sentAt", v.sentAt);
  o.i64("inFlight", v.inFlight);
  if (!v.reach.empty()) appendList(o.key("reach"), v.reach);
}

void AppendJSON(std::string& out, const BulkPage& v) {
  Obj o(out);
  o.str("path", v.path);
  o.i64("offset", v.offset);
  o.i64("limit", v.limit);
}

void AppendJSON(std::string& out, const HTTPCall& v) {
  Obj o(out);
  o.str("method", v.method);
  o.str("url", v.url);
  if (!v.headers.empty()) appendStringMap(o.key("headers"), v.headers);
  o.strOmit("body", v.body);
  o.strOmit("bodyEncoding", v.bodyEncoding);
  o.i64Omit("maxResponseBytes", v.maxResponseBytes);
  // The nested bulk object is written only when the optional page is set.
  if (v.bulk) AppendJSON(o.key("bulk"), *v.bulk);
}

void AppendJSON(std::string& out, const SQLQuery& v) {
  Obj o(out);
  o.str("engine", v.engine);
  o.str("host", v.host);
  o.i64("port", v.port);
  o.str("database", v.database);
  o.str("username", v.username);
  o.str("password", v.password);
  o.str("query", v.query);
  // Each parameter is raw JSON text copied as it is; an empty parameter becomes null. The whole
  // array is skipped when there are no parameters.
  if (!v.params.empty()) {
    std::string& s = o.key("params");
    s += '[';
    for (size_t i = 0; i < v.params.size(); i++) {
      if (i) s += ',';
      appendRaw(s, v.params[i]);
    }
    s += ']';
  }
  o.i64("maxRows", v.maxRows);
  o.i64("maxBytes", v.maxBytes);
  o.i64("timeoutMs", v.timeoutMs);
}

void AppendJSON(std::string& out, const Request& v) {
  // Only the URL, body and query count toward the reservation, and each counts only when its part
  // is present.
  reserveFor(out, (v.http ? v.http->url.size() + v.http->body.size() : 0) + (v.sql ? v.sql->query.size() : 0));
  Obj o(out);
  o.str("type", v.type);
  o.str("id", v.id);
  o.str("kind", v.kind);
  o.i64("deadlineMs", v.deadlineMs);
  if (v.http) AppendJSON(o.key("http"), *v.http);
  if (v.sql) AppendJSON(o.key("sql"), *v.sql);
}

void AppendJSON(std::string& out, const HTTPResult& v) {
  Obj o(out);
  o.i64("status", v.status);
  // Unlike HTTPCall, the result always writes headers (as {} when empty), body and bodyEncoding.
  appendStringMap(o.key("headers"), v.headers);
  o.str("body", v.body);
  o.str("bodyEncoding", v.bodyEncoding);
}

void AppendJSON(std::string& out, const Response& v) {
  size_t headers = 0;
  // Each header is estimated at its key and value plus 6 bytes for two pairs of quotes, the colon
  // and the comma. For example, content-type with application/json adds 12 + 16 + 6 = 34.
  for (const auto& [k, val] : v.http.headers) headers += k.size() + val.size() + 6;
  reserveFor(out, v.id.size() + headers + v.http.body.size());
  Obj o(out);
  o.str("type", v.type);
  o.str("id", v.id);
  AppendJSON(o.key("http"), v.http);
}

void AppendJSON(std::string& out, const Error& v) {
  Obj o(out);
  o.str("type", v.type);
  // The id key is always present: either the string or the literal null.
  if (v.id) {
    o.str("id", *v.id);
  } else {
    o.key("id") += "null";
  }
  o.str("code", v.code);
  o.str("message", v.message);
  o.boolean("retryable", v.retryable);
  // detail values are raw JSON, and the member is left out when the map is empty.
  if (!v.detail.empty()) appendRawMap(o.key("detail"), v.detail);
}

void AppendJSON(std::string& out, const Column& v) {
  Obj o(out);
  o.str("name", v.name);
  o.str("type", v.type);
  o.strOmit("dbType", v.dbType);
}

void AppendJSON(std::string& out, const SQLColumns& v) {
  reserveFor(out, v.id.size() + v.columns.size() * 48);
  Obj o(out);
  o.str("type", v.type);
  o.str("id", v.id);
  appendList(o.key("columns"), v.columns);
}

// The hot path: a batch of rows whose values are already JSON. One exact
// reservation, then plain copies.
void AppendJSON(std::string& out, const SQLRows& v) {
  // The fixed text is covered by 64 bytes, type and id get room for escaping (id twice its
  // length), each row 2 bytes for its brackets, and each cell its length plus 5 for a comma and a
  // possible null. For example, two rows of three 1-byte cells add 4 + 6 × 6 = 40.
  size_t n = 64 + v.type.size() + 2 * v.id.size() + 2 + 2 * v.rows.size();
  for (const auto& row : v.rows) {
    for (const auto& cell : row) n += cell.size() + 5;
  }
  out.reserve(out.size() + n);
  // Written by hand instead of through Obj, with the member order fixed as type, id, rows.
  out += "{\"type\":";
  JsonWriter::appendString(out, v.type);
  out += ",\"id\":";
  JsonWriter::appendString(out, v.id);
  out += ",\"rows\":[";
  bool firstRow = true;
  for (const auto& row : v.rows) {
    if (!firstRow) out += ',';
    firstRow = false;
    out += '[';
    bool firstCell = true;
    for (const auto& cell : row) {
      if (!firstCell) out += ',';
      firstCell = false;
      // Cells are raw JSON, so no escaping is done; an empty cell is written as null.
      appendRaw(out, cell);
    }
    out += ']';
  }
  out += "]}";
}

void AppendJSON(std::string& out, const SQLEnd& v) {
  Obj o(out);
  o.str("type", v.type);
  o.str("id", v.id);
  o.i64("rowCount", v.rowCount);
  o.boolean("truncated", v.truncated);
}

void AppendJSON(std::string& out, const Drain& v) {
  Obj o(out);
  o.str("type", v.type);
  o.i64("reconnectAfterMs", v.reconnectAfterMs);
}

void AppendJSON(std::string& out, const RotateKey& v) {
  reserveFor(out, v.id.size() + v.publicKey.size() + v.signature.size());
  Obj o(out);
  o.str("type", v.type);
  o.str("id", v.id);
  o.str("publicKey", v.publicKey);
  o.str("signature", v.signature);
}

void AppendJSON(std::string& out, const PairRequest& v) {
  reserveFor(out, v.publicKey.size() + v.signature.size() + v.hostname.size());
  Obj o(out);
  o.str("code", v.code);
  o.str("publicKey", v.publicKey);
  o.str("signature", v.signature);
  o.str("agentVersion", v.agentVersion);
  o.str("os", v.os);
  o.str("arch", v.arch);
  o.str("hostname", v.hostname);
  // contracts is always written, as [] when empty.
  appendInts(o.key("contracts"), v.contracts);
}

void AppendJSON(std::string& out, const PairResponse& v) {
  Obj o(out);
  o.str("agentId", v.agentId);
  o.str("name", v.name);
  o.str("companyName", v.companyName);
  o.str("tunnelUrl", v.tunnelUrl);
  o.i64("contract", v.contract);
}

void AppendJSON(std::string& out, const Problem& v) {
  Obj o(out);
  o.str("type", v.type);
  o.strOmit("title", v.title);
  o.strOmit("detail", v.detail);
  // A zero status is left out, the same as title and detail when they are empty.
  o.i64Omit("status", v.status);
  if (!v.supported.empty()) appendInts(o.key("supported"), v.supported);
}

}  // namespace durev::contract
