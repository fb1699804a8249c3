// One flush body to the store. Small bodies use a create-only put, so a name collision (which the
// fresh UUID v7 in every key rules out) would fail loudly instead of replacing anything; bodies of
// many MiB go in parts so that no single request carries the whole table, and an upload that
// fails part-way is aborted so that the store keeps no half-uploaded object.
#include "storage/flush/put_object.h"

#include <algorithm>

namespace velkor::storage::flush {

namespace os = platform::objstore;

std::expected<void, StorageError> put_object(os::ObjectStoreClient& store, std::string_view key,
                                             const platform::Bytes& body) {
  if (body.size() < kSinglePutLimit) {
    auto put = store.put(key, body, os::PutOptions::create());
    if (!put) return std::unexpected(StorageError(std::move(put.error())));
    return {};
  }
  if (body.size() <= kUploadPartBytes) {
    auto put = store.put(key, body, os::PutOptions::overwrite());
    if (!put) return std::unexpected(StorageError(std::move(put.error())));
    return {};
  }
  auto upload = store.put_multipart(key);
  if (!upload) return std::unexpected(StorageError(std::move(upload.error())));
  for (size_t at = 0; at < body.size(); at += kUploadPartBytes) {
    size_t n = std::min<size_t>(kUploadPartBytes, body.size() - at);
    if (auto part = (*upload)->put_part(body.slice(at, n)); !part) {
      (void)(*upload)->abort();
      return std::unexpected(StorageError(std::move(part.error())));
    }
  }
  if (auto done = (*upload)->complete(); !done) {
    (void)(*upload)->abort();
    return std::unexpected(StorageError(std::move(done.error())));
  }
  return {};
}

}  // namespace velkor::storage::flush
