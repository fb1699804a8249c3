// The shortest walk between two nodes, searched from both ends.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "query/exec/ops/hop.h"

namespace velkor::query::ops {

// One hop of a walk: the relationship taken and the node it reaches.
using WalkStep = std::pair<RelValue, core::NodeId>;

// A walk of fewest hops (at least one, at most the expansion's maximum) from `from` to another
// node `to` over the edges `partners` follows, as its steps in order; none when no such walk
// exists. Both ends grow a frontier a hop at a time, the smaller one first, and keep for each
// node reached the edge it was reached by; once they meet, the walk is read off those links.
// Nodes on the way are read only to know they are live (`HopPartners::passes`). Which walk is given among several of the fewest hops is left
// open, so callers use it only where nothing reads more of the walk than its length.
ExecResult<std::optional<std::vector<WalkStep>>> shortest_walk(const OpContext& c, HopPartners& partners,
                                                               const core::NodeId& from,
                                                               const core::NodeId& to);

}  // namespace velkor::query::ops
