// WAL segments in the store. A segment is put create-only, so two writers can never both own one
// sequence number; the loser learns it from the store and renumbers. Reads go through the bounded
// read. Listing takes the sequence from each object's name (other objects are stepped over, and a
// ".wal" name without a sequence is refused), so that numbering resumes above what is really
// present.
#include "storage/wal/segments.h"

#include <algorithm>

#include "storage/namespace/bounded_get.h"

namespace velkor::storage::wal {

using platform::objstore::ObjectStoreError;

std::expected<std::string, StorageError> put_segment(platform::objstore::ObjectStoreClient& store,
                                                     const NamespacePaths& paths,
                                                     std::span<const WalRecord> records, uint64_t seq) {
  if (auto ok = check_frameable(records); !ok) return std::unexpected(ok.error());
  return put_segment_bytes(store, paths, encode_segment(records), seq);
}

std::expected<std::string, StorageError> put_segment_bytes(platform::objstore::ObjectStoreClient& store,
                                                           const NamespacePaths& paths,
                                                           const platform::Bytes& segment, uint64_t seq) {
  std::string key = paths.wal_segment(seq);
  auto put = store.put(key, segment, platform::objstore::PutOptions::create());
  if (put) return key;
  if (put.error().kind == ObjectStoreError::Kind::AlreadyExists) {
    return std::unexpected(wal_errors::segment_exists(seq));
  }
  return std::unexpected(StorageError(put.error()));
}

std::expected<std::vector<WalRecord>, StorageError> read_segment(platform::objstore::ObjectStoreClient& store,
                                                                 const NamespacePaths& paths, uint64_t seq) {
  auto got = get_at_most(store, paths.wal_segment(seq), kMaxSegmentBytes);
  if (!got) return std::unexpected(std::move(got.error()));
  return decode_segment(got->bytes, seq);
}

std::expected<std::vector<WalSegmentObject>, StorageError> list_segments(
    platform::objstore::ObjectStoreClient& store, const NamespacePaths& paths) {
  auto listed = store.list(paths.wal_dir());
  if (!listed) return std::unexpected(StorageError(listed.error()));
  std::vector<WalSegmentObject> out;
  for (const auto& meta : *listed) {
    const std::string& location = meta.key;
    const size_t slash = location.rfind('/');
    const std::string_view file_name =
        slash == std::string::npos ? std::string_view(location) : std::string_view(location).substr(slash + 1);
    if (location.empty()) {
      return std::unexpected(wal_errors::object_without_file_name(location));
    }
    auto seq = parse_file_name(file_name, location);
    if (!seq) return std::unexpected(seq.error());
    if (*seq) out.push_back(WalSegmentObject{location, **seq});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WalSegmentObject& a, const WalSegmentObject& b) { return a.seq < b.seq; });
  return out;
}

}  // namespace velkor::storage::wal
