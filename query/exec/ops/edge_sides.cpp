// The sides a plan's hops read, listed before the plan runs so that their tables can be opened
// while the operators before the hops work. A side listed that the run never reads costs an
// open; one left out costs nothing but the overlap.
#include "query/exec/ops/edge_sides.h"

#include <algorithm>

namespace velkor::query::ops {

namespace {

void add(std::vector<EdgeSide>& out, const std::string& type, EdgeDirection direction) {
  EdgeSide side{type, direction};
  if (std::ranges::find(out, side) == out.end()) out.push_back(std::move(side));
}

void add_expand(std::vector<EdgeSide>& out, const op::Expand& e) {
  if (!e.rel_types) return;
  const bool both_ends = e.to_bound || e.shortest || e.direction == Direction::Undirected;
  for (const std::string& type : *e.rel_types) {
    if (both_ends || e.direction == Direction::Right) add(out, type, EdgeDirection::Outgoing);
    if (both_ends || e.direction == Direction::Left) add(out, type, EdgeDirection::Incoming);
  }
}

void add_multiway(std::vector<EdgeSide>& out, const op::MultiwayJoin& j) {
  auto rank = [&](std::uint64_t var) { return std::ranges::find(j.ordering, var) - j.ordering.begin(); };
  for (const MultiwayRelation& r : j.relations) {
    // Seen from the end bound first: a Right edge source -> target is its outgoing edge when
    // that end is the source, its incoming edge when it is the target (an undirected relation
    // is refused when the join runs).
    const bool from_source = rank(r.source) <= rank(r.target);
    const bool outgoing = (r.direction == Direction::Right) == from_source;
    for (const std::string& type : r.rel_types) {
      add(out, type, outgoing ? EdgeDirection::Outgoing : EdgeDirection::Incoming);
    }
  }
}

}  // namespace

std::vector<EdgeSide> edge_sides(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> hops;  // an operator before its inputs
  plan.any_of([&](const LogicalPlan& p) {
    if (p.is<op::Expand>() || p.is<op::MultiwayJoin>()) hops.push_back(&p);
    return false;
  });
  std::vector<EdgeSide> out;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (const auto* e = (*it)->get_if<op::Expand>()) add_expand(out, *e);
    if (const auto* j = (*it)->get_if<op::MultiwayJoin>()) add_multiway(out, *j);
  }
  return out;
}

}  // namespace velkor::query::ops
