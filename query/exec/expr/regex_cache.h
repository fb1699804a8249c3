// RegexCache: the compiled "=~" patterns of one query run, keyed by the pattern text as written.
//
// A pattern that appears once in a query is compiled once per run instead of once per row. The
// cache holds at most `kMaxEntries` patterns of at most `kMaxPatternBytes` bytes each; others are
// compiled for the one evaluation and dropped, so patterns that differ row by row cannot grow it
// without bound. Compilation is case-sensitive and Unicode-aware (RE2's defaults, UTF-8), with
// the pattern anchored at both ends as "^(?:pattern)$"; RE2 never writes to the error stream.
//
// RE2's \d, \s and \w are ASCII-only; the pattern language of "=~" means the Unicode classes,
// so `unicode_pattern` spells them out before compiling (see there).
// Thread-safe: lookups and inserts lock the cache.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace re2 {
class RE2;
}

namespace velkor::query {

// `pattern` with the Perl classes made Unicode-aware: outside a bracket class \d, \D, \s, \S,
// \w, \W become \p{Nd}, \P{Nd}, a class of the White_Space characters and its negation, and
// [\p{L}\p{M}\p{Nd}\p{Pc}] and its negation; inside a bracket class \d, \D, \s and \w are
// spelled out the same way (\S and \W there keep RE2's ASCII meaning). Text inside \Q...\E
// and every other escape are copied unchanged.
std::string unicode_pattern(std::string_view pattern);

class RegexCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxPatternBytes = 4096;

  RegexCache();
  ~RegexCache();

  // The compiled anchored form of `pattern`, or RE2's error text when it does not compile.
  std::variant<std::shared_ptr<const re2::RE2>, std::string> get(std::string_view pattern);

  std::size_t size() const;

 private:
  // Lookups by string_view, without making a string per evaluation.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, TextHash, std::equal_to<>> entries_;
};

}  // namespace velkor::query
