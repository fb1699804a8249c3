// The file:// store: the directory store plus conditional updates. Compare-and-swap takes an
// exclusive flock on a lock file for each update, because a rename alone cannot make "check the
// e-tag, then replace" atomic across processes; everything else runs unlocked. The store's own
// folder is hidden from every call, and staged files that a killed writer left behind are swept
// when the store opens once they are old enough that no live write can own them.
#include "platform/objstore/local/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/objstore/backend_rules.h"
#include "platform/objstore/local/local_fs.h"
#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

constexpr std::string_view kStore = "LocalFileObjectStore";
constexpr std::string_view kMetaDir = ".velkor";
constexpr std::string_view kStagingDir = ".velkor/tmp";
constexpr std::string_view kLockFile = ".velkor/cas.lock";

ObjectStoreError store_error(std::string source) { return ObjectStoreError::generic(std::string(kStore), std::move(source)); }

// Files a killed writer left in the staging directory are removed when the store opens once
// they are this old: no write in progress stays unpublished that long.
constexpr int64_t kStaleStagedSeconds = 3600;

// Keys inside the store's own folder: never listed, never read or written through the store.
bool hidden(std::string_view key) {
  return key == kMetaDir || (key.starts_with(kMetaDir) && key.size() > kMetaDir.size() && key[kMetaDir.size()] == '/');
}

Result<void> refuse_meta(std::string_view key) {
  if (!hidden(key)) return {};
  return std::unexpected(store_error(fmt::format("key {} lies inside the store's own folder {}", key, kMetaDir)));
}

// Removes the regular files of the staging directory last modified before `cutoff` (seconds
// since the epoch). Best effort: a file that cannot be removed is left for the next open.
void sweep_staging(const std::string& root, time_t cutoff) {
  auto dir = localfs::open_beneath(root, kStagingDir, false);
  if (!dir) return;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(dir->get()));
  if (!d) return;
  dir->release();
  while (const dirent* e = ::readdir(d.get())) {
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

// Holds the exclusive lock on the opened lock file; dropping it unlocks (a failed unlock is
// ignored: closing the handle releases the lock anyway) and closes the file, exactly once.
class CasLockGuard {
 public:
  static std::expected<CasLockGuard, std::string> lock(const std::string& path) {
    localfs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(localfs::sys_error("open lock file", path, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(localfs::sys_error("lock", path, errno));
    }
    return CasLockGuard(std::move(fd));
  }

  CasLockGuard(CasLockGuard&&) = default;
  CasLockGuard& operator=(CasLockGuard&&) = delete;
  ~CasLockGuard() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  explicit CasLockGuard(localfs::Fd fd) : fd_(std::move(fd)) {}
  localfs::Fd fd_;
};

}  // namespace

Result<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(std::string root) {
  if (root.empty()) return std::unexpected(store_error("the directory path is empty"));
  if (auto ok = localfs::ensure_dirs(root); !ok) return std::unexpected(store_error(ok.error()));
  if (auto ok = localfs::ensure_dirs(root + "/" + std::string(kMetaDir), root.size()); !ok) {
    return std::unexpected(store_error(ok.error()));
  }
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(root.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(store_error(localfs::sys_error("resolve", root, errno)));
  sweep_staging(canonical.get(), ::time(nullptr) - kStaleStagedSeconds);
  return std::make_shared<LocalFileObjectStore>(std::move(root), std::string(canonical.get()));
}

LocalFileObjectStore::LocalFileObjectStore(std::string root, std::string canonical_root)
    : root_(std::move(root)),
      inner_(std::make_shared<LocalDirectoryStore>(std::move(canonical_root), std::string(kStagingDir))) {}

std::string LocalFileObjectStore::to_string() const { return "LocalFileObjectStore(" + root_ + ")"; }

std::string LocalFileObjectStore::debug_string() const {
  return fmt::format("LocalFileObjectStore {{ root: {} }}", text::quoted_debug_text(root_));
}

Result<PutResult> LocalFileObjectStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto ok = refuse_meta(key); !ok) return std::unexpected(std::move(ok.error()));
  if (options.mode == PutMode::Update) return compare_and_swap(key, std::move(payload), options);
  return inner_->put(key, std::move(payload), options);
}

Result<PutResult> LocalFileObjectStore::compare_and_swap(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  auto guard = CasLockGuard::lock(canonical_root() + "/" + std::string(kLockFile));
  if (!guard) return std::unexpected(store_error(guard.error()));

  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  auto current = inner_->head(key);
  if (current) {
    e_tag = current->e_tag;
    version = current->version;
  } else if (current.error().kind != ObjectStoreError::Kind::NotFound) {
    return std::unexpected(std::move(current.error()));
  }
  if (auto ok = check_update_condition(kStore, key, options, e_tag, version); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  PutOptions write = options;
  write.mode = PutMode::Overwrite;
  // The inner put flushes the file before it replaces the old one, so the lock is held until
  // the new content is durable; the guard is released on return.
  return inner_->put(key, std::move(payload), write);
}

Result<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(std::string_view key) {
  if (auto ok = refuse_meta(key); !ok) return std::unexpected(std::move(ok.error()));
  return inner_->put_multipart(key);
}

Result<GetResult> LocalFileObjectStore::get(std::string_view key, const GetOptions& options) {
  if (auto ok = refuse_meta(key); !ok) return std::unexpected(std::move(ok.error()));
  return inner_->get(key, options);
}

Result<void> LocalFileObjectStore::delete_many(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (auto ok = refuse_meta(key); !ok) return ok;
  }
  return inner_->delete_many(keys);
}

Result<std::vector<ObjectMeta>> LocalFileObjectStore::list(std::string_view prefix) {
  auto all = inner_->list(prefix);
  if (all) std::erase_if(*all, [](const ObjectMeta& m) { return hidden(m.key); });
  return all;
}

Result<ListResult> LocalFileObjectStore::list_with_delimiter(std::string_view prefix) {
  auto r = inner_->list_with_delimiter(prefix);
  if (r) {
    std::erase_if(r->objects, [](const ObjectMeta& m) { return hidden(m.key); });
    std::erase_if(r->common_prefixes, [](const std::string& p) { return hidden(p); });
  }
  return r;
}

Result<void> LocalFileObjectStore::copy(std::string_view from, std::string_view to, bool create_only) {
  if (auto ok = refuse_meta(from); !ok) return ok;
  if (auto ok = refuse_meta(to); !ok) return ok;
  return inner_->copy(from, to, create_only);
}

}  // namespace velkor::platform::objstore
