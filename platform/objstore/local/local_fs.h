// File-system steps of the local-directory store: owned descriptors, flushing files and
// directories to disk, creating directories durably, and staged files that are written,
// flushed and then moved into place atomically.
//
// Failures are returned as texts naming the operation, the path and the system's reason; the
// store wraps them in its generic error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"

struct XXH3_state_s;

namespace velkor::platform::objstore::localfs {

using Status = std::expected<void, std::string>;

// "{op} {path}: {reason}".
std::string sys_error(std::string_view op, std::string_view path, int err);

// An owned file descriptor, closed exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Flushes a file's or a directory's data and metadata to stable storage.
Status fsync_path(const std::string& path);

// Creates every missing directory along `path` whose text is longer than its first `known`
// bytes (a relative path is taken from the working directory), flushing each directory it
// creates and the directory that holds it. Directories that exist are left alone.
Status ensure_dirs(std::string_view path, size_t known = 0);

// Opens the directory `rel` ("a/b", or "" for `root` itself) beneath `root`, one component at a
// time with O_NOFOLLOW: a component that is a symbolic link (to a directory inside the root or
// anywhere else) ends the walk (ELOOP, or ENOTDIR for a link to a file), so whatever a key names
// lies inside the root. With `create`, missing directories are made on the way, and each made
// directory and the one holding it flushed. Failure: the errno of the step that failed.
std::expected<Fd, int> open_beneath(const std::string& root, std::string_view rel, bool create);

// The e-tag of content: the XXH3 128-bit hash as 32 lower-case hexadecimal digits.
std::string content_e_tag(std::span<const uint8_t> data);
// The e-tag of the whole file behind `fd` (read from offset 0 to `size`).
std::expected<std::string, std::string> file_e_tag(int fd, uint64_t size, const std::string& path);

// Reads exactly [offset, offset + length) of `fd`, into a buffer that is not zeroed first (the
// read fills it whole or fails).
std::expected<Bytes, std::string> read_at(int fd, uint64_t offset, uint64_t length, const std::string& path);

// A new file in a staging directory. Bytes are appended and hashed; `publish` flushes the file
// and moves it to its target. A staged file that was never published is removed when dropped.
class StagedFile {
 public:
  // Creates the file in base/staging (creating that directory when it is missing), reached
  // beneath `base` without following links.
  static std::expected<StagedFile, std::string> create(const std::string& base, const std::string& staging);

  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Status append(std::span<const uint8_t> data);

  // What publishing did.
  enum class Outcome : uint8_t { Published, TargetExists };
  // Flushes the file, then moves it to `name` in the directory `dir` (`target` names it in
  // messages): replacing what is there, or, when `create_only`, only if nothing is there
  // (atomically, also against other processes). Then flushes that directory. The staged file is
  // gone afterwards in every case.
  std::expected<Outcome, std::string> publish(int dir, const std::string& name, const std::string& target,
                                              bool create_only);

  // The e-tag of the bytes appended so far.
  std::string e_tag() const;

 private:
  struct StateDeleter {
    void operator()(XXH3_state_s* s) const;
  };
  StagedFile(Fd dir, Fd fd, std::string name, std::string path, std::unique_ptr<XXH3_state_s, StateDeleter> hash);
  void discard();

  Fd dir_;           // the staging directory
  Fd fd_;
  std::string name_;  // in dir_; empty once published or discarded
  std::string path_;  // for messages
  std::unique_ptr<XXH3_state_s, StateDeleter> hash_;
};

}  // namespace velkor::platform::objstore::localfs
