// Reads of one node table on behalf of the snapshot's node reads (lookup by id, label scan).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "storage/errors.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/merge.h"
#include "storage/sst/predicates.h"

namespace velkor::storage {

class Snapshot;

namespace read {

// The version of `id` in the node table `sst`: none when the table does not hold it, else its
// LSN and its view (none for a tombstone).
std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(const Snapshot& snapshot,
                                                                                   const SstDescriptor& sst,
                                                                                   const core::NodeId& id);

// Offers every row of the node table `sst` to `merged`: a tombstone, a row failing `predicates`
// (tested on all its properties) as a hidden version, else its view reduced to `projection`.
std::expected<void, StorageError> scan_node_table(const Snapshot& snapshot, const SstDescriptor& sst,
                                                  std::span<const PropertyPredicate> predicates,
                                                  const std::optional<std::set<std::string>>& projection,
                                                  NodeMergeMap& merged);

}  // namespace read

}  // namespace velkor::storage
