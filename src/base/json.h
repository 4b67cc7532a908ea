#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace durev {

// Parses one JSON text. Malformed input, trailing garbage included, is an
// Error; nothing escapes as an exception.
Result<boost::json::value> ParseJSON(std::string_view text);

// Reads the fields of one JSON object the way Go's decoder fills a record:
// a missing key or null leaves the zero value, unknown keys are ignored,
// keys match exactly first and then without regard to ASCII case, and a
// value of the wrong kind is an error naming the key.
class JsonFields {
 public:
  // err when v is not an object.
  static Result<JsonFields> Of(const boost::json::value& v);

  Error get(std::string_view key, std::string& out) const;
  Error get(std::string_view key, int64_t& out) const;
  Error get(std::string_view key, int& out) const;
  Error get(std::string_view key, bool& out) const;
  Error get(std::string_view key, double& out) const;
  Error get(std::string_view key, std::map<std::string, std::string>& out) const;
  Error get(std::string_view key, std::vector<std::string>& out) const;
  Error get(std::string_view key, std::vector<int64_t>& out) const;
  // The element's JSON text, re-serialised (for pass-through values).
  Error getRaw(std::string_view key, std::optional<std::string>& out) const;
  // The value itself, or nullptr when missing or null.
  const boost::json::value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

 private:
  explicit JsonFields(const boost::json::object* o) : o_(o) {}
  const boost::json::object* o_;
};

// Text of a JSON value kind for error messages ("string", "number", ...).
const char* JsonKindName(const boost::json::value& v);

}  // namespace durev
