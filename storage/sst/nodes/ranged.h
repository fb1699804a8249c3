// Ranged node-table reads: a node table too large to fetch whole is read by byte ranges straight
// from the object store.
//
// `ObjectRangeSource` is the byte source the Parquet reader asks: one ranged get per range, or
// the store's multi-range get for several. It keeps no bytes. The footer is loaded with one
// ranged get of the last min(size, 262144) bytes (a second get only for metadata longer than
// that); a caller that kept the metadata (the table cache's Parquet metadata map) hands it in
// and no request is made for it. Store failures reach the caller as the Parquet reader's
// external error with the store's text inside.
//
// Thread safety: `metadata` serves one caller at a time; once the metadata is loaded (or was
// handed in), `read_range` and `read_ranges` may run on several threads at once (the count of
// ranged requests and the whole object are guarded by a mutex, held while the object is
// fetched whole), which is how a table read by ranges decodes its row groups.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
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
#include "storage/sst/nodes/node_view.h"

namespace velkor::storage::nodes {

inline constexpr uint64_t kMetadataPrefetch = 262144;

class ObjectRangeSource final : public platform::parquet::RangeReader {
 public:
  // `key` is the object's full key, `size` its length as the caller knows it (from the
  // descriptor); `metadata` the table's footer when the caller has it cached.
  // `whole_after`: once that many multi-range requests have been served by ranges, the next
  // one fetches the object whole (its first `size` bytes, in one get) and every later request
  // is served from those bytes; 0 never does. A table opened by ranges for one row group's sake
  // then costs no more than a whole read when many of its groups come to be read: each ranged
  // get may cost the store a pass over the whole object (a local store hashes it for the tag).
  ObjectRangeSource(platform::objstore::ObjectStorePtr store, std::string key, uint64_t size,
                    platform::parquet::MetadataPtr metadata = nullptr, uint32_t whole_after = 0)
      : store_(std::move(store)),
        key_(std::move(key)),
        size_(size),
        metadata_(std::move(metadata)),
        whole_after_(whole_after) {}

  uint64_t size() const override { return size_; }
  const std::string& key() const { return key_; }
  std::expected<platform::Bytes, platform::parquet::ParquetError> read_range(uint64_t offset, uint64_t length) override;
  std::expected<std::vector<platform::Bytes>, platform::parquet::ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) override;

  // The held metadata at once, or the footer loaded with the 256 KiB prefetch.
  std::expected<platform::parquet::MetadataPtr, platform::parquet::ParquetError> metadata();

 private:
  platform::objstore::ObjectStorePtr store_;
  std::string key_;
  uint64_t size_;
  platform::parquet::MetadataPtr metadata_;
  const uint32_t whole_after_;
  std::mutex mu_;               // guards served_ and whole_
  uint32_t served_ = 0;         // multi-range requests served by ranges
  std::optional<platform::Bytes> whole_;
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

// Takes the checked footer (`checked_ranged_metadata`), fetches only the node_id-covering row
// groups' chunks in one multi-range request, and decodes the key's row. Errors, each with the
// object's key: those of `checked_ranged_metadata`, then `ranged_read_error` for fetching and
// decoding the chunks (the Parquet error's text, with the store's inside).
std::expected<RangedNodeLookup, StorageError> read_node_columns_ranged(ObjectRangeSource& source,
                                                                       const core::LabelDef& label,
                                                                       const core::NodeId& key,
                                                                       std::span<const std::string> label_names,
                                                                       std::string_view fallback_label);

}  // namespace velkor::storage::nodes
