// Compiling "=~" patterns for RE2. The pattern is rewritten so that \d, \s and \w mean the
// Unicode classes the query language means (RE2's own are ASCII-only), then compiled once per
// query run; the cache is bounded in entries and pattern size, so patterns built per row cannot
// grow it.
#include "query/exec/expr/regex_cache.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace velkor::query {

namespace {

// The White_Space property, U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, as members of a bracket class.
constexpr std::string_view kSpaceMembers =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
constexpr std::string_view kWordMembers = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

// Appends a class given by its bracket members. Outside a bracket class: "[members]", or
// "[^members]" when negated. Inside one: the members, or, negated, RE2's own escape `escape`
// (a class cannot be subtracted there).
void append_class(std::string& out, std::string_view members, bool negated, bool in_class, char escape) {
  if (in_class) {
    if (negated) {
      out += '\\';
      out += escape;
    } else {
      out += members;
    }
    return;
  }
  out += negated ? "[^" : "[";
  out += members;
  out += ']';
}

}  // namespace

std::string unicode_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c != '\\' || i + 1 == p.size()) {
      if (c == '[' && !in_class) {
        in_class = true;
        out += c;
        // A leading "^" and a leading "]" belong to the class syntax, not its end.
        if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
        if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
        continue;
      }
      if (c == ']' && in_class) in_class = false;
      out += c;
      continue;
    }
    char e = p[++i];
    if (e == 'Q') {  // literal text up to \E (or the end)
      std::size_t end = p.find("\\E", i + 1);
      std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out += '\\';
      out.append(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    switch (e) {
      case 'd':
        out += "\\p{Nd}";
        break;
      case 'D':
        out += "\\P{Nd}";
        break;
      case 's':
      case 'S':
        append_class(out, kSpaceMembers, e == 'S', in_class, e);
        break;
      case 'w':
      case 'W':
        append_class(out, kWordMembers, e == 'W', in_class, e);
        break;
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

std::variant<std::shared_ptr<const re2::RE2>, std::string> RegexCache::get(
    std::string_view pattern) {
  bool cacheable = pattern.size() <= kMaxPatternBytes;
  if (cacheable) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(fmt::format("^(?:{})$", unicode_pattern(pattern)), options);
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
