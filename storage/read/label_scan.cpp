// Snapshot::scan_label: every live node of one label, newest version winning across memory and
// every node table, predicates and label tested on that newest version only.
#include <set>

#include "storage/ingest/write_record.h"
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

void project(core::PropertyMap& properties, const std::set<std::string>& keep) {
  core::PropertyMap kept;
  for (const auto& [name, value] : properties) {
    if (keep.contains(name)) kept.insert(name, value);
  }
  properties = std::move(kept);
}

}  // namespace

std::expected<std::vector<NodeView>, StorageError> Snapshot::scan_label(
    std::string_view label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  std::optional<std::set<std::string>> keep;
  if (projection) keep.emplace(projection->begin(), projection->end());

  NodeMergeMap merged;
  std::optional<StorageError> failed;
  auto visit = [&](const core::NodeId& id, const MemValue& v) {
    if (failed) return;
    if (v.is_tombstone()) {
      read::keep_newer_node(merged, id, v.lsn, std::nullopt);
      return;
    }
    auto record = NodeWriteRecord::from_json(v.value->view());
    if (!record) {
      failed = record.error();
      return;
    }
    if (!read::node_matches_predicates(record->properties, predicates)) {
      read::keep_newer_node(merged, id, v.lsn, std::nullopt);
      return;
    }
    if (keep) project(record->properties, *keep);
    read::keep_newer_node(merged, id, v.lsn,
                          NodeView{id, read::labels_from_ids(record->labels, manifest_.label_dict),
                                   std::move(record->properties), v.lsn, record->schema_version});
  };
  read::for_each_node(*memtable_, visit);
  if (!failed && overlay_) read::for_each_node(*overlay_, visit);
  if (failed) return std::unexpected(std::move(*failed));

  for (size_t pos : index_->node_tables()) {
    if (auto ok = read::scan_node_table(*this, manifest_.ssts[pos], predicates, keep, merged); !ok) {
      return std::unexpected(ok.error());
    }
  }
  std::vector<NodeView> out;
  for (auto& [id, v] : merged) {
    if (v.view && has_label(*v.view, label)) out.push_back(std::move(*v.view));
  }
  return out;
}

}  // namespace velkor::storage
