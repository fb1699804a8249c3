// Ranged node-table reads: a node table too large to fetch whole is read by byte ranges straight
// from the object store.
//
// `ObjectRangeSource` is the byte source the Parquet reader asks. It serves requests from
// aligned blocks of the object (`kBlockBytes`; the last one shorter) that it fetches on demand
// and keeps: the blocks a request lacks are fetched at once (consecutive ones as one range, all
// of them in one multi-range get), so a table read for a few row groups costs those groups'
// blocks, every later read of them costs nothing, and a table read whole ends up holding its
// object once. Blocks fetched in one range stay one buffer: a requested range that lies inside
// one such buffer is a slice of it; one spread over several is copied, and the copy is kept (and
// weighed) once the range is asked again, so that the reader's repeated asks for one column
// chunk, a page window at a time, do not copy it each time. A request that reaches past the
// object's known size goes to the store as asked and is not kept.
//
// The footer is loaded apart, with one ranged get of the last min(size, 262144) bytes (a second
// get only for metadata longer than that), and is not kept as blocks; a caller that kept the
// metadata (the table cache's Parquet metadata map) hands it in and no request is made for it.
// Store failures reach the caller as the Parquet reader's external error with the store's text
// inside.
//
// Thread safety: `metadata` serves one caller at a time; once the metadata is loaded (or was
// handed in), `read_range` and `read_ranges` may run on several threads at once, which is how a
// table read by ranges decodes its row groups. The blocks held are guarded by a mutex that is
// not held while fetching; when two reads fetch the same block at once, the first kept wins and
// the other serves its own request from what it fetched, so no block is held twice.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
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
  // The block size: a read of a few row groups' chunks wastes at most a block at each end, and
  // a fetch is few large reads rather than many small ones. A run of whole 2 MiB blocks lands in
  // huge pages (the stores read that much into blocks advised for them), so a fresh block costs
  // one page fault instead of 512; smaller blocks fetched fewer bytes but faulted in more.
  static constexpr uint64_t kBlockBytes = uint64_t{2} << 20;

  // `key` is the object's full key, `size` its length as the caller knows it (from the
  // descriptor); `metadata` the table's footer when the caller has it cached; `block_bytes` > 0.
  ObjectRangeSource(platform::objstore::ObjectStorePtr store, std::string key, uint64_t size,
                    platform::parquet::MetadataPtr metadata = nullptr, uint64_t block_bytes = kBlockBytes)
      : store_(std::move(store)),
        key_(std::move(key)),
        size_(size),
        metadata_(std::move(metadata)),
        block_bytes_(block_bytes) {}

  uint64_t size() const override { return size_; }
  const std::string& key() const { return key_; }
  // A range in one get when its missing blocks are one run, else as `read_ranges`.
  std::expected<platform::Bytes, platform::parquet::ParquetError> read_range(uint64_t offset, uint64_t length) override;
  std::expected<std::vector<platform::Bytes>, platform::parquet::ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) override;

  // The held metadata at once, or the footer loaded with the 256 KiB prefetch.
  std::expected<platform::parquet::MetadataPtr, platform::parquet::ParquetError> metadata();

  // The bytes held: the blocks and the kept copies of ranges spread over runs (what a cache
  // holding the source holds through it).
  uint64_t held_bytes() const;

 private:
  // Consecutive blocks fetched in one range: their bytes from byte `start` of the object.
  struct Run {
    uint64_t start = 0;
    platform::Bytes bytes;
  };
  // Serves `ranges` from the blocks, fetching the missing ones (`one_range`: in one get when they
  // are one run).
  std::expected<std::vector<platform::Bytes>, platform::parquet::ParquetError> serve(
      std::span<const std::pair<uint64_t, uint64_t>> ranges, bool one_range);

  platform::objstore::ObjectStorePtr store_;
  std::string key_;
  uint64_t size_;
  platform::parquet::MetadataPtr metadata_;
  const uint64_t block_bytes_;
  mutable std::mutex mu_;      // guards runs_, owner_, copied_once_, joined_ and held_
  std::vector<Run> runs_;      // kept runs, in the order fetched
  std::vector<int32_t> owner_;  // by block: its run in runs_, or -1; sized on first use
  // Ranges spread over several runs, by (offset, length): those copied once, and the copies of
  // those asked again. Runs never change, so each boundary between runs lies inside at most one
  // of the reader's column chunks: at most one kept copy per run.
  std::set<std::pair<uint64_t, uint64_t>> copied_once_;
  std::map<std::pair<uint64_t, uint64_t>, platform::Bytes> joined_;
  uint64_t held_ = 0;  // bytes of runs_ and joined_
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
