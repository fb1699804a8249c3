// Reads of node tables on behalf of the snapshot's node reads (lookup by id, label scan).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/columnar/array.h"
#include "storage/cache/sst_cache.h"
#include "storage/errors.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/model/merge.h"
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
// LSN and its view (none for a tombstone). The table is opened once (`open_node_table`, kept in
// the table cache) and searched by node_id through the node_id column of the row groups whose
// range covers the id, the row itself read from the pages that hold it (DecodedNodeTable::row)
// unless its group is decoded whole; a table read by ranges fetches only the blocks under what
// is read. With `wanted`, the view holds only those properties, and a decoded row takes only
// them from its overflow object.
std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(
    const Snapshot& snapshot, const SstDescriptor& sst, const core::NodeId& id,
    const std::set<std::string>* wanted = nullptr);

// Marks `held[i]` for each id of `ids` (ascending) that a row of the node table `sst` holds (a
// version or a tombstone): found in the node_id column of a row group whose statistics cover it
// (`node_table_version` searches the same groups); ids marked already are not looked for.
// Whether a node is there, without reading what it holds. The deadline (a background job's stop)
// is checked before each group is read.
std::expected<void, StorageError> mark_held_ids(const Snapshot& snapshot, const SstDescriptor& sst,
                                                std::span<const core::NodeId> ids, std::vector<uint8_t>& held);

// Reads ahead the rows of `ids` (ascending, each once) in the node table `sst` that
// `node_table_version` with `wanted` reads with every column, the rows of a group together
// (DecodedNodeTable::read_rows) and the groups side by side on the snapshot's worker lanes
// (nothing once they are all decoded whole): the later calls for those ids then find them
// kept, and a query meeting a few rows of many groups pays for their pages rather than a whole
// decode of each group (a group it meets more often is decoded whole, as its calls one by one
// would end). Changes no answer and reports nothing: a read that fails here keeps nothing, and
// the call for that id meets the failure itself, in the caller's order.
void read_ahead_table_rows(const Snapshot& snapshot, const SstDescriptor& sst, std::span<const core::NodeId> ids,
                           const std::set<std::string>* wanted);

// Reads ahead what `node_table_version` with no wanted property (a row's liveness and labels)
// reads of the rows of `ids` (ascending, each once) in the node table `sst`: the rows of a
// group together (DecodedNodeTable::read_narrow_rows, which decodes those columns over the
// whole group at once where the lookups would come to it) and the groups side by side on the
// snapshot's worker lanes. Changes no answer and reports nothing: a read that fails here keeps
// nothing, and the lookup meets the failure itself.
void read_ahead_liveness(const Snapshot& snapshot, const SstDescriptor& sst, std::span<const core::NodeId> ids);

// The node table `sst` opened (its row groups decoded on first use): the snapshot's memo, the
// table cache, else opened (deadline checked) and checked, then kept in both. A table under the
// snapshot's whole-object threshold, or whose bytes the table cache holds, is read whole; a
// larger one by ranges (its footer now, from the table cache's Parquet metadata when kept
// there, and the blocks under a row group's chunks when a read first needs them, kept with the
// table: nodes::ObjectRangeSource), with the errors of ranged reads
// (nodes::checked_ranged_metadata, nodes::ranged_read_error).
std::expected<std::shared_ptr<const DecodedNodeTable>, StorageError> open_node_table(const Snapshot& snapshot,
                                                                                   const SstDescriptor& sst);

// The newest version seen so far of each id a batch lookup asks for (none: a tombstone).
using NodeVersions = std::unordered_map<core::NodeId, Versioned<NodeView>>;

// Offers the rows of the node table `sst` whose id is in `ids` (ascending, each once) to `best`,
// in row order: a row replaces the id's entry only with a strictly greater LSN, and is decoded
// only then. The table is opened once per snapshot (`open_node_table`); only the row groups
// whose node_id statistics cover an id are read: few ids in a large group are found through its
// node_id column and their rows read alone, more are met by decoding the group whole.
std::expected<void, StorageError> offer_table_versions(const Snapshot& snapshot, const SstDescriptor& sst,
                                                       std::span<const core::NodeId> ids, NodeVersions& best);

