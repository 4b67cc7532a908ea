#pragma once

// The few Unicode character properties the agent asks ICU for on Linux,
// answered on Windows (where Debian ships no ICU for mingw) from tables
// generated at build time from the Unicode Character Database. Same names
// and meanings as ICU's, so the callers stay the same on both systems.

#include <cstdint>

using UChar32 = int32_t;
using UBool = int8_t;

enum UCharCategory : int8_t {
  U_UNASSIGNED = 0,
  U_GENERAL_OTHER_TYPES = 0,
  U_UPPERCASE_LETTER = 1,
  U_LOWERCASE_LETTER = 2,
  U_TITLECASE_LETTER = 3,
  U_MODIFIER_LETTER = 4,
  U_OTHER_LETTER = 5,
  U_NON_SPACING_MARK = 6,
  U_ENCLOSING_MARK = 7,
  U_COMBINING_SPACING_MARK = 8,
  U_DECIMAL_DIGIT_NUMBER = 9,
  U_LETTER_NUMBER = 10,
  U_OTHER_NUMBER = 11,
  U_SPACE_SEPARATOR = 12,
  U_LINE_SEPARATOR = 13,
  U_PARAGRAPH_SEPARATOR = 14,
  U_CONTROL_CHAR = 15,
  U_FORMAT_CHAR = 16,
  U_PRIVATE_USE_CHAR = 17,
  U_SURROGATE = 18,
  U_DASH_PUNCTUATION = 19,
  U_START_PUNCTUATION = 20,
  U_END_PUNCTUATION = 21,
  U_CONNECTOR_PUNCTUATION = 22,
  U_OTHER_PUNCTUATION = 23,
  U_MATH_SYMBOL = 24,
  U_CURRENCY_SYMBOL = 25,
  U_MODIFIER_SYMBOL = 26,
  U_OTHER_SYMBOL = 27,
  U_INITIAL_PUNCTUATION = 28,
  U_FINAL_PUNCTUATION = 29,
};

// Simple (one code point) case folding; the only option the agent uses.
constexpr uint32_t U_FOLD_CASE_DEFAULT = 0;

// General category; U_UNASSIGNED outside the database.
int8_t u_charType(UChar32 c);
// Simple case mappings; c itself when it has none.
UChar32 u_toupper(UChar32 c);
UChar32 u_tolower(UChar32 c);
UChar32 u_foldCase(UChar32 c, uint32_t options);
// Letter (general category L*), decimal digit (Nd), White_Space property.
UBool u_isalpha(UChar32 c);
UBool u_isdigit(UChar32 c);
UBool u_isUWhiteSpace(UChar32 c);
