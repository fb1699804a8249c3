// Whole-object reads whose size is checked before the bytes are read.
//
// Bytes from a store are hostile until checked, their size included: an object far larger than
// its catalogue entry or its format allows (a huge file in place of a table, a manifest or a WAL
// segment) must fail as damage, not exhaust memory. A ranged get names the object's full size
// in its answer: a first get of at most 1 MiB reads most objects whole and tells the size of
// the others, which are then read whole only when they fit the limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/objstore/object_store.h"
#include "storage/errors.h"

namespace velkor::storage {

// The object at `key`, read whole when it holds at most `limit` bytes; a larger one is
// `Corrupted` at `key` (object_errors::too_large). A store failure comes back as `ObjectStore`,
// unmapped (a missing object stays the store's not-found error).
std::expected<platform::objstore::GetResult, StorageError> get_at_most(platform::objstore::ObjectStoreClient& store,
                                                                       std::string_view key, uint64_t limit);

// As get_at_most, for the one object the engine overwrites in place (the memtable checkpoint).
// Where get_at_most refuses an object whose size changed between its two requests (an immutable
// object never does), this read takes the object as it is at the second request: that request is
// bounded by `limit` alone, and its answer is one whole version of the object, or `Corrupted`
// when the version there is larger than `limit`.
std::expected<platform::objstore::GetResult, StorageError> get_replaceable_at_most(
    platform::objstore::ObjectStoreClient& store, std::string_view key, uint64_t limit);

}  // namespace velkor::storage