// Candidate ids for `property` equal to one of `keys` (by NodeLabelColumn::numeric_key) among
// the rows of `label` in the node table `sst`, found without listing the label's rows or building
// its column: the label's rows are found from the __labels column of the groups that may hold
// them, and their overflow objects are read a page at a time through row windows (pages without
// such a row are not decoded) and kept nowhere. Every row whose value's key is one of `keys` is
// proposed (the caller settles each by a lookup). None when the column is the way instead: the
// table cache holds it, the property has a declared column in the table, every group that may
// hold the label is decoded whole (the build then reads nothing a walk would not), or the asks
// answered this way have cost what building the column costs (rent-or-buy, counted in rows with
// the table: each ask the rows of the groups' __labels it decoded or of the groups it found
// decoded, and the overflow objects it read; the build the rows of those groups), so that a
// label asked often is built and indexed once.
std::expected<std::optional<std::vector<core::NodeId>>, StorageError> numeric_candidates_unbuilt(
    const Snapshot& snapshot, const SstDescriptor& sst, std::string_view label, std::string_view property,
    std::span<const double> keys);

// One node table as a label scan reads it: the rows that carry the label (`NodeLabelRows`,
// cached; listed from the system columns alone of the row groups that may hold them), their
// properties decoded one column at a time (`NodeLabelColumn`, cached; only that property's
// columns read, a page window at a time) or one row at a time (the row's group decoded whole
// then), and probes of any row's version by id. A scan whose rows and columns are cached decodes
// nothing. Holds the decoded table; borrows the snapshot and the descriptor, which must outlive
// it. Without a label it offers the rows that carry none; those rows and columns are not cached
// (every text may name a label, so no cache key is free for them).
class LabelTable {
 public:
  static std::expected<LabelTable, StorageError> open(const Snapshot& snapshot, const SstDescriptor& sst,
                                                      std::optional<std::string_view> label);

  const std::vector<NodeLabelRows::Row>& rows() const { return rows_->rows; }
  // The LSN of the table's row of `id` (live, of any label, or a tombstone); none when absent.
  // Decodes the row group that holds the id when the label's rows did not need it.
  std::expected<std::optional<uint64_t>, StorageError> version_lsn(const core::NodeId& id) const;
  // `property` of every label row, aligned with `rows()`.
  std::expected<std::shared_ptr<const NodeLabelColumn>, StorageError> column(const std::string& property) const;
  // Label row `i` read whole: declared columns, then the overflow object over them.
  std::expected<NodeView, StorageError> view(size_t i) const;
  // Label row `i` with only the given properties, taken from `columns` (aligned with `rows()`).
  NodeView projected_view(size_t i, std::span<const std::string> names,
                          std::span<const std::shared_ptr<const NodeLabelColumn>> columns) const;

  struct Columns;  // the system and declared columns of one batch

 private:
  LabelTable() = default;

  const Snapshot* snapshot_ = nullptr;
  const SstDescriptor* sst_ = nullptr;
  std::string key_;
  std::optional<std::string> label_;
  // The columns of group `g` decoded whole, decoded on first use and kept with this table.
  std::expected<const Columns*, StorageError> whole_group(size_t g) const;

  std::shared_ptr<const DecodedNodeTable> table_;
  // By row group: the groups a whole row was read from and their columns, filled on first use
  // (null and none for the others).
  std::shared_ptr<std::vector<std::shared_ptr<const DecodedNodeTable::Group>>> groups_;
  std::shared_ptr<std::vector<std::optional<Columns>>> columns_;
  std::shared_ptr<const NodeLabelRows> rows_;
};

}  // namespace read

}  // namespace velkor::storage
