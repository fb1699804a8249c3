// The local directory store's operations. Every write is staged, flushed and then moved into place
// (a no-replace move for create-only puts), so a crash leaves either the old object or the new one
// and two processes creating one key cannot both succeed. Keys are resolved one directory at a
// time without following links, so a link planted inside the root cannot lead a read or write
// outside it.
#include "platform/objstore/local/local_directory_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "platform/objstore/backend_rules.h"
#include "platform/objstore/local/local_fs.h"
#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

constexpr std::string_view kStore = "LocalFileSystem";

// Wraps failures that have no kind of their own; callers can tell them from a missing or taken key
// by the Generic kind.
ObjectStoreError io_error(std::string text) { return ObjectStoreError::generic(std::string(kStore), std::move(text)); }

// The part below a microsecond is cut off: 1 s and 1999 ns give 1000001.
int64_t mtime_micros(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// Full precision, because file identities compare these values and a microsecond would hide
// changes that lie close together.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Gives "a/b" for "a/b/c" and an empty view, meaning the root, for "c". The view points into
// `key`. list() also passes prefixes, where "a/b/" gives "a/b".
std::string_view parent_key(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
}

// Returns a string and not a view because openat and unlinkat need a terminated name.
std::string leaf_name(std::string_view key) {
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// A directory of the key's path that is missing, or is a link (inside the root or out of it), or
// is a file: the key names nothing in this store.
bool names_nothing(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Writes `data` (if any) to a staged file and publishes it at `key`.
Result<PutResult> write_object(const std::string& root, std::string_view key, localfs::StagedFile staged,
                               bool create_only) {
  std::string path = root + "/" + std::string(key);
  auto dir = localfs::open_beneath(root, parent_key(key), true);
  if (!dir) {
    // A write reports a link or file in the directory path as an error, whereas reads, deletes and
    // listings treat the same condition as a key that names nothing.
    if (dir.error() == ELOOP || dir.error() == ENOTDIR) {
      return std::unexpected(io_error(fmt::format("put {}: a directory on its path is a link or a file", path)));
    }
    return std::unexpected(io_error(localfs::sys_error("open directory of", path, dir.error())));
  }
  // Taken from the staged file, so the returned tag describes the bytes of this write even if
  // another writer replaces the key right after the move.
  std::string e_tag = staged.e_tag();
  auto outcome = staged.publish(dir->get(), leaf_name(key), path, create_only);
  if (!outcome) return std::unexpected(io_error(outcome.error()));
  if (*outcome == localfs::StagedFile::Outcome::TargetExists) {
    return std::unexpected(ObjectStoreError::already_exists(std::string(kStore), std::string(key)));
  }
  return PutResult{std::move(e_tag), std::nullopt};
}

// An opened object file and its metadata.
struct OpenedObject {
  // Both `st` and any later reads go through this descriptor, so size, times and bytes belong to
  // one file even when the key is replaced meanwhile.
  localfs::Fd fd;
  struct stat st;
  std::string path;
};

Result<OpenedObject> open_object(const std::string& root, std::string_view key) {
  OpenedObject o;
  o.path = root + "/" + std::string(key);
  auto dir = localfs::open_beneath(root, parent_key(key), false);
  // O_NOFOLLOW covers the last segment: a link there fails with ELOOP, which becomes NotFound
  // below.
  if (dir) o.fd = localfs::Fd(::openat(dir->get(), leaf_name(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!o.fd) {
    // errno belongs to openat and counts only when the directory was opened; otherwise the error
    // is the one open_beneath returned.
    int err = dir ? errno : dir.error();
    if (names_nothing(err)) {
      return std::unexpected(ObjectStoreError::not_found(std::string(kStore), std::string(key)));
    }
    return std::unexpected(io_error(localfs::sys_error("open", o.path, err)));
  }
  if (::fstat(o.fd.get(), &o.st) != 0) return std::unexpected(io_error(localfs::sys_error("stat", o.path, errno)));
  // A directory can be opened read-only without an error, so it has to be turned away here; only
  // regular files are objects.
  if (!S_ISREG(o.st.st_mode)) return std::unexpected(ObjectStoreError::not_found(std::string(kStore), std::string(key)));
  return o;
}

// Appends the regular files below the directory `fd` (root/dir_key; keys beginning with
// `prefix`) to `out`. Links are never followed, neither to files nor to directories.
Result<void> walk(const std::string& root, localfs::Fd fd, const std::string& dir_key, std::string_view prefix,
                  std::vector<ObjectMeta>& out) {
  std::string dir_path = dir_key.empty() ? root : root + "/" + dir_key;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // fdopendir takes over the descriptor only on success, which is why `fd` lets go of it after the
  // check. Releasing earlier would leak it on failure, and not releasing would close it twice.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return std::unexpected(io_error(localfs::sys_error("list", dir_path, errno)));
  fd.release();  // the DIR owns it now
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(io_error(localfs::sys_error("list", dir_path, errno)));
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string key = dir_key.empty() ? std::string(name) : dir_key + "/" + std::string(name);
    struct stat st;
    // Looks the entry up relative to the open directory and describes a link as itself. A link is
    // then neither a directory nor a regular file, so both branches below pass it by.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      return std::unexpected(io_error(localfs::sys_error("stat", dir_path + "/" + std::string(name), errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      std::string as_dir = key + "/";
      // Descends only where a matching key can lie: either everything below matches the prefix, or
      // the prefix leads further down. With prefix "a/b", directory "a/bc" is entered and "a/x" is
      // skipped. The added '/' keeps directory "a" from matching a prefix such as "ab/c".
      if (as_dir.starts_with(prefix) || prefix.starts_with(as_dir)) {
        // The entry may have been swapped since fstatat. These flags make the open fail for a link
        // or a file, and the check below then skips it.
        localfs::Fd sub(::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (names_nothing(errno)) continue;  // removed or replaced while listing
          return std::unexpected(io_error(localfs::sys_error("list", dir_path + "/" + std::string(name), errno)));
        }
        if (auto ok = walk(root, std::move(sub), key, prefix, out); !ok) return ok;
      }
    } else if (S_ISREG(st.st_mode) && key.starts_with(prefix)) {
      // The e-tag stays empty in a listing, since working it out takes the contents of the file.
      out.push_back(ObjectMeta{std::move(key), static_cast<uint64_t>(st.st_size), mtime_micros(st), std::nullopt,
                               std::nullopt});
    }
  }
}

// Collects parts in one staged file, in the order of the put_part calls, and shows nothing at the
// key until complete() publishes it. `staged_` doubles as the state: once it is empty, further
// parts and a second complete() are refused.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(std::string root, std::string key, localfs::StagedFile staged)
      : root_(std::move(root)), key_(std::move(key)), staged_(std::move(staged)) {}

  Result<void> put_part(Bytes part) override {
    if (!staged_) return finished();
    if (auto ok = staged_->append(part.span()); !ok) return std::unexpected(io_error(ok.error()));
    return {};
  }

  Result<PutResult> complete() override {
    if (!staged_) return std::unexpected(finished().error());
    auto staged = std::move(*staged_);
    // Moving out of the optional leaves it engaged, so it is reset explicitly. This happens before
    // publishing, so a failed complete() cannot be repeated; the upload has to start again.
    staged_.reset();
    // An object already at the key is replaced; multipart uploads have no create-only form here.
    return write_object(root_, key_, std::move(staged), false);
  }

  Result<void> abort() override {
    // Succeeds after complete() or an earlier abort() too, and then changes nothing.
    staged_.reset();
    return {};
  }

  std::string debug_string() const override {
    return fmt::format("LocalUpload {{ key: {}, root: {} }}", text::quoted_debug_text(key_), text::quoted_debug_text(root_));
  }

 private:
  Result<void> finished() const {
    return std::unexpected(io_error("multipart upload of " + key_ + " already finished"));
  }

  std::string root_;
  std::string key_;
  std::optional<localfs::StagedFile> staged_;  // empty once completed or aborted
};

}  // namespace

LocalDirectoryStore::LocalDirectoryStore(std::string root, std::string staging)
    : root_(std::move(root)), staging_(std::move(staging)) {}

std::string LocalDirectoryStore::to_string() const { return "LocalFileSystem(" + root_ + ")"; }

std::string LocalDirectoryStore::debug_string() const {
  return fmt::format("LocalFileSystem {{ root: {} }}", text::quoted_debug_text(root_));
}

Result<PutResult> LocalDirectoryStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  if (options.mode == PutMode::Update) {
    // Unlocked test-then-write: the conditional update is only atomic under a caller's lock,
    // as LocalFileObjectStore holds it.
    auto current = get(key, GetOptions{std::nullopt, true});
    // A missing object leaves the tag empty, and check_update_condition decides what that means.
    // Other read failures stop the put, since the condition could not be tested.
    std::optional<std::string> e_tag;
    if (current) {
      e_tag = current->meta.e_tag;
    } else if (current.error().kind != ObjectStoreError::Kind::NotFound) {
      return std::unexpected(std::move(current.error()));
    }
    if (auto ok = check_update_condition(kStore, key, options, e_tag, std::nullopt); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto staged = localfs::StagedFile::create(root_, staging_);
  if (!staged) return std::unexpected(io_error(staged.error()));
  if (auto ok = staged->append(payload.span()); !ok) return std::unexpected(io_error(ok.error()));
  // Only Create asks for the no-replace move. Update has tested its condition above and then
  // replaces the object just as an overwrite does.
  return write_object(root_, key, std::move(*staged), options.mode == PutMode::Create);
}

Result<std::unique_ptr<MultipartUpload>> LocalDirectoryStore::put_multipart(std::string_view key) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  // Staging starts now, so a failure to create the staged file shows up before any part is sent.
  // The target directory is not opened until complete().
  auto staged = localfs::StagedFile::create(root_, staging_);
  if (!staged) return std::unexpected(io_error(staged.error()));
  return std::make_unique<LocalUpload>(root_, std::string(key), std::move(*staged));
}

Result<GetResult> LocalDirectoryStore::get(std::string_view key, const GetOptions& options) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  auto object = open_object(root_, key);
  if (!object) return std::unexpected(std::move(object.error()));
  uint64_t size = static_cast<uint64_t>(object->st.st_size);
  // The range starts as the whole object with no bytes, which is what a head request returns; a
  // read fills in the resolved range and its bytes.
  GetResult out{ObjectMeta{std::string(key), size, mtime_micros(object->st), std::nullopt, std::nullopt},
                ByteRange{0, size}, {}};
  if (!options.head) {
    auto range = resolve_get_range(kStore, key, options.range, size);
    if (!range) return std::unexpected(std::move(range.error()));
    auto bytes = localfs::read_at(object->fd.get(), range->start, range->size(), object->path);
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    out.range = *range;
    out.bytes = std::move(*bytes);
    // Compares the resolved range, so an explicit range that spans the whole file also gets its
    // tag from the bytes already in memory.
    if (out.range == ByteRange{0, size}) {
      out.meta.e_tag = localfs::content_e_tag(out.bytes.span());
      remember_e_tag(identity_of(object->st), *out.meta.e_tag);
    } else {
      // A part of the file: the e-tag only when it is known already. Working it out would read
      // the whole file for a few of its bytes, and no reader of ranges compares it.
      out.meta.e_tag = known_e_tag(identity_of(object->st));
    }
    return out;
  }
  // A head request needs the tag but has no bytes, so an unknown tag costs a read of the whole
  // file here.
  auto e_tag = e_tag_of(object->fd.get(), identity_of(object->st), object->path);
  if (!e_tag) return std::unexpected(std::move(e_tag.error()));
  out.meta.e_tag = std::move(*e_tag);
  return out;
}

