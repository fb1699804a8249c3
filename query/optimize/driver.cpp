#include "query/optimize/driver.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "query/optimize/rules.h"

namespace velkor::query::optimize {

namespace {

// Decodes UTF-8 into code points; none when the text is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

bool switch_value_on(std::optional<std::string_view> value) {
  if (!value) return false;
  auto cps = decode_utf8(*value);
  if (!cps) return false;
  std::size_t b = 0, e = cps->size();
  while (b < e && is_white_space((*cps)[b])) ++b;
  while (e > b && is_white_space((*cps)[e - 1])) --e;
  std::u32string t;
  for (std::size_t i = b; i < e; ++i) {
    char32_t c = (*cps)[i];
    t.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t == U"1" || t == U"on" || t == U"yes" || t == U"true";
}

bool factorize_enabled() { return switch_value_on(env("VELKOR_FACTORIZE")); }
bool wcoj_enabled() { return switch_value_on(env("VELKOR_WCOJ")); }

namespace {

bool plan_writes(const LogicalPlan& plan) {
  if (plan.is_write()) return true;
  for (const LogicalPlan* c : plan.children()) {
    if (plan_writes(*c)) return true;
  }
  return false;
}

}  // namespace

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStats& stats) {
  // Write plans run their read parts on the walker, which cannot run a MultiwayJoin.
  const bool multiway = wcoj_enabled() && factorize_enabled() && !plan_writes(plan);
  // The factorised executor cannot run EdgeTypeCount, so the rule only serves the walker.
  if (!factorize_enabled()) plan = rewrite_edge_type_count(std::move(plan));
  return run_rounds(std::move(plan), [&](LogicalPlan next) {
    next = select_indexes(std::move(next), stats);
    next = push_down_predicates(std::move(next), {});
    next = normalize::normalize(std::move(next));
    next = convert_equi_joins(std::move(next), stats);
    next = decorrelation::decorrelate(std::move(next));
    next = choose_build_side(std::move(next), stats);
    if (multiway) next = multiway_join::rewrite(std::move(next));
    RequiredProperties required;
    collect_required_properties(next, required);
    return apply_required_properties(std::move(next), required);
  });
}

}  // namespace velkor::query::optimize
