// EdgeSstWriter: encodes the edges of one edge type in one direction as one edge table (layout
// in format.h), with the table's statistics and, for tables of at least 256 KiB, its bloom
// filter over the keys.
//
// A pure in-memory computation: one pass over records already sorted by (key, partner) as
// big-endian byte strings; each key's partners are buffered until the key is finished, and at
// most 1024 texts per property stream are held before they are encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "platform/bytes/bytes.h"
#include "storage/errors.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {

struct EdgeSstRecord {
  // One entry per declared property of the edge type, in declared order: the value's tagged
  // JSON text, or none.
  std::vector<std::optional<std::string>> properties;
  // The JSON object text of the edge's undeclared properties, or none.
  std::optional<std::string> overflow_json;
  core::NodeId key;      // source (forward) or destination (inverse)
  core::NodeId partner;  // destination (forward) or source (inverse)
  uint64_t lsn = 0;
  bool tombstone = false;
};

struct EdgeSstOutput {
  std::vector<PropertyColumnStats> property_stats;  // always empty for edge tables
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  core::NodeId min_key;  // all zero without keys
  core::NodeId max_key;
  uint64_t min_lsn = 0;  // 0 without edges
  uint64_t max_lsn = 0;
  DegreeHistogram degree_histogram;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  bool inverse = false;
  std::optional<BloomFilter> bloom;  // only for tables of at least BloomFilter::kMinTableBytes
  platform::Bytes bytes;
};

class EdgeSstWriter {
 public:
  static constexpr uint64_t kMinSplitThreshold = 1024;

  // `direction` is the table's kind: EdgesFwd (key = source) or EdgesInv (key = destination),
  // never Nodes (stored in the header as the inverse flag). `def` is the edge
  // type's declaration, or null when the schema does not declare it. Any failure returns no
  // table.
  static std::expected<EdgeSstOutput, StorageError> write(std::string_view edge_type, const core::EdgeTypeDef* def,
                                                          std::span<const EdgeSstRecord> records, SstKind direction);
  // The inverse (EdgesInv) table of forward records: `order` lists indices into `forward` in
  // (partner, key) order, and each record is written with its key and partner exchanged. The
  // bytes equal those `write` gives for the turned-around records sorted. `forward` is only
  // read, so the forward table may be written from it at the same time.
  static std::expected<EdgeSstOutput, StorageError> write_inverse(std::string_view edge_type,
                                                                  const core::EdgeTypeDef* def,
                                                                  std::span<const EdgeSstRecord> forward,
                                                                  std::span<const size_t> order);

 private:
  EdgeSstWriter(std::string_view edge_type, const core::EdgeTypeDef* def, uint64_t distinct_keys, SstKind direction);

  // Reserves the per-key and per-edge sections once, their sizes being known.
  void reserve(uint64_t keys, size_t edges);
  // `r` under the given key and partner (its own, or exchanged for the inverse).
  std::expected<void, StorageError> add(const EdgeSstRecord& r, core::NodeId key, core::NodeId partner);
  void finish_key();
  std::expected<EdgeSstOutput, StorageError> finish();

  std::string edge_type_;
  std::string src_label_;
  std::string dst_label_;
  std::vector<std::string> declared_;
  uint64_t split_threshold_;
  SstKind direction_;
  bool compress_ = true;

  std::vector<uint8_t> keys_;
  std::vector<uint8_t> partners_;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> lsns_;
  std::vector<uint8_t> tombstones_;
  std::vector<core::NodeId> key_list_;

  std::optional<core::NodeId> current_key_;
  std::vector<core::NodeId> current_partners_;

  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t tombstone_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  DegreeHistogram histogram_;
  bool high_degree_ = false;
  std::optional<core::NodeId> min_key_;
  std::optional<core::NodeId> max_key_;
  BloomFilter bloom_;
  edges::PropertyStreamWriter overflow_;
  std::vector<edges::PropertyStreamWriter> streams_;
};

}  // namespace velkor::storage
