#pragma once

// Finds the original text of values inside a JSON text that the parser has
// already accepted, so pass-through values (query parameters, error detail)
// keep their exact bytes: a parsed-and-reprinted number would lose the
// difference between 1000 and 1e3.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace durev::contract::rawjson {

// The text of the member that JsonFields::find would pick for key (exact
// key first, the last one of duplicates; then the first key equal without
// regard to ASCII case), or nullopt when it is missing or null. objText must
// be a JSON object.
std::optional<std::string_view> findMember(std::string_view objText, std::string_view key);

// The texts of the members of an object (decoded keys, raw values), in order.
bool members(std::string_view objText, std::vector<std::pair<std::string, std::string_view>>& out);

// The texts of the elements of an array, in order.
bool elements(std::string_view arrText, std::vector<std::string_view>& out);

}  // namespace durev::contract::rawjson
