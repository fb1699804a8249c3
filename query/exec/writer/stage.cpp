// Staging of query writes: every version a query writes goes into the session's pending batch
// as a complete element (all labels, all properties, `schema_version` 1), and the run remembers
// it as the element's current state.
#include <algorithm>
#include <set>

#include "query/exec/writer/writer.h"
#include "storage/model/write_record.h"
#include "storage/read/snapshot.h"

namespace velkor::query::writer {

namespace {

constexpr std::uint64_t kQuerySchemaVersion = 1;

ExecResult<void> stage_key(storage::WriterSession& session, storage::MemKey key,
                           std::optional<platform::Bytes> value, std::uint64_t lsn) {
  if (auto ok = session.stage(std::move(key), std::move(value), lsn); !ok) {
    return std::unexpected(ExecError::storage(std::move(ok.error())));
  }
  return {};
}

}  // namespace

std::unique_ptr<SnapshotReader> WriteRun::pending_reader() const {
  storage::Snapshot snapshot = session.snapshot_with_pending();
  if (table_cache) snapshot.set_sst_cache(table_cache);
  // The session lists the types of committed and stored edges; a type that so far exists only
  // in this batch's staged writes must be readable too (DETACH DELETE, MERGE, MATCH after CREATE).
  std::vector<std::string> types = session.edge_types();
  std::set<std::string> staged;
  for (const auto& m : session.staged()) {
    if (const auto* e = m.key.as_edge()) staged.insert(e->edge_type);
  }
  if (!staged.empty()) {
    staged.insert(types.begin(), types.end());
    types.assign(staged.begin(), staged.end());
  }
  return std::make_unique<SnapshotReader>(std::move(snapshot), std::move(types));
}

NodeValue WriteRun::current(const NodeValue& bound) const {
  auto it = nodes.find(bound.id);
  return it == nodes.end() ? bound : it->second;
}

RelValue WriteRun::current(const RelValue& bound) const {
  auto it = edges.find(EdgeKey{bound.edge_type, bound.src, bound.dst});
  return it == edges.end() ? bound : it->second;
}

void WriteRun::refresh(Row& row, const std::string& variable) const {
  const RuntimeValue* v = row.get(variable);
  if (v == nullptr) return;
  if (const NodeValue* n = v->as_node()) {
    if (auto it = nodes.find(n->id); it != nodes.end() && !(it->second == *n)) row.bind(variable, RuntimeValue(it->second));
  } else if (const RelValue* r = v->as_rel()) {
    auto it = edges.find(EdgeKey{r->edge_type, r->src, r->dst});
    if (it != edges.end() && !(it->second == *r)) row.bind(variable, RuntimeValue(it->second));
  }
}

ExecResult<void> WriteRun::stage_node(const NodeValue& node, const core::PropertyMap& properties) {
  const std::uint64_t lsn = session.take_lsn();
  storage::NodeWriteRecord record{properties, kQuerySchemaVersion, {}};
  record.labels.reserve(node.labels.size());
  for (const auto& name : node.labels) record.labels.push_back(session.label_dict().get_or_insert(name));
  std::sort(record.labels.begin(), record.labels.end());
  record.labels.erase(std::unique(record.labels.begin(), record.labels.end()), record.labels.end());
  auto json = record.to_json();
  if (!json) return std::unexpected(ExecError::storage(std::move(json.error())));
  if (auto ok = stage_key(session, storage::MemKey::node(node.id), std::move(*json), lsn); !ok) return ok;
  nodes.insert_or_assign(node.id, node);
  return {};
}

ExecResult<void> WriteRun::stage_edge(const RelValue& rel, const core::PropertyMap& properties) {
  const std::uint64_t lsn = session.take_lsn();
  const storage::EdgeWriteRecord record{properties, kQuerySchemaVersion};
  auto json = record.to_json();
  if (!json) return std::unexpected(ExecError::storage(std::move(json.error())));
  if (auto ok = stage_key(session, storage::MemKey::edge(rel.edge_type, rel.src, rel.dst), std::move(*json), lsn);
      !ok) {
    return ok;
  }
  edges.insert_or_assign(EdgeKey{rel.edge_type, rel.src, rel.dst}, rel);
  return {};
}

ExecResult<void> WriteRun::stage_node_tombstone(const core::NodeId& id) {
  const std::uint64_t lsn = session.take_lsn();
  if (auto ok = stage_key(session, storage::MemKey::node(id), std::nullopt, lsn); !ok) return ok;
  nodes.erase(id);
  return {};
}

ExecResult<void> WriteRun::stage_edge_tombstone(const std::string& type, const core::NodeId& src,
                                                const core::NodeId& dst) {
  const std::uint64_t lsn = session.take_lsn();
  if (auto ok = stage_key(session, storage::MemKey::edge(type, src, dst), std::nullopt, lsn); !ok) return ok;
  edges.erase(EdgeKey{type, src, dst});
  return {};
}

}  // namespace velkor::query::writer
