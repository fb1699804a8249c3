#include "markdown/load/stored_graph.h"

#include <algorithm>

namespace velkor::markdown::load {
namespace {

using storage::StorageError;

class MemtableGraph final : public StoredGraph {
 public:
  explicit MemtableGraph(const storage::WriterSession& session)
      : memtable_(session.memtable_shared()), labels_(session.label_dict()),
        has_tables_(!session.manifest().manifest.ssts.empty()) {}

  std::expected<std::vector<StoredNode>, StorageError> scan_label(
      std::string_view label, const std::optional<std::vector<std::string>>& projection) override {
    if (auto err = refuse_tables()) return std::unexpected(std::move(*err));
    std::vector<StoredNode> out;
    const auto label_id = labels_.find(label);
    if (!label_id || !memtable_) return out;
    for (const auto& [key, value] : *memtable_) {
      const auto* node = key.as_node();
      if (!node) break;  // node keys sort before edge keys
      if (value.is_tombstone()) continue;
      auto record = storage::NodeWriteRecord::from_json(value.value->view());
      if (!record) return std::unexpected(std::move(record.error()));
      if (std::find(record->labels.begin(), record->labels.end(), *label_id) == record->labels.end()) continue;
      StoredNode n{node->id, {}};
      if (projection) {
        for (const auto& name : *projection)
          if (const auto* v = record->properties.find(name)) n.properties.insert(name, *v);
      } else {
        n.properties = std::move(record->properties);
      }
      out.push_back(std::move(n));
    }
    return out;
  }

  std::expected<std::vector<StoredEdge>, StorageError> scan_edge_type(std::string_view edge_type) override {
    if (auto err = refuse_tables()) return std::unexpected(std::move(*err));
    std::vector<StoredEdge> out;
    if (!memtable_) return out;
    const storage::MemKey from = storage::MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId());
    for (auto it = memtable_->lower_bound(from); it != memtable_->end(); ++it) {
      const auto* edge = it->first.as_edge();
      if (!edge || edge->edge_type != edge_type) break;
      if (!it->second.is_tombstone()) out.push_back({edge->src, edge->dst});
    }
    return out;
  }

 private:
  std::optional<StorageError> refuse_tables() const {
    if (!has_tables_) return std::nullopt;
    return StorageError(StorageError::Precondition{
        "the vault loader reads the stored graph from the memtable only, and this namespace has flushed tables"});
  }

  storage::SharedMemtable memtable_;
  const core::LabelDict& labels_;
  bool has_tables_;
};

}  // namespace

std::unique_ptr<StoredGraph> committed_graph(const storage::WriterSession& session) {
  return std::make_unique<MemtableGraph>(session);
}

}  // namespace velkor::markdown::load