LocalDirectoryStore::FileIdentity LocalDirectoryStore::identity_of(const struct stat& st) {
  // Device and inode tell which file it is; size and times tell whether it changed or its inode
  // was reused. The change time is included because programs can set the modification time back,
  // while the system updates the change time itself.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                      nanos(st.st_mtim), nanos(st.st_ctim)};
}

size_t LocalDirectoryStore::FileIdentityHash::operator()(const FileIdentity& f) const {
  size_t h = std::hash<uint64_t>{}(f.ino);
  for (uint64_t v : {f.dev, f.size, static_cast<uint64_t>(f.mtime_ns), static_cast<uint64_t>(f.ctime_ns)}) {
    // The running hash is mixed into each step, so the order of the fields counts. A collision
    // costs time but cannot return a wrong tag, as the map also compares the identities.
    h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<std::string> LocalDirectoryStore::known_e_tag(const FileIdentity& file) {
  std::lock_guard lock(e_tags_mutex_);
  // Returns a copy made under the lock, since another thread may clear the map as soon as the lock
  // is gone.
  if (auto it = e_tags_.find(file); it != e_tags_.end()) return it->second;
  return std::nullopt;
}

Result<std::string> LocalDirectoryStore::e_tag_of(int fd, const FileIdentity& file, const std::string& path) {
  if (auto known = known_e_tag(file)) return std::move(*known);
  // The file is read without holding the lock, so a large object does not block other readers. Two
  // threads may compute the same tag; the second insert just replaces the first.
  auto e_tag = localfs::file_e_tag(fd, file.size, path);
  if (!e_tag) return std::unexpected(io_error(e_tag.error()));
  remember_e_tag(file, *e_tag);
  return std::move(*e_tag);
}

void LocalDirectoryStore::remember_e_tag(const FileIdentity& file, const std::string& e_tag) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // File timestamps can be coarse, so a second change shortly after the first might leave the
  // identity equal and a stale tag in the map. Tags are kept only for files unchanged for at least
  // a second: at 10.0 s, a change at 9.5 s is not remembered and one at 8.9 s is.
  if (file.ctime_ns > nanos(now) - 1000000000) return;
  std::lock_guard lock(e_tags_mutex_);
  // Bounds the memory by dropping the whole map when full. Lost tags are merely computed again.
  if (e_tags_.size() >= kMaxKnownETags) e_tags_.clear();
  e_tags_.insert_or_assign(file, e_tag);
}

Result<void> LocalDirectoryStore::delete_many(const std::vector<std::string>& keys) {
  // All keys are checked before the first unlink, so one invalid key means nothing is deleted. A
  // system error later on leaves the earlier keys deleted.
  for (const auto& key : keys) {
    if (auto ok = require_key(kStore, key); !ok) return ok;
  }
  for (const auto& key : keys) {
    std::string path = root_ + "/" + key;
    auto dir = localfs::open_beneath(root_, parent_key(key), false);
    if (!dir) {
      if (names_nothing(dir.error())) continue;
      return std::unexpected(io_error(localfs::sys_error("delete", path, dir.error())));
    }
    // Deleting a key that names no object counts as success, including when a directory sits at
    // that name. unlinkat removes a link itself, not its target.
    if (::unlinkat(dir->get(), leaf_name(key).c_str(), 0) != 0 && errno != ENOENT && errno != ENOTDIR &&
        errno != EISDIR) {
      return std::unexpected(io_error(localfs::sys_error("delete", path, errno)));
    }
  }
  return {};
}

Result<std::vector<ObjectMeta>> LocalDirectoryStore::list(std::string_view prefix) {
  if (auto ok = require_prefix(kStore, prefix); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<ObjectMeta> out;
  // Starts at the deepest directory the prefix fixes: "a/b" opens "a" and lets walk() filter, and
  // a prefix without '/' starts at the root.
  std::string start(parent_key(prefix));
  auto dir = localfs::open_beneath(root_, start, false);
  if (!dir) {
    if (names_nothing(dir.error())) return out;
    return std::unexpected(io_error(localfs::sys_error("list", root_ + "/" + start, dir.error())));
  }
  if (auto ok = walk(root_, std::move(*dir), start, prefix, out); !ok) return std::unexpected(std::move(ok.error()));
  // readdir gives no useful order, and directory order would differ from key order anyway: "a.b"
  // sorts before "a/x" because '.' is below '/'.
  std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.key < b.key; });
  return out;
}

Result<ListResult> LocalDirectoryStore::list_with_delimiter(std::string_view prefix) {
  return delimited_listing(*this, prefix);
}

Result<void> LocalDirectoryStore::copy(std::string_view from, std::string_view to, bool create_only) {
  // The target is checked first so that a bad key fails before the source is read; get() checks
  // `from`.
  if (auto ok = require_key(kStore, to); !ok) return ok;
  auto source = get(from);
  if (!source) return std::unexpected(std::move(source.error()));
  // The copy is a fresh put of the bytes held in memory, so it is staged and published like any
  // other write, and a taken target gives AlreadyExists when create_only is set.
  auto written = put(to, std::move(source->bytes), create_only ? PutOptions::create() : PutOptions::overwrite());
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace velkor::platform::objstore
