#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace durev::sqlguard {

// A fixed set of upper-case words, built at compile time: an open-addressing
// table on a cheap hash, so a lookup costs a few byte compares.
class WordSet {
 public:
  constexpr WordSet(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (w.empty() || count_ + 1 >= kSlots) throw "bad word set";  // compile-time failure
      size_t h = hash(w);
      while (!slots_[h].empty()) {
        if (slots_[h] == w) throw "duplicate word";
        h = (h + 1) & (kSlots - 1);
      }
      slots_[h] = w;
      count_++;
      if (w.size() > maxLen_) maxLen_ = w.size();
      if (minLen_ == 0 || w.size() < minLen_) minLen_ = w.size();
    }
  }

  constexpr bool contains(std::string_view w) const {
    if (w.size() < minLen_ || w.size() > maxLen_ || w.empty()) return false;
    for (size_t h = hash(w);; h = (h + 1) & (kSlots - 1)) {
      std::string_view s = slots_[h];
      if (s.empty()) return false;
      if (equal(s, w)) return true;
    }
  }

  constexpr size_t size() const { return count_; }

 private:
  static constexpr size_t kSlots = 512;

  // Words are short: a plain loop beats a call to memcmp.
  static constexpr bool equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  static constexpr size_t hash(std::string_view w) {
    auto b = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(w[i])); };
    size_t n = w.size();
    return (n * 131 + b(0) * 31 + b(n / 2) * 7 + b(n - 1) * 3 + b(n > 1 ? 1 : 0)) & (kSlots - 1);
  }

  std::array<std::string_view, kSlots> slots_{};
  size_t count_ = 0;
  size_t minLen_ = 0;
  size_t maxLen_ = 0;
};

// Refused where they appear unquoted.
extern const WordSet kRefusedWords;
// Refused quoted or not.
extern const WordSet kRefusedFunctions;
// UNION, EXCEPT, INTERSECT; MINUS is tested apart (Oracle only).
extern const WordSet kSetOperators;

}  // namespace durev::sqlguard
