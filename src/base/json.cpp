/*
 * Parses JSON with Boost.JSON and reads typed fields from an object through JsonFields. JsonFields
 * keeps a pointer into the parsed value, so that value must outlive it. Lookups try the exact key
 * first, then an ASCII case-insensitive match, and treat null as absent. Every get leaves out
 * unchanged when the key is missing or null. It returns an error naming the key when the value has
 * the wrong kind.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/strings.h"

namespace durev {

namespace json = boost::json;

Result<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opt;
  // Nesting deeper than this limit makes the parser set ec instead of returning a value.
  opt.max_depth = 10000;
  // The parser can also throw, for example when memory runs out, so both paths give the same kind
  // of error.
  try {
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) return Error::New("json inválido: " + ec.message());
    return v;
  } catch (const std::exception& e) {
    return Error::New(std::string("json inválido: ") + e.what());
  }
}

const char* JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  // This is reached only for a kind the switch does not list.
  return "?";
}

Result<JsonFields> JsonFields::Of(const json::value& v) {
  if (!v.is_object()) return Error::New(std::string("json: esperava objeto, veio ") + JsonKindName(v));
  return JsonFields(&v.get_object());
}

const json::value* JsonFields::find(std::string_view key) const {
  const json::value* hit = nullptr;
  // The exact key wins. Otherwise the scan takes the first case-insensitive match in object order,
  // so with "Name" before "NAME", a lookup of "name" returns "Name".
  if (auto it = o_->find(json::string_view(key.data(), key.size())); it != o_->end()) {
    hit = &it->value();
  } else {
    for (const auto& kv : *o_) {
      if (EqualFoldASCII(std::string_view(kv.key().data(), kv.key().size()), key)) {
        hit = &kv.value();
        break;
      }
    }
  }
  // Null counts as absent, so callers keep their default values.
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

namespace {

Error kindError(std::string_view key, const json::value& v, const char* want) {
  return Error::New("json: campo " + Quote(key) + " deveria ser " + want + ", veio " + JsonKindName(v));
}

bool asInt(const json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    // A uint64 above INT64_MAX is rejected rather than wrapping to a negative number.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  // The parser keeps every integer literal in the int64/uint64 range as an
  // integer, so a double here is "1.0", "1e3" or out of range: like Go's
  // decoder, not an integer.
  return false;
}

}  // namespace

Error JsonFields::get(std::string_view key, std::string& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_string()) return kindError(key, *v, "texto");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Error JsonFields::get(std::string_view key, int64_t& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!asInt(*v, out)) return kindError(key, *v, "inteiro");
  return {};
}

Error JsonFields::get(std::string_view key, int& out) const {
  int64_t x = 0;
  // Kind errors from the int64 read pass through unchanged.
  if (auto e = get(key, x)) return e;
  // An absent key leaves x at 0, which passes; a value of 3000000000 fails here.
  if (x < INT32_MIN || x > INT32_MAX) return Error::New("json: campo " + Quote(key) + " fora do intervalo");
  // Looking the key up again means an absent key leaves out untouched instead of setting it to 0.
  if (find(key)) out = static_cast<int>(x);
  return {};
}

Error JsonFields::get(std::string_view key, bool& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_bool()) return kindError(key, *v, "booleano");
  out = v->get_bool();
  return {};
}

Error JsonFields::get(std::string_view key, double& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_number()) return kindError(key, *v, "número");
  // Integer values are converted too, so integers beyond 2^53 may lose precision.
  out = v->to_number<double>();
  return {};
}

Error JsonFields::get(std::string_view key, std::map<std::string, std::string>& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_object()) return kindError(key, *v, "objeto");
  std::map<std::string, std::string> m;
  for (const auto& kv : v->get_object()) {
    // A null member is kept as an empty string rather than dropped.
    if (kv.value().is_null()) {
      m[std::string(kv.key())] = "";
      continue;
    }
    // The error names the outer key, not the member.
    if (!kv.value().is_string()) return kindError(key, kv.value(), "objeto de textos");
    m[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  // out is replaced only after every member has passed, so a failure leaves it as it was.
  out = std::move(m);
  return {};
}

Error JsonFields::get(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_array()) return kindError(key, *v, "lista");
  std::vector<std::string> r;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      // Null elements become empty strings, so positions are kept.
      r.emplace_back();
      continue;
    }
    if (!e.is_string()) return kindError(key, e, "lista de textos");
    r.emplace_back(e.get_string());
  }
  out = std::move(r);
  return {};
}

Error JsonFields::get(std::string_view key, std::vector<int64_t>& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_array()) return kindError(key, *v, "lista");
  std::vector<int64_t> r;
  for (const auto& e : v->get_array()) {
    int64_t x = 0;
    // Null elements become 0, so positions are kept.
    if (!e.is_null() && !asInt(e, x)) return kindError(key, e, "lista de inteiros");
    r.push_back(x);
  }
  out = std::move(r);
  return {};
}

Error JsonFields::getRaw(std::string_view key, std::optional<std::string>& out) const {
  const auto* v = find(key);
  if (!v) return {};
  // The value is serialized compactly whatever its kind; null never gets here, so out is left
  // unchanged for it.
  out = json::serialize(*v);
  return {};
}

}  // namespace durev
