// LocalDirectoryStore: an object store over one directory of the local file system.
//
// A key names the file root/<key>; `check_key` refuses every key that could leave the root.
// Writes are atomic and durable: the bytes go to a new file in the staging directory, which is
// flushed to disk and then moved into place (rename for overwrites, a no-replace rename or a
// hard link for create-only puts, so concurrent creators in other processes cannot both win);
// then the parent directory is flushed, and so is every directory the write had to create.
// Readers therefore see either the old or the new file, never a torn one.
//
// The e-tag is a 128-bit XXH3 hash of the file's bytes: it changes whenever the content changes,
// even when the size and modification time stay the same. Heads and whole gets always report it
// (a conditional update compares the head's); a ranged get reports it only when it is known
// already (from an earlier whole read or head of the unchanged file), since working it out
// would read the whole file for a part of it; listings leave it out (it would mean reading every
// listed file). Objects carry no version.
//
// The store keeps no mutable state; every call may come from any thread. Directories are never
// removed, and listings report files only, so a directory left empty by deletes is not listed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/objstore/object_store.h"

struct stat;

namespace velkor::platform::objstore {

class LocalDirectoryStore final : public ObjectStoreClient {
 public:
  // `root`: an absolute directory path, used as given (callers pass the canonical path).
  // `staging`: a directory under the root, relative to it, for files being written; created
  // when missing. Callers hide it from their own listings.
  LocalDirectoryStore(std::string root, std::string staging);

  const std::string& root() const { return root_; }

  // "LocalFileSystem(" + root + ")".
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

 private:
  // The e-tag of a file is the hash of its whole content. A head would otherwise hash the whole
  // file each time, so the e-tags of files already hashed are kept, keyed by what a
  // replacement or a write of the file changes: its inode, size, and modification and change
  // times. Only a file whose change time is at least a second old is kept: timestamps are taken
  // from a coarse clock and inodes are reused, so a file replaced moments ago by another of the
  // same size could otherwise look the same; a later replacement has a later change time, which
  // no call can set back.
  struct FileIdentity {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct FileIdentityHash {
    size_t operator()(const FileIdentity& f) const;
  };
  // At most this many are kept; the whole set is dropped when it is full.
  static constexpr size_t kMaxKnownETags = 4096;

  static FileIdentity identity_of(const struct stat& st);
  // The kept e-tag of `file`, if any; reads nothing.
  std::optional<std::string> known_e_tag(const FileIdentity& file);
  Result<std::string> e_tag_of(int fd, const FileIdentity& file, const std::string& path);
  void remember_e_tag(const FileIdentity& file, const std::string& e_tag);

  std::string root_;
  std::string staging_;
  std::mutex e_tags_mutex_;
  std::unordered_map<FileIdentity, std::string, FileIdentityHash> e_tags_;
};

}  // namespace velkor::platform::objstore
