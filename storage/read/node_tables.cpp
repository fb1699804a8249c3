#include "storage/read/node_tables.h"

#include "storage/read/snapshot.h"

namespace velkor::storage::read {

std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(const Snapshot&,
                                                                                   const SstDescriptor& sst,
                                                                                   const core::NodeId&) {
  return std::unexpected(StorageError::invariant("node table " + sst.path + " cannot be read by this build"));
}

std::expected<void, StorageError> scan_node_table(const Snapshot&, const SstDescriptor& sst,
                                                  std::span<const PropertyPredicate>,
                                                  const std::optional<std::set<std::string>>&, NodeMergeMap&) {
  return std::unexpected(StorageError::invariant("node table " + sst.path + " cannot be read by this build"));
}

}  // namespace velkor::storage::read
