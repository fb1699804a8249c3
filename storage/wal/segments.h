// WAL segment objects in the store: write one batch create-only, read one back, list them.
// The byte layout is in wal_format.h. None of these retries or keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/objstore/object_store.h"
#include "storage/errors.h"
#include "storage/namespace/paths.h"
#include "storage/wal/format.h"

namespace velkor::storage {

// One listed segment object.
struct WalSegmentObject {
  std::string path;
  uint64_t seq = 0;
};

namespace wal {

// Encodes and writes the records at `seq` with a create-only put; returns the key. A taken key is
// Precondition "WAL segment {seq} already exists; another writer raced ahead".
std::expected<std::string, StorageError> put_segment(platform::objstore::ObjectStoreClient& store,
                                                     const NamespacePaths& paths,
                                                     std::span<const WalRecord> records, uint64_t seq);
// The same for a segment already encoded (its bytes name no seq, so one encoding serves a retry
// at another seq).
std::expected<std::string, StorageError> put_segment_bytes(platform::objstore::ObjectStoreClient& store,
                                                           const NamespacePaths& paths,
                                                           const platform::Bytes& segment, uint64_t seq);

std::expected<std::vector<WalRecord>, StorageError> read_segment(platform::objstore::ObjectStoreClient& store,
                                                                 const NamespacePaths& paths, uint64_t seq);

// Every segment object under wal/, ascending by seq (stable for equal seqs).
std::expected<std::vector<WalSegmentObject>, StorageError> list_segments(
    platform::objstore::ObjectStoreClient& store, const NamespacePaths& paths);

}  // namespace wal
}  // namespace velkor::storage
