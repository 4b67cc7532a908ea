#pragma once

// The strict YAML reader and the block-style writer behind Parse and Save.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace durev::config::yamlio {

// What a plain (unquoted, untagged) scalar means.
struct Plain {
  enum Kind { kStr, kNull, kBool, kInt, kFloat, kTimestamp } kind = kStr;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  bool overflow = false;  // an integer beyond 64 bits
};
Plain resolvePlain(std::string_view s);
// Plain scalars YAML 1.1 read as booleans (y, yes, on, off, ...).
bool isOldBool(std::string_view s, bool* value = nullptr);
// Sexagesimal numbers of YAML 1.1 (1:20, 190:20:30.15).
bool isBase60Float(std::string_view s);

// Reads the first document of bytes into out, which starts empty. An input
// without a document leaves out as it is.
Error decode(std::string_view bytes, Config& out);

// Block-style rendering of cfg (without the header).
std::string render(const Config& cfg);
// One string value as it is written after "key: " or "- ".
std::string scalar(std::string_view s);

}  // namespace durev::config::yamlio
