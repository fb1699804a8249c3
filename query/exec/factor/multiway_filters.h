// What the multiway join keeps for the filters it takes from a pattern's WHERE: the partner
// lists a relationship's conditions leave, the conditions on nodes with the variables they
// read, and the small expression walks that sort them.
//
// A relationship's conditions are tested once per edge, either on a node's edges as the join
// first binds the node (`PassingPartners`) or on the whole type's edges in one pass
// (`PassingEdges`, kept as a sorted adjacency per side, `PassingAdjacency`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/ast/expr.h"
#include "query/exec/ops/passing_lists.h"
#include "query/exec/ops/properties_read.h"

namespace velkor::query::factor {

// A node's partners over the edges that pass a relationship's conditions, ascending: one entry
// per edge (for a match's edge count) and, where an edge repeats a partner, each partner once
// (for the intersections).
struct PassingPartners {
  std::vector<core::NodeId> per_edge;
  std::vector<core::NodeId> once;  // filled only with `repeats`
  bool repeats = false;

  // From the partners of the passing edges, in any order.
  static PassingPartners from(std::vector<core::NodeId> partners);
};

using ops::PassingAdjacency;

// One type's edges that pass a relationship's conditions, read in one pass over the type.
struct PassingEdges {
  bool read = false;    // whether the type has been asked for
  bool usable = false;  // the reader scanned the type, and no pair repeats
  std::vector<std::pair<core::NodeId, core::NodeId>> edges;  // (source, target)
  std::optional<PassingAdjacency> outgoing, incoming;
};

// A condition on nodes and the join's variables it reads.
struct NodeCondition {
  const Expr* expr = nullptr;
  std::vector<std::uint64_t> vars;
};

using ops::properties_read;

using ops::without_name;

}  // namespace velkor::query::factor
