// The node table writer: node versions sorted by id → one Parquet node table (layout.h) and
// what the manifest needs about it.
//
// Pure in-memory work: no I/O, no state between calls. The first failure ends the call and
// nothing partial is returned. Every failure the writer raises is `StorageError::Invariant`; a
// write record that does not decode fails with the record decoder's error unchanged. Checks run
// in this order: property names, the Parquet writer's creation; then for each row group (see
// kRowGroupRecordBytes) the batch (row by row: record, then declared properties in order),
// schema and column checks, row order and write; then close and the statistics re-read.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "platform/bytes/bytes.h"
#include "platform/columnar/record_batch.h"
#include "platform/runtime/worker_pool.h"
#include "storage/errors.h"
#include "storage/manifest/stats.h"
#include "storage/sst/bloom.h"
#include "storage/sst/nodes/layout.h"

namespace velkor::storage {

// One node version handed to the node table writer: the NodeWriteRecord JSON of a live node
// (shared with the memtable, never copied) or none for a tombstone.
struct NodeFlushRow {
  std::optional<platform::Bytes> record;
  core::NodeId id;
  uint64_t lsn = 0;
  // The record is exactly what NodeWriteRecord::to_json wrote in this process (MemValue::compact):
  // without declared properties its parts are taken without parsing it.
  bool compact = false;
};

struct NodeSstOutput {
  std::vector<PropertyColumnStats> property_stats;  // one per declared property, declared order
  uint64_t row_count = 0;                           // tombstones included
  uint64_t tombstone_count = 0;
  core::NodeId min_key;  // first and last row's id; all zero without rows
  core::NodeId max_key;
  uint64_t min_lsn = 0;  // 0 and 0 without rows
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;  // tombstones count with 0
  uint64_t schema_version_max = 0;
  std::optional<BloomFilter> bloom;  // over every row's id; only for files of >= 262144 bytes
  platform::Bytes parquet;           // the complete file
};

namespace nodes {

// The most data bytes, and the most list elements, a column with 32-bit offsets holds.
inline constexpr uint64_t kMaxOffset32 = std::numeric_limits<int32_t>::max();

// Encodes the rows (strictly ascending ids) as one table whose prop_ columns are the label's
// properties; the label's name only names it in the bad-property-name message. Row groups end at
// kRowGroupRows rows or `row_group_record_bytes` of records (a parameter only so that the cut can
// be shown with small data).
std::expected<NodeSstOutput, StorageError> write_node_sst(const core::LabelDef& label, std::span<const NodeFlushRow> rows,
                                                          uint64_t row_group_record_bytes = kRowGroupRecordBytes);

// Row groups built and encoded at once by the pooled write_node_sst: at most this many, and past
// the first at most kRowGroupRecordBytes of records between them, so that its memory stays near
// one full row group's.
inline constexpr size_t kRowGroupsEncodedAtOnce = 4;

// As above, with the row groups' batches built and encoded on `pool`, several at once; the
// table's bytes, its statistics and the error of a failing call are the same as the one-thread
// form's (a failure is the one of the first row group, in row order, that fails).
std::expected<NodeSstOutput, StorageError> write_node_sst(const core::LabelDef& label, std::span<const NodeFlushRow> rows,
                                                          platform::runtime::WorkerPool& pool,
                                                          uint64_t row_group_record_bytes = kRowGroupRecordBytes);

// The one record batch write_node_sst writes. Columns with 32-bit offsets (__labels,
// __overflow_json, Utf8 / Binary / Json properties) may hold at most `offset_limit` elements or
// bytes; more is refused with an invariant error naming the column (the limit is a parameter
// only so that the refusal can be shown with small data).
std::expected<platform::columnar::RecordBatch, StorageError> build_node_batch(
    const platform::columnar::SchemaPtr& schema, std::span<const core::PropertyDef> properties,
    std::span<const NodeFlushRow> rows, uint64_t offset_limit = kMaxOffset32);

}  // namespace nodes
}  // namespace velkor::storage
