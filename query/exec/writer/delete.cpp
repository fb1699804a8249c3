// DELETE and DETACH DELETE: tombstones, never a read or check of the element deleted. Plain
// DELETE of a node leaves its relationships stored (reachable from their other end); DETACH
// first tombstones every relationship of the node, of every type the namespace or this batch
// holds, read through a fresh pending-inclusive snapshot per type.
#include <fmt/format.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

constexpr std::size_t kDeadlineEvery = 1024;

ExecResult<void> detach(WriteRun& run, const core::NodeId& id) {
  const std::vector<std::string> types = run.pending_reader()->edge_type_names();
  for (const auto& type : types) {
    if (auto ok = run.ctx.check_deadline(); !ok) return ok;
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    {
      auto reader = run.pending_reader();
      for (EdgeDirection side : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
        auto edges = reader->edges(id, type, side, false);
        if (!edges) return std::unexpected(ExecError::storage(std::move(edges.error())));
        for (const auto& e : *edges) pairs.emplace_back(e.src, e.dst);
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i % kDeadlineEvery == 0) {
        if (auto ok = run.ctx.check_deadline(); !ok) return ok;
      }
      if (auto ok = run.stage_edge_tombstone(type, pairs[i].first, pairs[i].second); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

ExecResult<void> delete_targets(WriteRun& run, const op::Delete& o, const Row& row) {
  for (const auto& target : o.targets) {
    auto v = expr::evaluate(target, row, run.params, run.ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) continue;
    if (const RelValue* r = v->as_rel()) {
      if (auto ok = run.stage_edge_tombstone(r->edge_type, r->src, r->dst); !ok) return ok;
      continue;
    }
    if (const NodeValue* n = v->as_node()) {
      if (o.detach) {
        if (auto ok = detach(run, n->id); !ok) return ok;
      }
      if (auto ok = run.stage_node_tombstone(n->id); !ok) return ok;
      continue;
    }
    return std::unexpected(ExecError::runtime(
        fmt::format("DELETE target must be a Node, Relationship or NULL, got {}", v->type_name())));
  }
  return {};
}

}  // namespace velkor::query::writer
