#include "storage/namespace/bounded_get.h"

namespace velkor::storage {

namespace objstore = platform::objstore;

std::expected<objstore::GetResult, StorageError> get_at_most(objstore::ObjectStoreClient& store, std::string_view key,
                                                             uint64_t limit) {
  objstore::GetOptions options;
  options.range = objstore::GetRange::bounded(0, limit);
  auto got = store.get(key, options);
  if (!got) {
    // A range cannot start inside an empty object, and no range is asked for a limit of 0: tell
    // those apart by the object's size before giving up.
    if (got.error().kind == objstore::ObjectStoreError::Kind::NotFound) return std::unexpected(StorageError(got.error()));
    auto head = store.head(key);
    if (!head || head->size != 0) {
      if (head && head->size > limit) return std::unexpected(object_errors::too_large(key, head->size, limit));
      return std::unexpected(StorageError(std::move(got.error())));
    }
    return objstore::GetResult{std::move(*head), {0, 0}, {}};
  }
  if (got->meta.size > limit) return std::unexpected(object_errors::too_large(key, got->meta.size, limit));
  return std::move(*got);
}

}  // namespace velkor::storage
