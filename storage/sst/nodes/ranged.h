// Ranged node-table reads: a node table too large to fetch whole is read by byte ranges straight
// from the object store.
//
// `ObjectRangeSource` is the byte source the Parquet reader asks: the object's blocks, fetched on
// demand and kept (`ObjectBlockSource`), so a table read for a few row groups costs those groups'
// blocks, every later read of them costs nothing, and a table read whole ends up holding its
// object once. The reader's repeated asks for one column chunk, a page window at a time, are
// served from one kept copy where the chunk spans runs.
//
// The footer is loaded apart, with one ranged get of the last min(size, 262144) bytes (a second
// get only for metadata longer than that), and is not kept as blocks; a caller that kept the
// metadata (the table cache's Parquet metadata map) hands it in and no request is made for it.
// Store failures reach the caller as the Parquet reader's external error with the store's text
// inside.
//
// Thread safety: `metadata` serves one caller at a time; once the metadata is loaded (or was
// handed in), `read_range` and `read_ranges` may run on several threads at once, which is how a
// table read by ranges decodes its row groups (the block source's rules).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "platform/objstore/object_store.h"
#include "platform/parquet/range_reader.h"
#include "platform/parquet/reader.h"
#include "storage/errors.h"
#include "storage/namespace/block_source.h"
#include "storage/sst/nodes/node_view.h"

namespace velkor::storage::nodes {

inline constexpr uint64_t kMetadataPrefetch = 262144;

class ObjectRangeSource final : public platform::parquet::RangeReader {
 public:
  static constexpr uint64_t kBlockBytes = ObjectBlockSource::kBlockBytes;

  // `key` is the object's full key, `size` its length as the caller knows it (from the
  // descriptor); `metadata` the table's footer when the caller has it cached; `block_bytes` > 0.
  ObjectRangeSource(platform::objstore::ObjectStorePtr store, std::string key, uint64_t size,
                    platform::parquet::MetadataPtr metadata = nullptr, uint64_t block_bytes = kBlockBytes)
      : blocks_(std::move(store), std::move(key), size, block_bytes), metadata_(std::move(metadata)) {}

  uint64_t size() const override { return blocks_.size(); }
  const std::string& key() const { return blocks_.key(); }
  // A range in one get when its missing blocks are one run, else as `read_ranges`.
  std::expected<platform::Bytes, platform::parquet::ParquetError> read_range(uint64_t offset, uint64_t length) override;
  std::expected<std::vector<platform::Bytes>, platform::parquet::ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) override;

  // The held metadata at once, or the footer loaded with the 256 KiB prefetch.
  std::expected<platform::parquet::MetadataPtr, platform::parquet::ParquetError> metadata();

  // The bytes held: the blocks and the kept copies of ranges spread over runs (what a cache
  // holding the source holds through it).
  uint64_t held_bytes() const { return blocks_.held_bytes(); }

 private:
  ObjectBlockSource blocks_;
  platform::parquet::MetadataPtr metadata_;
};

// The table's footer (loaded or taken as `metadata` does), checked against the label
// definition as check_node_schema does: "parquet open async {}: {}" (`Invariant`, at the
// object's key) for a footer that does not load, a column count that differs from the label's
// `Corrupted` at the object's key, other schema mismatches `Corrupted` at "<in-memory>".
std::expected<platform::parquet::MetadataPtr, StorageError> checked_ranged_metadata(ObjectRangeSource& source,
                                                                                    const core::LabelDef& label);

// The error of a ranged read of row groups at `key`: "parquet build async {}: {}" for a request
// the file cannot serve, else "parquet stream collect async {}: {}" (both `Invariant`).
StorageError ranged_read_error(std::string_view key, const platform::parquet::ParquetError& cause);

// A lookup of one id in a table read by ranges: the match, and the metadata used (to be put into
// the table cache by the caller).
struct RangedNodeLookup {
  NodeRowMatch match;
  platform::parquet::MetadataPtr metadata;
};

// Takes the checked footer (`checked_ranged_metadata`), fetches only the blocks under the
// node_id-covering row groups' chunks (in one multi-range request), and decodes the key's row. Errors, each with the
// object's key: those of `checked_ranged_metadata`, then `ranged_read_error` for fetching and
// decoding the chunks (the Parquet error's text, with the store's inside).
std::expected<RangedNodeLookup, StorageError> read_node_columns_ranged(ObjectRangeSource& source,
                                                                       const core::LabelDef& label,
                                                                       const core::NodeId& key,
                                                                       std::span<const std::string> label_names,
                                                                       std::string_view fallback_label);

}  // namespace velkor::storage::nodes
