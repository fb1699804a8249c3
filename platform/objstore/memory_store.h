// InMemoryObjectStore: an object store held in process memory, private to its handle.
//
// Every successful put, copy or completed multipart upload gives the object a fresh e-tag (a
// counter of the store, never reused), so a replaced object never shows an earlier e-tag, even
// when the new bytes equal the old. Objects carry no version. One reader-writer mutex guards the
// map; conditional puts test and write under the exclusive lock, so they are atomic.
#pragma once

#include <memory>
#include <string>

#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore {

class InMemoryObjectStore final : public ObjectStoreClient {
 public:
  InMemoryObjectStore();
  ~InMemoryObjectStore() override;

  // "InMemory".
  std::string to_string() const override;
  std::string debug_string() const override;

  Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) override;
  using ObjectStoreClient::get;
  Result<GetResult> get(std::string_view key, const GetOptions& options) override;
  Result<void> delete_many(const std::vector<std::string>& keys) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix) override;
  Result<ListResult> list_with_delimiter(std::string_view prefix) override;
  Result<void> copy(std::string_view from, std::string_view to, bool create_only) override;

  struct State;

 private:
  // Shared with the store's open multipart uploads, which complete into it.
  std::shared_ptr<State> state_;
};

}  // namespace velkor::platform::objstore
