// The two-ended shortest-walk search (see shortest_walk.h).
//
// Each side maps every node it has reached to its hop count from its end and the edge it came
// by. The sides grow by whole hops. Before a hop the two reached sets are disjoint, so every
// walk is longer than the two depths together; the hop that first makes them meet reaches the
// node at that side's new depth on every shortest walk, so the shortest meeting found in that
// hop is a shortest walk.
#include "query/exec/ops/shortest_walk.h"

#include <algorithm>
#include <unordered_map>

namespace velkor::query::ops {

namespace {

struct Reached {
  std::uint32_t depth = 0;
  std::optional<WalkStep> link;  // the edge this node was reached by and the node it came from
};

using ReachedMap = std::unordered_map<core::NodeId, Reached>;

}  // namespace

ExecResult<std::optional<std::vector<WalkStep>>> shortest_walk(const OpContext& c, HopPartners& partners,
                                                               const core::NodeId& from,
                                                               const core::NodeId& to) {
  using Out = std::optional<std::vector<WalkStep>>;
  const std::uint32_t max_hops = partners.max_hops();
  ReachedMap seen[2];
  std::vector<core::NodeId> frontier[2] = {{from}, {to}};
  std::uint32_t depth[2] = {0, 0};
  seen[0].emplace(from, Reached{});
  seen[1].emplace(to, Reached{});
  while (!frontier[0].empty() && !frontier[1].empty() && depth[0] + depth[1] < max_hops) {
    if (auto d = c.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    const int side = frontier[0].size() <= frontier[1].size() ? 0 : 1;
    const int other = 1 - side;
    std::vector<core::NodeId> next;
    std::optional<core::NodeId> meet;
    std::uint32_t best = 0;
    for (const core::NodeId& node : frontier[side]) {
      auto edges = side == 0 ? partners.edges(node) : partners.edges_reversed(node);
      if (!edges) return std::unexpected(std::move(edges.error()));
      for (RelValue& e : *edges) {
        const core::NodeId partner = partners.partner(e, node, side == 1);
        if (seen[side].contains(partner)) continue;
        // Only live nodes are passed through; either end is reached live.
        if (partner != to && partner != from) {
          auto live = partners.passes(partner);
          if (!live) return std::unexpected(std::move(live.error()));
          if (!*live) continue;
        }
        auto it = seen[side].try_emplace(partner).first;
        it->second = Reached{depth[side] + 1, WalkStep{std::move(e), node}};
        next.push_back(partner);
        if (auto c2 = c.check_row_cap(next.size()); !c2) return std::unexpected(std::move(c2.error()));
        if (auto o = seen[other].find(partner); o != seen[other].end()) {
          const std::uint32_t length = depth[side] + 1 + o->second.depth;
          if (!meet || length < best) {
            meet = partner;
            best = length;
          }
        }
      }
    }
    depth[side] += 1;
    frontier[side] = std::move(next);
    if (!meet) continue;
    if (best > max_hops) return Out();
    // From the meeting node back to `from`, then on to `to`.
    std::vector<WalkStep> steps;
    core::NodeId at = *meet;
    for (const Reached* r = &seen[0].at(at); r->link; r = &seen[0].at(at)) {
      steps.push_back(WalkStep{r->link->first, at});
      at = r->link->second;
    }
    std::reverse(steps.begin(), steps.end());
    at = *meet;
    for (const Reached* r = &seen[1].at(at); r->link; r = &seen[1].at(at)) {
      steps.push_back(WalkStep{r->link->first, r->link->second});
      at = r->link->second;
    }
    return Out(std::move(steps));
  }
  return Out();
}

}  // namespace velkor::query::ops
