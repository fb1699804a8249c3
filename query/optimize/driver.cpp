// The optimiser's driver and the executor switches. The rules run in rounds until the plan stops
// changing, with a round limit so that two rules undoing each other cannot loop forever. The
// switches are read from the environment at every use, not cached, so a process can change them
// between queries.
#include "query/optimize/driver.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"
#include "query/optimize/rules.h"

namespace velkor::query::optimize {

namespace {

// The code points of `s`; none when `s` is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    platform::text::Utf8Char c = platform::text::decode_utf8(s.substr(i));
    if (!c.valid) return std::nullopt;
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

bool switch_value_on(std::optional<std::string_view> value) {
  if (!value) return false;
  auto cps = code_points(*value);
  if (!cps) return false;
  std::size_t b = 0, e = cps->size();
  while (b < e && platform::text::is_white_space((*cps)[b])) ++b;
  while (e > b && platform::text::is_white_space((*cps)[e - 1])) --e;
  std::u32string t;
  for (std::size_t i = b; i < e; ++i) t.push_back(platform::text::ascii_lower((*cps)[i]));
  return t == U"1" || t == U"on" || t == U"yes" || t == U"true";
}

bool factorize_enabled() { return switch_value_on(env("VELKOR_FACTORIZE")); }
bool wcoj_enabled() { return switch_value_on(env("VELKOR_WCOJ")); }

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStats& stats) {
  // Write plans run their read parts on the walker, which cannot run a MultiwayJoin.
  const bool multiway = wcoj_enabled() && factorize_enabled() && !plan.has_writes();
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
    return push_down_projections(std::move(next));
  });
}

}  // namespace velkor::query::optimize
