// LocalFileObjectStore: the store of `file://` URIs, over one directory of the local file
// system.
//
// It forwards to a LocalDirectoryStore rooted at the directory's canonical absolute path (found
// once, when the store is opened) and adds:
//   - conditional updates (compare-and-swap on the expected e-tag and version), serialised
//     across threads and processes by an exclusive flock(2) on <canonical root>/.velkor/cas.lock.
//     Every update opens its own handle on the lock file; flock locks belong to the handle, so
//     updates from threads of one process exclude each other too. Overwrite and create-only
//     puts, gets, listings, copies and deletes take no lock.
//   - listings that never show ".velkor" (the lock file and the staging directory of writes in
//     progress live there), and keys inside it refused by every other call;
//   - a sweep, when the store opens, of staged files older than an hour that a killed writer
//     left behind.
// Every file a put, copy or multipart upload writes is flushed to disk before it becomes
// visible, and its directory right after (see LocalDirectoryStore).
//
// The root exactly as the caller typed it is kept for the text form only; every file-system
// path is built from the canonical root, so a later change of the process's working directory
// changes nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/objstore/local/local_directory_store.h"
#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore {

class LocalFileObjectStore final : public ObjectStoreClient {
 public:
  // Creates `root` with its missing parents and root/.velkor (both may exist already),
  // resolves the canonical root and builds the store. Failures are the generic error naming
  // "LocalFileObjectStore". The directories stay behind even when a later step fails.
  static Result<std::shared_ptr<LocalFileObjectStore>> open(std::string root);

  LocalFileObjectStore(std::string root, std::string canonical_root);

  const std::string& root() const { return root_; }
  const std::string& canonical_root() const { return inner_->root(); }

  // "LocalFileObjectStore(" + root as typed + ")".
  std::string to_string() const override;
  // LocalFileObjectStore { root: "<root as typed>" }
  std::string debug_string() const override;

  Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) override;
  using ObjectStoreClient::get;
  Result<GetResult> get(std::string_view key, const GetOptions& options) override;
  Result<void> delete_many(const std::vector<std::string>& keys) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix) override;
  Result<ListResult> list_with_delimiter(std::string_view prefix) override;
  Result<void> copy(std::string_view from, std::string_view to, bool create_only) override;

 private:
  Result<PutResult> compare_and_swap(std::string_view key, Bytes payload, const PutOptions& options);

  std::string root_;  // as typed; text form only
  std::shared_ptr<LocalDirectoryStore> inner_;
};

}  // namespace velkor::platform::objstore
