#include "query/exec/expr/regex_cache.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace velkor::query {

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

std::variant<std::shared_ptr<const re2::RE2>, std::string> RegexCache::get(
    std::string_view pattern) {
  bool cacheable = pattern.size() <= kMaxPatternBytes;
  if (cacheable) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(std::string(pattern)); it != entries_.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(fmt::format("^(?:{})$", pattern), options);
  if (!re->ok()) return re->error();
  if (cacheable) {
    std::lock_guard lock(mu_);
    if (entries_.size() < kMaxEntries) entries_.emplace(std::string(pattern), re);
  }
  return re;
}

std::size_t RegexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velkor::query
