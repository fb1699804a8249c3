// Staging of query writes: every version a query writes goes into the store's pending batch
// as a complete element (all labels, all properties, `schema_version` 1), and the run remembers
// it as the element's current state.
#include "query/exec/writer/writer.h"

#include "query/exec/ops/lookup.h"

namespace velkor::query::writer {

namespace {

// A staging result as the run reports it.
ExecResult<void> staged(const std::expected<std::uint64_t, storage::StorageError>& lsn) {
  if (!lsn) return std::unexpected(ExecError::storage(lsn.error()));
  return {};
}

// The tree node and entry of an element the run remembers.
template <class Map>
constexpr std::uint64_t kRemembered = sizeof(typename Map::value_type) + 32;

}  // namespace

std::unique_ptr<SnapshotReader> WriteRun::pending_reader() const {
  storage::Snapshot snapshot = store.snapshot_with_pending();
  if (table_cache) snapshot.set_sst_cache(table_cache);
  // The snapshot's edge types include the types that so far exist only in this batch's staged
  // writes, so they are readable too (DETACH DELETE, MERGE, MATCH after CREATE).
  return std::make_unique<SnapshotReader>(std::move(snapshot));
}

NodeValue WriteRun::current(const NodeValue& bound) const {
  auto it = nodes.find(bound.id);
  return it == nodes.end() ? bound : it->second;
}

RelValue WriteRun::current(const RelValue& bound) const {
  auto it = edges.find(EdgeKey{bound.edge_type, bound.src, bound.dst});
  return it == edges.end() ? bound : it->second;
}

ExecResult<void> WriteRun::refresh(Row& row, const std::string& variable) const {
  const RuntimeValue* v = row.get(variable);
  if (v == nullptr) return {};
  if (const NodeValue* n = v->as_node()) {
    if (auto it = nodes.find(n->id); it != nodes.end()) {
      if (!(it->second == *n) || !n->whole()) row.bind(variable, RuntimeValue(it->second));
    } else if (!n->whole()) {
      // A value read in part is never written back: the node is read whole, as this run's
      // snapshot (its own writes included) holds it.
      auto reader = pending_reader();
      auto whole = ops::lookup_node_any_label(*reader, n->id, std::nullopt);
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (*whole) row.bind(variable, RuntimeValue(std::move(**whole)));
    }
  } else if (const RelValue* r = v->as_rel()) {
    auto it = edges.find(EdgeKey{r->edge_type, r->src, r->dst});
    if (it != edges.end() && !(it->second == *r)) row.bind(variable, RuntimeValue(it->second));
  }
  return {};
}

ExecResult<void> WriteRun::stage_node(const NodeValue& node, const core::PropertyMap& properties, bool remember) {
  if (!node.whole()) return std::unexpected(ExecError::node_read_in_part("a write"));
  if (auto ok = staged(store.put_node(node.id, node.labels, properties, storage::kQuerySchemaVersion)); !ok) return ok;
  // The record, the version a row binds and, when remembered, the run's own copy of it.
  const std::uint64_t element = approx_bytes(node);
  std::uint64_t bytes = store.last_pending_bytes() + element;
  if (remember) bytes += element + kRemembered<decltype(nodes)>;
  if (auto ok = charge.add(bytes); !ok) return ok;
  if (remember) {
    nodes.insert_or_assign(node.id, node);
  } else {
    nodes.erase(node.id);
  }
  return {};
}

ExecResult<void> WriteRun::stage_edge(const RelValue& rel, const core::PropertyMap& properties) {
  if (auto ok = staged(store.put_edge(rel.edge_type, rel.src, rel.dst, properties, storage::kQuerySchemaVersion)); !ok) {
    return ok;
  }
  const std::uint64_t bytes = store.last_pending_bytes() + 2 * approx_bytes(rel) + kRemembered<decltype(edges)>;
  if (auto ok = charge.add(bytes); !ok) return ok;
  edges.insert_or_assign(EdgeKey{rel.edge_type, rel.src, rel.dst}, rel);
  return {};
}

ExecResult<void> WriteRun::stage_node_tombstone(const core::NodeId& id) {
  if (auto ok = staged(store.delete_node(id)); !ok) return ok;
  if (auto ok = charge.add(store.last_pending_bytes()); !ok) return ok;
  nodes.erase(id);
  return {};
}

ExecResult<void> WriteRun::stage_edge_tombstone(const std::string& type, const core::NodeId& src,
                                                const core::NodeId& dst) {
  if (auto ok = staged(store.delete_edge(type, src, dst)); !ok) return ok;
  if (auto ok = charge.add(store.last_pending_bytes()); !ok) return ok;
  edges.erase(EdgeKey{type, src, dst});
  return {};
}

}  // namespace velkor::query::writer
