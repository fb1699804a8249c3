// The node table reader: schema check, row-group selection by statistics, and decoding of rows
// into ids, tombstones, LSNs, label sets and property maps. Tables are read from memory here;
// ranged.h reads large tables by byte ranges from the store.
//
// Usage:
//   auto table = nodes::check_node_schema(bytes, label_def);        // once per table
//   auto read = nodes::read_node_sst(*table, predicates, projection); // scans, batched lookups
//   auto match = nodes::read_node_columns(*table, key, label_names, fallback);  // one id
//
// The label definition a table is read with decides which prop_ columns it must have (the
// snapshot takes the label named by the table's scope; the flush's tables have an empty scope
// and so only the six system columns).
//
// Errors: open, build and read failures are `Invariant` prefixed "parquet open: ", "parquet
// build: ", "parquet read: " (a table read by ranges: ranged.h's texts); a schema that does not fit the label definition is `Corrupted` at
// "<in-memory>"; missing or mistyped columns and bad cells are `Invariant`; JSON failures are
// `Json`. Nothing is cached; every call stands alone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "platform/bytes/bytes.h"
#include "platform/columnar/record_batch.h"
#include "platform/parquet/reader.h"
#include "platform/runtime/worker_pool.h"
#include "storage/errors.h"
#include "storage/sst/errors.h"
#include "storage/sst/nodes/node_view.h"
#include "storage/sst/predicates.h"

