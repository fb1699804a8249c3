// Stores one encoded body of a flush (table, bloom side-car, index side-car) under its key.
//
// Bodies shorter than 4 MiB take one create-only put (an existing object of the key fails the
// put with the store's already-exists error). Larger bodies go through a multipart upload of
// 5 MiB parts, or one put when they fit a single part; this path replaces an existing object.
// Keys carry a fresh UUID v7, so a flush never meets an existing one on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/bytes/bytes.h"
#include "platform/objstore/object_store.h"
#include "storage/errors.h"

namespace velkor::storage::flush {

inline constexpr uint64_t kSinglePutLimit = 4194304;
inline constexpr uint64_t kUploadPartBytes = 5242880;

std::expected<void, StorageError> put_object(platform::objstore::ObjectStoreClient& store, std::string_view key,
                                             const platform::Bytes& body);

}  // namespace velkor::storage::flush
