// The reads a load makes of the stored graph: the nodes of a label and the edges of a type, as
// the last commit left them (staged writes are not seen). Only the embedder check and the prune
// phase read; a plain load never does.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/errors.h"
#include "storage/graph_store.h"

namespace velkor::markdown::load {

struct StoredNode {
  core::NodeId id;
  core::PropertyMap properties;  // only the projected names when a projection is given
};

struct StoredEdge {
  core::NodeId src;
  core::NodeId dst;
};

class StoredGraph {
 public:
  virtual ~StoredGraph() = default;
  // Live nodes carrying `label`, ascending by id.
  virtual std::expected<std::vector<StoredNode>, storage::StorageError> scan_label(
      std::string_view label, const std::optional<std::vector<std::string>>& projection) = 0;
  // Live edges of `edge_type`, ascending by (source, destination).
  virtual std::expected<std::vector<StoredEdge>, storage::StorageError> scan_edge_type(std::string_view edge_type) = 0;
};

// The committed graph of `store`, through one snapshot taken now (memtable and tables merged,
// the newest version winning); writes staged after that are not seen.
std::unique_ptr<StoredGraph> committed_graph(const storage::GraphStore& store);

}  // namespace velkor::markdown::load
