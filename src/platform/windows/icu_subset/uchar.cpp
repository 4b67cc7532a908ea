/*
 * ICU-style character properties answered by binary search over generated tables, which must be
 * sorted: kCategories and kWhiteSpace hold inclusive code point ranges, and the three case tables
 * hold single mappings ordered by source. A code point absent from a table gets the fallback:
 * unassigned, not white space, or unchanged.
 */
#include "unicode/uchar.h"

#include <algorithm>
#include <iterator>

namespace {

struct CategoryRange {
  uint32_t first;
  uint32_t last;
  int8_t category;
};
struct CaseMapping {
  uint32_t from;
  uint32_t to;
};
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

#include "unicode_tables.inc"

// upper_bound finds the first range starting after c; only the range before it can hold c, and
// does when c is at most its last. With ranges [0x41,0x5A] and [0x61,0x7A], c = 0x60 picks the
// first and misses it.
template <typename Range, size_t N>
const Range* findRange(const Range (&table)[N], UChar32 c) {
  if (c < 0) return nullptr;
  auto u = static_cast<uint32_t>(c);
  auto it =
      std::upper_bound(std::begin(table), std::end(table), u, [](uint32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return u <= it->last ? &*it : nullptr;
}

template <size_t N>
UChar32 mapCase(const CaseMapping (&table)[N], UChar32 c) {
  // Negative values are returned as they came, without a search.
  if (c < 0) return c;
  auto u = static_cast<uint32_t>(c);
  auto it = std::lower_bound(std::begin(table), std::end(table), u,
                             [](const CaseMapping& m, uint32_t v) { return m.from < v; });
  return it != std::end(table) && it->from == u ? static_cast<UChar32>(it->to) : c;
}

}  // namespace

int8_t u_charType(UChar32 c) {
  const CategoryRange* r = findRange(kCategories, c);
  return r ? r->category : U_UNASSIGNED;
}

UChar32 u_toupper(UChar32 c) { return mapCase(kUpper, c); }
UChar32 u_tolower(UChar32 c) { return mapCase(kLower, c); }
UChar32 u_foldCase(UChar32 c, uint32_t /*options*/) { return mapCase(kFold, c); }

UBool u_isalpha(UChar32 c) {
  int8_t t = u_charType(c);
  // Letter categories 1 to 5 are contiguous in the enum, so one range test covers all five.
  return t >= U_UPPERCASE_LETTER && t <= U_OTHER_LETTER;
}

UBool u_isdigit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

UBool u_isUWhiteSpace(UChar32 c) { return findRange(kWhiteSpace, c) != nullptr; }
