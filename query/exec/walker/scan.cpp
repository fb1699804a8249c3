// Label-driven reads: NodeScan (also limited), NodeById, NodeByPropertyValue, EdgeTypeCount.
#include <unordered_set>

#include "query/exec/key.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/scan_predicates.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

// Reads label by label and passes each list of nodes through `take`, which applies the predicates
// left over from the storage read, binds the alias and says when to stop. The limit counts nodes
// that passed, not nodes scanned.
ExecResult<RowList> node_scan(Walker& w, const op::NodeScan& o,
                              std::optional<std::uint64_t> limit) {
  ops::ScanPredicates preds = ops::split_scan_predicates(o.predicates, w.params(), w.context());
  RowList out;
  // Without a label every label is scanned, then the nodes that carry none; a node carrying
  // several labels is produced once, under the first of them.
  const bool unlabelled = !o.label.has_value();
  std::unordered_set<core::NodeId> seen;
  // Adds the scanned nodes that pass; true once the limit is reached.
  auto take = [&](std::vector<NodeValue>& nodes) -> ExecResult<bool> {
    for (NodeValue& n : nodes) {
      // Tested before a node is taken, so a limit of 0 gives no row and the output never grows
      // past the limit.
      if (limit && out.size() >= *limit) return true;
      // The id is recorded before the predicates run, so a node rejected under one label is not
      // tested again under the next. With a label given, `seen` stays empty.
      if (unlabelled && !seen.insert(n.id).second) continue;
      auto keep = preds.matches_rest(n);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
      Row row;
      // The move comes last because the id and the properties of `n` are read above.
      row.bind(o.alias, RuntimeValue(std::move(n)));
      out.push_back(std::move(row));
    }
    if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    return false;
  };
  for (const std::string& label : ops::scan_labels(o.label, w.graph())) {
    auto nodes = ops::read(w.graph().scan_label(label, o.projected_properties, preds.storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto full = take(*nodes);
    if (!full) return std::unexpected(std::move(full.error()));
    // Stopping here leaves the remaining labels, and the nodes without a label, unread.
    if (*full) return out;
  }
  if (unlabelled) {
    auto nodes = ops::read(w.graph().scan_unlabelled(o.projected_properties, preds.storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // Only the error matters here: nothing is read after this list, so both answers of `take` lead
    // to the same return.
    if (auto full = take(*nodes); !full) return std::unexpected(std::move(full.error()));
  }
  return out;
}

// Gives at most one row per input row: a row whose lookup finds no node is dropped, so the output
// cannot outgrow the input.
ExecResult<RowList> node_by_id(Walker& w, const op::NodeById& o, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto node = ops::lookup_by_id(w, o, row);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!*node) continue;
    row.bind(o.alias, RuntimeValue(std::move(**node)));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> node_by_property(Walker& w, const op::NodeByPropertyValue& o, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto nodes = ops::lookup_by_property(w, o, row);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      // The last match takes the input row itself and the earlier ones copy it: three nodes cost
      // two copies and one move. Moving any sooner would leave the later matches an emptied row.
      // With no nodes found, the input row gives nothing.
      Row bound = i + 1 == nodes->size() ? std::move(row) : row;
      bound.bind(o.alias, RuntimeValue(std::move((*nodes)[i])));
      out.push_back(std::move(bound));
    }
    if (o.all_matches) {
      if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    }
  }
  return out;
}

// Adds the counts into one total and, unless the count fails, gives exactly one row, holding 0
// when there is nothing to add.
ExecResult<RowList> edge_type_count(Walker& w, const op::EdgeTypeCount& o) {
  auto counts = ops::count_visible_edges(w, o.rel_types);
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::uint64_t total = 0;
  for (std::uint64_t n : *counts) total += n;
  Row row;
  row.bind(o.alias, RuntimeValue(static_cast<std::int64_t>(total)));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace velkor::query::walker
