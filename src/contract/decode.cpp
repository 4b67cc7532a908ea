/*
 * Decodes gateway JSON text into the contract records. Decode<T> parses the text, wraps the object
 * in JsonFields, starts from a zero-valued T and passes it to the read overload for T, which reads
 * every known key and reports the first failure. Nested records recurse through readObject.
 * Pass-through values (SQLQuery params, Error detail, SQLRows rows) are cut from the object's own
 * text with rawjson so their bytes stay unchanged, while the parsed value checks kinds and element
 * counts. Below the top level, only Request's sql member receives its raw text.
 */
#include <initializer_list>

#include "base/json.h"
#include "base/strings.h"
#include "contract/contract.h"
#include "contract/raw_json.h"

namespace durev::contract {
namespace {

namespace json = boost::json;
using Fail = durev::Error;

// The message names the key, the kind expected, and the kind received as given by JsonKindName.
Fail kindError(std::string_view key, const json::value& v, const char* want) {
  return Fail::New("json: campo " + Quote(key) + " deveria ser " + want + ", veio " + JsonKindName(v));
}

// Like Go's decoder, every field is read and the first failure reported.
Fail first(std::initializer_list<Fail> errs) {
  // The getters all run while the caller's braced list is built, left to right as the language
  // guarantees. Each one writes into out, and the error returned is the one for the earliest key
  // in the list.
  for (const auto& e : errs) {
    if (e) return e;
  }
  return {};
}

// raw is the object's own JSON text; records that keep pass-through values
// look their members up in it.
Fail read(const JsonFields& f, std::string_view raw, Envelope& out);
// Declared ahead of the templates below, so their unqualified calls to read, looked up where the
// templates are defined, find the overloads for records nested inside other records.
Fail read(const JsonFields& f, std::string_view raw, Challenge& out);
Fail read(const JsonFields& f, std::string_view raw, Reach& out);
Fail read(const JsonFields& f, std::string_view raw, Column& out);
Fail read(const JsonFields& f, std::string_view raw, BulkPage& out);
Fail read(const JsonFields& f, std::string_view raw, HTTPCall& out);
Fail read(const JsonFields& f, std::string_view raw, SQLQuery& out);
Fail read(const JsonFields& f, std::string_view raw, HTTPResult& out);

template <class T>
Fail readObject(const json::value& v, std::string_view key, std::string_view raw, T& out) {
  // A nested value that is not an object fails under the outer key's name; for example, "bulk": 3
  // reports that bulk should be an object.
  if (!v.is_object()) return kindError(key, v, "objeto");
  auto sub = JsonFields::Of(v);
  if (!sub) return sub.error();
  return read(*sub, raw, out);
}

// A nested record; raw is looked up only for records that need it.
template <class T>
Fail getObject(const JsonFields& f, std::string_view raw, std::string_view key, std::optional<T>& out,
               bool needRaw = false) {
  // An absent key leaves out as it was, which is nullopt in a freshly decoded record. out is set
  // only after the whole nested record reads without error.
  const auto* v = f.find(key);
  if (!v) return {};
  std::string_view sub;
  // The member's text is located only on request. If rawjson cannot find it, sub stays empty, and
  // any pass-through value inside then fails as unreadable.
  if (needRaw && v->is_object()) sub = rawjson::findMember(raw, key).value_or(std::string_view());
  T t;
  if (auto e = readObject(*v, key, sub, t)) return e;
  out = std::move(t);
  return {};
}

// Used for a nested record that is always present, such as Response's http. No raw text is passed
// down.
template <class T>
Fail getObject(const JsonFields& f, std::string_view key, T& out) {
  const auto* v = f.find(key);
  if (!v) return {};
  T t;
  if (auto e = readObject(*v, key, {}, t)) return e;
  out = std::move(t);
  return {};
}

// Each element must be an object or null. A null element yields a default T in its slot, so
// [null,{"kind":"sql"}] gives two Reach records, the first all zero. The list replaces out only
// when every element reads.
template <class T>
Fail getList(const JsonFields& f, std::string_view key, std::vector<T>& out) {
  const auto* v = f.find(key);
  if (!v) return {};
  if (!v->is_array()) return kindError(key, *v, "lista");
  std::vector<T> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    T t;
    if (!e.is_null()) {
      if (auto err = readObject(e, key, {}, t)) return err;
    }
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return {};
}

// A list of raw values, each kept as its original text.
Fail getRawList(const JsonFields& f, std::string_view raw, std::string_view key, std::vector<RawJSON>& out) {
  // Element texts come from raw rather than from the parsed value, so each keeps its exact
  // spelling. The member must be found and must split into as many elements as the parsed array
  // holds; otherwise the field is unreadable.
  const auto* v = f.find(key);
  if (!v) return {};
  if (!v->is_array()) return kindError(key, *v, "lista");
  std::vector<std::string_view> elems;
  auto text = rawjson::findMember(raw, key);
  if (!text || !rawjson::elements(*text, elems) || elems.size() != v->get_array().size()) {
    return Fail::New("json: campo " + Quote(key) + " ilegível");
  }
  // The views point into raw and are copied into strings here, so out outlives the input text.
  out.assign(elems.begin(), elems.end());
  return {};
}

// The parsed value only confirms that detail is an object. Each member's value text comes from
// raw, keyed by the name rawjson returns.
Fail getRawMap(const JsonFields& f, std::string_view raw, std::string_view key, RawMap& out) {
  const auto* v = f.find(key);
  if (!v) return {};
  if (!v->is_object()) return kindError(key, *v, "objeto");
  std::vector<std::pair<std::string, std::string_view>> ms;
  auto text = rawjson::findMember(raw, key);
  if (!text || !rawjson::members(*text, ms)) return Fail::New("json: campo " + Quote(key) + " ilegível");
  RawMap m;
  // A repeated key keeps its last value, as the parser does.
  for (auto& [k, val] : ms) m[std::move(k)] = RawJSON(val);
  out = std::move(m);
  return {};
}

// An absent id becomes nullopt, and a present one must be a string.
Fail getNullableString(const JsonFields& f, std::string_view key, std::optional<std::string>& out) {
  const auto* v = f.find(key);
  if (!v) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return kindError(key, *v, "texto");
  out.emplace(v->get_string().data(), v->get_string().size());
  return {};
}

Fail read(const JsonFields& f, std::string_view, Envelope& out) {
  return first({f.get("type", out.type), f.get("id", out.id)});
}

Fail read(const JsonFields& f, std::string_view, Challenge& out) {
  return first({f.get("type", out.type), f.get("nonce", out.nonce), f.get("serverTime", out.serverTime)});
}

Fail read(const JsonFields& f, std::string_view, Reach& out) {
  return first({f.get("kind", out.kind), f.get("engine", out.engine), f.get("host", out.host), f.get("port", out.port),
                f.get("database", out.database), f.get("scheme", out.scheme), f.get("pathPrefix", out.pathPrefix),
                f.get("methods", out.methods)});
}

Fail read(const JsonFields& f, std::string_view, Hello& out) {
  return first({f.get("type", out.type), f.get("agentId", out.agentId), f.get("signature", out.signature),
                f.get("agentVersion", out.agentVersion), f.get("os", out.os), f.get("arch", out.arch),
                f.get("hostname", out.hostname), getList(f, "reach", out.reach)});
}

Fail read(const JsonFields& f, std::string_view, Welcome& out) {
  return first({f.get("type", out.type), f.get("contract", out.contract), f.get("agentId", out.agentId),
                f.get("name", out.name), f.get("heartbeatSeconds", out.heartbeatSeconds),
                f.get("maxInFlight", out.maxInFlight), f.get("maxFrameBytes", out.maxFrameBytes)});
}

Fail read(const JsonFields& f, std::string_view, Heartbeat& out) {
  return first({f.get("type", out.type), f.get("agentVersion", out.agentVersion), f.get("sentAt", out.sentAt),
                f.get("inFlight", out.inFlight), getList(f, "reach", out.reach)});
}

Fail read(const JsonFields& f, std::string_view, BulkPage& out) {
  return first({f.get("path", out.path), f.get("offset", out.offset), f.get("limit", out.limit)});
}

// raw is handed to getObject for bulk but is not used there, because needRaw defaults to false.
Fail read(const JsonFields& f, std::string_view raw, HTTPCall& out) {
  return first({f.get("method", out.method), f.get("url", out.url), f.get("headers", out.headers),
                f.get("body", out.body), f.get("bodyEncoding", out.bodyEncoding),
                f.get("maxResponseBytes", out.maxResponseBytes), getObject(f, raw, "bulk", out.bulk)});
}

// When reached through Request, raw is the sql member's own text. When SQLQuery is decoded
// directly, raw is the whole input.
Fail read(const JsonFields& f, std::string_view raw, SQLQuery& out) {
  return first({f.get("engine", out.engine), f.get("host", out.host), f.get("port", out.port),
                f.get("database", out.database), f.get("username", out.username), f.get("password", out.password),
                f.get("query", out.query), getRawList(f, raw, "params", out.params), f.get("maxRows", out.maxRows),
                f.get("maxBytes", out.maxBytes), f.get("timeoutMs", out.timeoutMs)});
}

// Only sql asks for its raw text, which its params need. http gets none.
Fail read(const JsonFields& f, std::string_view raw, Request& out) {
  return first({f.get("type", out.type), f.get("id", out.id), f.get("kind", out.kind),
                f.get("deadlineMs", out.deadlineMs), getObject(f, raw, "http", out.http),
                getObject(f, raw, "sql", out.sql, /*needRaw=*/true)});
}

Fail read(const JsonFields& f, std::string_view, HTTPResult& out) {
  return first({f.get("status", out.status), f.get("headers", out.headers), f.get("body", out.body),
                f.get("bodyEncoding", out.bodyEncoding)});
}

Fail read(const JsonFields& f, std::string_view, Response& out) {
  return first({f.get("type", out.type), f.get("id", out.id), getObject(f, "http", out.http)});
}

Fail read(const JsonFields& f, std::string_view raw, Error& out) {
  return first({f.get("type", out.type), getNullableString(f, "id", out.id), f.get("code", out.code),
                f.get("message", out.message), f.get("retryable", out.retryable),
                getRawMap(f, raw, "detail", out.detail)});
}

Fail read(const JsonFields& f, std::string_view, Column& out) {
  return first({f.get("name", out.name), f.get("type", out.type), f.get("dbType", out.dbType)});
}

Fail read(const JsonFields& f, std::string_view, SQLColumns& out) {
  return first({f.get("type", out.type), f.get("id", out.id), getList(f, "columns", out.columns)});
}

// Every row's kind is checked before the raw text is split, so a wrong kind is reported ahead of
// an unreadable-field error.
Fail getRows(const JsonFields& f, std::string_view raw, std::vector<std::vector<RawJSON>>& out) {
  const auto* v = f.find("rows");
  if (!v) return {};
  if (!v->is_array()) return kindError("rows", *v, "lista");
  for (const auto& row : v->get_array()) {
    if (!row.is_array() && !row.is_null()) return kindError("rows", row, "lista de listas");
  }
  auto text = rawjson::findMember(raw, "rows");
  std::vector<std::string_view> rows;
  if (!text || !rawjson::elements(*text, rows) || rows.size() != v->get_array().size()) {
    return Fail::New("json: campo \"rows\" ilegível");
  }
  std::vector<std::vector<RawJSON>> result;
  result.reserve(rows.size());
  std::vector<std::string_view> cells;
  for (auto row : rows) {
    auto& r = result.emplace_back();
    // A null row is kept as an empty row: [[1,"a"],null] gives two rows, the second with no cells.
    if (row == "null") continue;
    cells.clear();
    // Cells keep their exact text, and one row that cannot be split fails the whole field.
    if (!rawjson::elements(row, cells)) return Fail::New("json: campo \"rows\" ilegível");
    r.assign(cells.begin(), cells.end());
  }
  out = std::move(result);
  return {};
}

Fail read(const JsonFields& f, std::string_view raw, SQLRows& out) {
  return first({f.get("type", out.type), f.get("id", out.id), getRows(f, raw, out.rows)});
}

Fail read(const JsonFields& f, std::string_view, SQLEnd& out) {
  return first({f.get("type", out.type), f.get("id", out.id), f.get("rowCount", out.rowCount),
                f.get("truncated", out.truncated)});
}

Fail read(const JsonFields& f, std::string_view, Drain& out) {
  return first({f.get("type", out.type), f.get("reconnectAfterMs", out.reconnectAfterMs)});
}

Fail read(const JsonFields& f, std::string_view, RotateKey& out) {
  return first({f.get("type", out.type), f.get("id", out.id), f.get("publicKey", out.publicKey),
                f.get("signature", out.signature)});
}

Fail read(const JsonFields& f, std::string_view, PairRequest& out) {
  return first({f.get("code", out.code), f.get("publicKey", out.publicKey), f.get("signature", out.signature),
                f.get("agentVersion", out.agentVersion), f.get("os", out.os), f.get("arch", out.arch),
                f.get("hostname", out.hostname), f.get("contracts", out.contracts)});
}

Fail read(const JsonFields& f, std::string_view, PairResponse& out) {
  return first({f.get("agentId", out.agentId), f.get("name", out.name), f.get("companyName", out.companyName),
                f.get("tunnelUrl", out.tunnelUrl), f.get("contract", out.contract)});
}

Fail read(const JsonFields& f, std::string_view, Problem& out) {
  return first({f.get("type", out.type), f.get("title", out.title), f.get("detail", out.detail),
                f.get("status", out.status), f.get("supported", out.supported)});
}

template <class T>
Result<T> decodeText(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return v.error();
  auto f = JsonFields::Of(*v);
  if (!f) return f.error();
  // Missing keys leave zero values, the type included.
  T out{};
  // The records' own type defaults are cleared so that a missing "type" reads back empty, as a
  // zero value. Records with no type member skip this step.
  if constexpr (requires { out.type; }) out.type.clear();
  // For the top-level record, the raw text is the whole input.
  if (auto e = read(*f, text, out)) return e;
  return out;
}

}  // namespace

// Defines the explicit specialisations declared in the header, each forwarding to decodeText.
#define DUREV_CONTRACT_DECODE(T)               \
  template <>                                  \
  Result<T> Decode<T>(std::string_view text) { \
    return decodeText<T>(text);                \
  }

DUREV_CONTRACT_DECODE(Envelope)
DUREV_CONTRACT_DECODE(Challenge)
DUREV_CONTRACT_DECODE(Reach)
DUREV_CONTRACT_DECODE(Hello)
DUREV_CONTRACT_DECODE(Welcome)
DUREV_CONTRACT_DECODE(Heartbeat)
DUREV_CONTRACT_DECODE(BulkPage)
DUREV_CONTRACT_DECODE(HTTPCall)
DUREV_CONTRACT_DECODE(SQLQuery)
DUREV_CONTRACT_DECODE(Request)
DUREV_CONTRACT_DECODE(HTTPResult)
DUREV_CONTRACT_DECODE(Response)
DUREV_CONTRACT_DECODE(Error)
DUREV_CONTRACT_DECODE(Column)
DUREV_CONTRACT_DECODE(SQLColumns)
DUREV_CONTRACT_DECODE(SQLRows)
DUREV_CONTRACT_DECODE(SQLEnd)
DUREV_CONTRACT_DECODE(Drain)
DUREV_CONTRACT_DECODE(RotateKey)
DUREV_CONTRACT_DECODE(PairRequest)
DUREV_CONTRACT_DECODE(PairResponse)
DUREV_CONTRACT_DECODE(Problem)

#undef DUREV_CONTRACT_DECODE

}  // namespace durev::contract