namespace velkor::storage::nodes {

using sst_errors::kInMemoryPath;

class ObjectRangeSource;

// A node table whose file schema fits its label definition: held in memory (`bytes`), or read
// by ranges from the store (`source`, with `bytes` empty), only the row groups and columns a
// read asks for being fetched. Immutable; copies share the bytes, the source and the decoded
// footer.
struct CheckedNodeTable {
  core::LabelDef label;
  platform::Bytes bytes;
  platform::columnar::SchemaPtr schema;          // the file's record-batch schema
  platform::parquet::MetadataPtr metadata;       // the decoded footer
  std::shared_ptr<ObjectRangeSource> source;     // set for a table read by ranges
  // Set for a table read by ranges: a group decoded whole has its pages decompressed on these
  // lanes side by side (platform::parquet::ReadOptions::lanes).
  platform::parquet::PageLanes lanes;
};

// Opens the table and compares its fields with node_sst_schema(label.properties): equal count,
// and per field equal names and types (nullability and metadata are not compared).
std::expected<CheckedNodeTable, StorageError> check_node_schema(platform::Bytes bytes, core::LabelDef label);

// Whether the readers accept every section of a table: its footer, its schema for `label`, and
// each row group decoded whole (page limits and checksums, the decode budget, 32-bit offsets).
// Decodes one row group at a time and keeps nothing. The flush runs it on the table it is about
// to publish; the error is the reader's own.
std::expected<void, StorageError> check_node_sst_readable(const platform::Bytes& bytes, const core::LabelDef& label);
// The same, with up to kRowGroupsReadAtOnce row groups decoded at once on `pool`; the error is
// the one-thread form's (that of the first failing row group).
inline constexpr size_t kRowGroupsReadAtOnce = 4;
std::expected<void, StorageError> check_node_sst_readable(const platform::Bytes& bytes, const core::LabelDef& label,
                                                          platform::runtime::WorkerPool& pool);

// The field comparison of check_node_schema on a schema alone.
std::expected<void, StorageError> check_node_schema_fields(const platform::columnar::Schema& file,
                                                           const core::LabelDef& label);

// One row of a row group that the statistics skipped: its id and LSN, and whether it is a
// tombstone. A skipped row still shadows older versions of its id elsewhere (an older table or
// an older row group can hold a version that matches the predicates): a merge must count it
// as the newest version of that id and then drop it, never let an older version through.
struct SkippedRow {
  core::NodeId id;
  uint64_t lsn = 0;
  friend bool operator==(const SkippedRow&, const SkippedRow&) = default;
};

struct NodeSstRead {
  // The kept row groups, one batch per group in file order.
  std::vector<platform::columnar::RecordBatch> batches;
  // The rows of the row groups the predicates' statistics ruled out, in file order.
  std::vector<SkippedRow> skipped;
};

// The null count a statistics record carries when the chunk's statistics give none (no column,
// no statistics, or statistics without a null count): unknown, so any number of nulls may be
// there and an IS NULL test keeps the group.
inline constexpr uint64_t kUnknownNullCount = UINT64_MAX;

// Row groups are kept when every predicate may match the chunk statistics of its property's
// prop_ column (a predicate on a property without such a column keeps every group, except an
// `In` with an empty list, which keeps none). `projection`, when given, reads the six system
// columns and the prop_ columns of the listed declared properties only.
std::expected<NodeSstRead, StorageError> read_node_sst(const CheckedNodeTable& table,
                                                       std::span<const PropertyPredicate> predicates,
                                                       const std::optional<std::vector<std::string>>& projection);

// The statistics record of one predicate's property in one row group (the form
// `PropertyPredicate::may_match_stats` tests).
PropertyColumnStats row_group_stats(const platform::parquet::FileMetadata& metadata, size_t group,
                                    std::span<const core::PropertyDef> properties, std::string_view property);

// The row groups of a file whose node_id statistics may cover `key` (a group without
// statistics, or without a min or a max, is kept).
std::vector<size_t> row_groups_covering(const platform::parquet::FileMetadata& metadata, const core::NodeId& key);

// The node_id statistics of one row group, taken from the footer once: `row_groups_covering`
// for many keys without reading the footer's statistics again per key.
struct GroupIdRange {
  std::optional<std::string> min, max;  // none: the group has no such statistic
  // Whether the group may hold `key`, as row_groups_covering decides: the group has both
  // statistics, and `key` sorts neither before its min nor after its max.
  bool may_cover(const core::NodeId& key) const { return !min || !max || (!before(key) && !after(key)); }
  // Whether `key` sorts before the group's min, or after its max; false without that statistic.
  bool before(const core::NodeId& key) const;
  bool after(const core::NodeId& key) const;
};
std::vector<GroupIdRange> row_group_id_ranges(const platform::parquet::FileMetadata& metadata);

// Row group `group` decoded whole (every column), with read_node_sst's error for a group that
// does not decode.
std::expected<platform::columnar::RecordBatch, StorageError> read_node_group(const CheckedNodeTable& table, size_t group);

// Rows [first, first + count) of row group `group` (which must exist), only the named columns
// (in the file's order; names the file lacks are left out), only the pages that hold those rows
// decoded: read_node_group's errors, and the Parquet reader's for a window outside the group.
std::expected<platform::columnar::RecordBatch, StorageError> read_node_rows(const CheckedNodeTable& table, size_t group,
                                                                           int64_t first, int64_t count,
                                                                           std::span<const std::string_view> columns);

// The rows of row group `group` (which must exist) that the pages holding row `row` share in
// the named columns (parquet::read_page_window): the batch of those rows and the first of them;
// or, when `whole_window` says no to that window, the batch of row `row` alone. read_node_rows's
// errors.
struct NodePageWindow {
  platform::columnar::RecordBatch batch;
  int64_t first = 0;        // the first row the batch holds
  int64_t pages_first = 0;  // the first row of the pages' window
};
std::expected<NodePageWindow, StorageError> read_node_page_window(const CheckedNodeTable& table, size_t group,
                                                                  int64_t row, std::span<const std::string_view> columns,
                                                                  const platform::parquet::WholeWindow& whole_window = {});

// The first row of each data page of `column` in row group `group`, then the group's row count
// (parquet::data_page_rows): none when the file lacks the column or its page headers do not
// tell their rows. Reads only the chunk's page headers (a table read by ranges fetches the chunk).
std::expected<std::optional<std::vector<int64_t>>, StorageError> column_page_rows(const CheckedNodeTable& table,
                                                                                 size_t group, std::string_view column);

// The row groups whose __labels statistics may hold one of `label_ids` (a group without usable
// statistics is kept). Rows whose label list is empty or null are in no group's statistics: a
// caller that must see them (a fallback label) takes every group.
std::vector<size_t> row_groups_with_labels(const platform::parquet::FileMetadata& metadata,
                                           std::span<const uint32_t> label_ids);

// The row groups that may hold a row without a label id below `known_ids` (a null or empty label
// list, or null and unknown ids only): all but those whose __labels statistics show every row
// listing known ids alone (no null or missing list entry, the largest id below `known_ids`).
// A group without usable statistics is kept.
std::vector<size_t> row_groups_without_known_labels(const platform::parquet::FileMetadata& metadata,
                                                    size_t known_ids);

// Looks one id up: only the row groups whose node_id range covers it are read.
std::expected<NodeRowMatch, StorageError> read_node_columns(const CheckedNodeTable& table, const core::NodeId& key,
                                                            std::span<const std::string> label_names,
                                                            std::string_view fallback_label);

// Finds the row of `key` in the batches and decodes it with the declared properties.
std::expected<NodeRowMatch, StorageError> decode_node_rows(std::span<const platform::columnar::RecordBatch> batches,
                                                           std::span<const core::PropertyDef> properties,
                                                           const core::NodeId& key,
                                                           std::span<const std::string> label_names,
                                                           std::string_view fallback_label);

// One cell of a declared property's column; none for a null cell.
std::expected<std::optional<core::PropertyValue>, StorageError> decode_property_column(
    const platform::columnar::ArrayPtr& column, int64_t row, const core::DataType& type);

// The row's label names from __labels; the fallback (when not empty) for a missing, unreadable
// or empty list.
std::set<std::string> row_labels(const platform::columnar::RecordBatch& batch, int64_t row,
                                 std::span<const std::string> label_names, std::string_view fallback_label);

// Names of the ids the dictionary knows (others are skipped), sorted and without duplicates; the
// fallback alone when that leaves nothing and the fallback is not empty.
std::set<std::string> labels_from_ids(std::span<const uint32_t> ids, std::span<const std::string> label_names,
                                      std::string_view fallback_label);

// One JSON object in the tagged property form, nesting at most 128; only space, tab, line feed
// and carriage return may follow.
std::expected<core::PropertyMap, StorageError> parse_property_map_json(std::string_view text);

// The value of one property in such an object text, as parse_property_map_json would give it
// (the last of repeated names), without building the others: their values are only checked to
// be well-formed JSON. None when the object does not name the property.
std::expected<std::optional<core::PropertyValue>, StorageError> property_from_map_json(std::string_view text,
                                                                                       std::string_view name);

// Moves every entry of `source` into `destination`, replacing entries of the same name.
void merge_property_maps(core::PropertyMap source, core::PropertyMap& destination);

}  // namespace velkor::storage::nodes
