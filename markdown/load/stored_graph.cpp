// The stored-graph reads of a load, through one snapshot of the committed state. Reads happen only
// for a sync or a prune, before any write of the load is staged, so they see exactly what the
// last commit left and none of the load's own writes.
#include "markdown/load/stored_graph.h"

#include "storage/read/snapshot.h"

namespace velkor::markdown::load {
namespace {

using storage::StorageError;

class SnapshotGraph final : public StoredGraph {
 public:
  explicit SnapshotGraph(storage::Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  std::expected<std::vector<StoredNode>, StorageError> scan_label(
      std::string_view label, const std::optional<std::vector<std::string>>& projection) override {
    auto views = snapshot_.scan_label(label, {}, projection);
    if (!views) return std::unexpected(std::move(views.error()));
    std::vector<StoredNode> out;
    out.reserve(views->size());
    for (auto& v : *views) out.push_back({v.id, std::move(v.properties)});
    return out;
  }

  std::expected<std::vector<StoredEdge>, StorageError> scan_edge_type(std::string_view edge_type) override {
    auto views = snapshot_.scan_edge_type(edge_type);
    if (!views) return std::unexpected(std::move(views.error()));
    std::vector<StoredEdge> out;
    out.reserve(views->size());
    for (const auto& v : *views) out.push_back({v.src, v.dst});
    return out;
  }

 private:
  storage::Snapshot snapshot_;
};

}  // namespace

std::unique_ptr<StoredGraph> committed_graph(const storage::GraphStore& store) {
  return std::make_unique<SnapshotGraph>(store.snapshot());
}

}  // namespace velkor::markdown::load
