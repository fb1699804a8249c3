// ObjectBlockSource: byte ranges of one immutable object, fetched on demand in aligned blocks
// and kept, so that a large object costs what its reads touch, once.
//
// Requests are served from aligned blocks of the object (`block_bytes`; the last one shorter).
// The blocks a request lacks are fetched at once (consecutive ones as one range, all of them in
// one multi-range get), so a read of a few parts costs those parts' blocks, every later read of
// them costs nothing, and an object read whole ends up held once. Blocks fetched in one range
// stay one buffer (a run): a requested range that lies inside one run is a slice of it. A range
// that lacks blocks and touches held runs no longer than itself is fetched together with those
// runs, as one run that replaces them (re-reading a neighbour costs less fresh memory than
// copying the range, and keeps later asks slices). A range still spread over several runs is
// copied, and the copy is kept (and weighed) once the range is asked again, so that a reader
// asking for one part a window at a time does not copy it each time. A request that reaches
// past the object's known size goes to the store as asked and is not kept.
//
// Errors are the store's, unmapped; an answer shorter than the range asked is a Generic error
// with no store name whose source is "short range read" (`is_short_read`).
//
// Thread safety: `read_range` and `read_ranges` may run on several threads at once. The blocks
// held are guarded by a mutex that is not held while fetching; when two reads fetch the same
// block at once, the first kept wins and the other serves its own request from what it fetched,
// so no block is held twice; a run that replaces others is kept only while they are unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/objstore/object_store.h"

namespace velkor::storage {

class ObjectBlockSource {
 public:
  // The block size: a read of a few parts wastes at most a block at each end, and a fetch is
  // few large reads rather than many small ones. A run of whole 2 MiB blocks lands in huge
  // pages (the stores read that much into blocks advised for them), so a fresh block costs one
  // page fault instead of 512; smaller blocks fetched fewer bytes but faulted in more.
  static constexpr uint64_t kBlockBytes = uint64_t{2} << 20;

  using Error = platform::objstore::ObjectStoreError;

  // `key` is the object's full key, `size` its length as the caller knows it (from the
  // descriptor); `block_bytes` > 0.
  ObjectBlockSource(platform::objstore::ObjectStorePtr store, std::string key, uint64_t size,
                    uint64_t block_bytes = kBlockBytes)
      : store_(std::move(store)), key_(std::move(key)), size_(size), block_bytes_(block_bytes) {}

  uint64_t size() const { return size_; }
  const std::string& key() const { return key_; }
  const platform::objstore::ObjectStorePtr& store() const { return store_; }

  // [offset, offset + length) in one get when its missing blocks are one run, else as
  // `read_ranges`.
  std::expected<platform::Bytes, Error> read_range(uint64_t offset, uint64_t length);
  // Each (offset, length), the missing blocks of all of them in one multi-range get.
  std::expected<std::vector<platform::Bytes>, Error> read_ranges(std::span<const std::pair<uint64_t, uint64_t>> ranges);

  // The bytes held: the blocks and the kept copies of ranges spread over runs.
  uint64_t held_bytes() const;

  // True for the error of an answer shorter than asked.
  static bool is_short_read(const Error& e);

 private:
  // Consecutive blocks fetched in one range: their bytes from byte `start` of the object.
  struct Run {
    uint64_t start = 0;
    platform::Bytes bytes;
  };
  // Serves `ranges` from the blocks, fetching the missing ones (`one_range`: in one get when they
  // are one run).
  std::expected<std::vector<platform::Bytes>, Error> serve(std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                                           bool one_range);

  platform::objstore::ObjectStorePtr store_;
  std::string key_;
  uint64_t size_;
  const uint64_t block_bytes_;
  mutable std::mutex mu_;       // guards runs_, owner_, copied_once_, joined_ and held_
  std::vector<Run> runs_;       // runs, in the order fetched; a replaced one is left empty
  std::vector<int32_t> owner_;  // by block: its run in runs_, or -1; sized on first use
  // Ranges spread over several runs, by (offset, length): those copied once, and the copies of
  // those asked again. Runs never change, so each boundary between runs lies inside at most one
  // part a reader asks for piecewise: at most one kept copy per run.
  std::set<std::pair<uint64_t, uint64_t>> copied_once_;
  std::map<std::pair<uint64_t, uint64_t>, platform::Bytes> joined_;
  uint64_t held_ = 0;  // bytes of runs_ and joined_
};

// `ranges` of the object at `key` as the store serves them: one ranged get for a single range
// when `one_range`, else one multi-range get. Nothing is kept; the store's error, unmapped.
std::expected<std::vector<platform::Bytes>, platform::objstore::ObjectStoreError> fetch_object_ranges(
    platform::objstore::ObjectStoreClient& store, const std::string& key,
    std::span<const platform::objstore::ByteRange> ranges, bool one_range);

}  // namespace velkor::storage
