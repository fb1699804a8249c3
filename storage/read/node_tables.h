// Reads of node tables on behalf of the snapshot's node reads (lookup by id, label scan).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/errors.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/merge.h"
#include "storage/sst/predicates.h"

namespace velkor::storage {

class Snapshot;

namespace read {

// One version of a node as a source offers it to a merge; `view` is none for a tombstone or a
// version that fails the scan's predicates.
struct NodeEntry {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};

// The version of `id` in the node table `sst`: none when the table does not hold it, else its
// LSN and its view (none for a tombstone). Tables under the snapshot's whole-object threshold
// are decoded whole once (kept in the table cache) and binary-searched by node_id; larger ones
// are read by ranges (only the row groups whose node_id range covers the id).
std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(const Snapshot& snapshot,
                                                                                   const SstDescriptor& sst,
                                                                                   const core::NodeId& id);

// Every row of the node table `sst` in id order, appended to `rows`. Predicates are tested on a
// row's full property map (the declared columns they name are read even when `projection`
// leaves them out), then the map is reduced to `projection`. Rows of row groups the predicates'
// statistics ruled out are appended to `skipped` as hidden versions (they still shadow older
// versions of their ids).
std::expected<void, StorageError> scan_node_table(const Snapshot& snapshot, const SstDescriptor& sst,
                                                  std::span<const PropertyPredicate> predicates,
                                                  const std::optional<std::set<std::string>>& projection,
                                                  std::vector<NodeEntry>& rows, std::vector<NodeEntry>& skipped);

}  // namespace read

}  // namespace velkor::storage
