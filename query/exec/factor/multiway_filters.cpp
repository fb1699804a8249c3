/*
 * Sorts a node's partners so that equal ids become neighbours, then makes a duplicate-free copy
 * only if one repeats.
 */
#include "query/exec/factor/multiway_filters.h"

#include <algorithm>
#include <iterator>

#include "query/plan/expr_vars.h"

namespace velkor::query::factor {

namespace {

bool id_below(const core::NodeId& a, const core::NodeId& b) { return a.halves() < b.halves(); }

}  // namespace

PassingPartners PassingPartners::from(std::vector<core::NodeId> partners) {
  std::sort(partners.begin(), partners.end(), id_below);
  PassingPartners out;
  out.repeats = std::adjacent_find(partners.begin(), partners.end()) != partners.end();
  // Partners b, a, b give `per_edge` a, b, b and `once` a, b.
  if (out.repeats) std::unique_copy(partners.begin(), partners.end(), std::back_inserter(out.once));
  // Moved last, because the steps above still read `partners`.
  out.per_edge = std::move(partners);
  return out;
}

}  // namespace velkor::query::factor
