// RegexCache: the compiled "=~" patterns of one query run, keyed by the pattern text as written.
//
// A pattern that appears once in a query is compiled once per run instead of once per row. The
// cache holds at most `kMaxEntries` patterns of at most `kMaxPatternBytes` bytes each; others are
// compiled for the one evaluation and dropped, so patterns that differ row by row cannot grow it
// without bound. Compilation is case-sensitive and Unicode-aware (RE2's defaults, UTF-8), with
// the pattern anchored at both ends as "^(?:pattern)$"; RE2 never writes to the error stream.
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
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> entries_;
};

}  // namespace velkor::query
