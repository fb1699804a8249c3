// The bounded whole-object read. A first ranged get of at most 1 MiB either holds the whole object
// or tells its size, so a small object costs one round trip and a huge one is refused after
// reading at most that much. An empty object cannot answer a range, which is told apart by asking
// for its size before treating the failure as the store's; not after a time-out, which is no
// answer at all (an empty object's refusal comes at once), so a stalled server holds the read
// for one request's time-outs, not two.
#include "storage/namespace/bounded_get.h"

#include <algorithm>

namespace velkor::storage {

namespace objstore = platform::objstore;

namespace {

// The first request reads at most this much: enough for most objects whole, little to waste
// when the answer shows a larger object.
constexpr uint64_t kProbeBytes = uint64_t{1} << 20;

objstore::GetOptions first_bytes(uint64_t count) {
  objstore::GetOptions options;
  options.range = objstore::GetRange::bounded(0, count);
  return options;
}

// Whether the object may be replaced between the first request and the whole read.
enum class Replaced : bool { Never, InPlace };

std::expected<objstore::GetResult, StorageError> read_at_most(objstore::ObjectStoreClient& store, std::string_view key,
                                                              uint64_t limit, Replaced replaced) {
  auto got = store.get(key, first_bytes(std::min(limit, kProbeBytes)));
  if (!got) {
    // A range cannot start inside an empty object: tell that apart by the object's size before
    // giving up.
    if (got.error().kind == objstore::ObjectStoreError::Kind::NotFound || got.error().timed_out) {
      return std::unexpected(StorageError(std::move(got.error())));
    }
    auto head = store.head(key);
    if (!head || head->size != 0) {
      if (head && head->size > limit) return std::unexpected(object_errors::too_large(key, head->size, limit));
      return std::unexpected(StorageError(std::move(got.error())));
    }
    return objstore::GetResult{std::move(*head), {0, 0}, {}};
  }
  const uint64_t size = got->meta.size;
  if (size > limit) return std::unexpected(object_errors::too_large(key, size, limit));
  if (got->range.start == 0 && got->range.end == size) return std::move(*got);
  // Larger than the first request, within the limit: read it whole. Immutable objects keep their
  // size, so one is read no further than the size just told, and one that grew in between is not
  // read further. An object replaced in place may have been replaced since: its read goes as far
  // as the limit, and whichever version answers is read whole when it fits.
  const uint64_t bound = replaced == Replaced::InPlace ? limit : size;
  auto whole = store.get(key, first_bytes(bound));
  if (!whole) return std::unexpected(StorageError(std::move(whole.error())));
  if (whole->range.end != whole->meta.size) {
    return std::unexpected(object_errors::too_large(key, whole->meta.size, bound));
  }
  return std::move(*whole);
}

}  // namespace

std::expected<objstore::GetResult, StorageError> get_at_most(objstore::ObjectStoreClient& store, std::string_view key,
                                                             uint64_t limit) {
  return read_at_most(store, key, limit, Replaced::Never);
}

std::expected<objstore::GetResult, StorageError> get_replaceable_at_most(objstore::ObjectStoreClient& store,
                                                                         std::string_view key, uint64_t limit) {
  return read_at_most(store, key, limit, Replaced::InPlace);
}

}  // namespace velkor::storage
