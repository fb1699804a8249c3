// The sides of the edge types a read plan's hops look edges up by: what a query may open ahead
// of the hops that read them.
#pragma once

#include <vector>

#include "query/exec/graph_reader.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Each (edge type, direction) the plan's operators may look edges up by, once, an operator's
// after those of its inputs (roughly the order a run first reads them):
//   - an Expand of named types reads each type at its `from` end (Right: outgoing, Left:
//     incoming, undirected: both); one whose ends are both bound (`to_bound`, a shortest path)
//     may walk from either end, so it reads both sides;
//   - a MultiwayJoin reads each relation from the end its `ordering` binds first, as it binds
//     the other end from its partners.
// An Expand of any type lists nothing (it would read every type's tables, most of which a
// lookup of a few nodes skips), and neither do the subplans of expressions.
std::vector<EdgeSide> edge_sides(const LogicalPlan& plan);

}  // namespace velkor::query::ops
