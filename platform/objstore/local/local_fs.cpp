// The file-system steps the local store's durability rests on: descriptors closed exactly once,
// fsync of files and of the directories whose entries changed, directories created with their
// parents flushed, and staged files with unique names created exclusively. Each step reports
// its operation, path and errno text, so a failed write says which step failed and why.
#include "platform/objstore/local/local_fs.h"

#include "platform/bytes/memory_block.h"
#include "platform/runtime/thread_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velkor::platform::objstore::localfs {

namespace {

std::string hash_text(XXH128_hash_t h) { return fmt::format("{:016x}{:016x}", h.high64, h.low64); }

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name no other staged file of any process uses at the same time: O_EXCL settles the rare
// collision, this only makes it rare.
// Made when the library is loaded, not at a first use that a fork could catch half-way in
// another thread.
const uint64_t kStagedSeed = [] {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}();
constinit std::atomic<uint64_t> staged_count{0};

std::string staged_name() {
  return fmt::format("{:x}-{:016x}-{:x}.tmp", ::getpid(), kStagedSeed, staged_count.fetch_add(1));
}

}  // namespace

std::string sys_error(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status fsync_path(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sys_error("open for flush", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(sys_error("flush", path, errno));
  return {};
}

Status ensure_dirs(std::string_view path, size_t known) {
  for (size_t end = known + 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // an empty component
    std::string dir(path.substr(0, end));
    if (::mkdir(dir.c_str(), 0755) == 0) {
      if (auto ok = fsync_path(dir); !ok) return ok;
      if (auto ok = fsync_path(parent_of(dir)); !ok) return ok;
    } else if (errno != EEXIST) {
      return std::unexpected(sys_error("create directory", dir, errno));
    }
  }
  return {};
}

std::expected<Fd, int> open_beneath(const std::string& root, std::string_view rel, bool create) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    std::string name(rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    pos = slash == std::string_view::npos ? rel.size() : slash + 1;
    if (name.empty()) continue;
    Fd next(::openat(dir.get(), name.c_str(), kDirFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = Fd(::openat(dir.get(), name.c_str(), kDirFlags));
      if (next && (::fsync(next.get()) != 0 || ::fsync(dir.get()) != 0)) return std::unexpected(errno);
    }
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

std::string content_e_tag(std::span<const uint8_t> data) { return hash_text(XXH3_128bits(data.data(), data.size())); }

std::expected<std::string, std::string> file_e_tag(int fd, uint64_t size, const std::string& path) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  XXH3_128bits_reset(state.get());
  // Sized to the file (a manifest is a few KiB) and left unzeroed: a fresh megabyte of zeroes
  // costs more in page faults than hashing a small file does.
  const size_t buf_size = static_cast<size_t>(std::clamp<uint64_t>(size, 1, uint64_t{1} << 20));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(buf_size);
  uint64_t offset = 0;
  while (offset < size) {
    ssize_t n = ::pread(fd, buf.get(), std::min<uint64_t>(buf_size, size - offset), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("read", path, errno));
    if (n == 0) break;  // the file cannot shrink (files are replaced, never written in place)
    XXH3_128bits_update(state.get(), buf.get(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return hash_text(XXH3_128bits_digest(state.get()));
}

namespace {

// Reads of this many bytes or more are split into pieces read side by side: one pread is bound
// to one core, both for the copy out of the page cache and for the faults of the fresh buffer it
// fills, and on a virtual machine those faults cost as much as the copy. Four pieces of a 64 MiB
// read take about a third of the time of one.
constexpr uint64_t kSplitReadBytes = uint64_t{8} << 20;
constexpr uint64_t kReadPieces = 4;
constexpr uint64_t kPieceAlign = uint64_t{2} << 20;  // a huge page each: no page is faulted twice

// How a read of one piece ended: filled, failed with an errno, or met the end of the file at
// byte `ended_at`. Plain values, so that a piece read on a thread of its own allocates nothing.
struct PieceRead {
  int err = 0;
  std::optional<uint64_t> ended_at;
};

PieceRead read_span(int fd, uint8_t* out, uint64_t offset, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PieceRead{errno, std::nullopt};
    if (n == 0) return PieceRead{0, offset + done};
    done += static_cast<uint64_t>(n);
  }
  return PieceRead{};
}

}  // namespace

std::expected<Bytes, std::string> read_at(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  // Large reads land in huge pages: a fresh heap buffer faults in page by page, which costs more
  // than the read itself on a virtual machine.
  std::shared_ptr<uint8_t[]> out = overwrite_buffer(length);
  uint64_t piece = length;
  if (length >= kSplitReadBytes) piece = (length / kReadPieces + kPieceAlign - 1) / kPieceAlign * kPieceAlign;
  const uint64_t pieces = length == 0 ? 0 : (length + piece - 1) / piece;
  // The first piece is read here, the others on threads of their own; a thread the system
  // refuses leaves its piece to this one. The failure reported is the first piece's, so a file
  // shorter than asked is reported at its end, as one read would report it.
  std::vector<PieceRead> reads(pieces);
  auto read_piece = [&](uint64_t i) {
    const uint64_t start = i * piece;
    reads[i] = read_span(fd, out.get() + start, offset + start, std::min(piece, length - start));
  };
  std::vector<std::thread> threads;
  threads.reserve(pieces);
  std::vector<uint64_t> here;
  here.reserve(pieces);
  for (uint64_t i = 0; i < pieces; ++i) {
    if (i > 0) {
      try {
        auto starting = runtime::lock_thread_start();
        threads.emplace_back(read_piece, i);
        continue;
      } catch (const std::system_error&) {
      }
    }
    here.push_back(i);
  }
  for (uint64_t i : here) read_piece(i);
  for (std::thread& t : threads) t.join();
  for (const PieceRead& r : reads) {
    if (r.err != 0) return std::unexpected(sys_error("read", path, r.err));
    if (r.ended_at) return std::unexpected(fmt::format("read {}: file ended at byte {}", path, *r.ended_at));
  }
  const uint8_t* data = out.get();
  return Bytes::adopt(std::move(out), data, length);
}

void StagedFile::StateDeleter::operator()(XXH3_state_s* s) const { XXH3_freeState(s); }

StagedFile::StagedFile(Fd dir, Fd fd, std::string name, std::string path,
                       std::unique_ptr<XXH3_state_s, StateDeleter> hash)
    : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)), hash_(std::move(hash)) {}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), name_(std::move(o.name_)), path_(std::move(o.path_)),
      hash_(std::move(o.hash_)) {
  o.name_.clear();
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  fd_ = Fd();
  if (!name_.empty() && dir_) ::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
}

std::expected<StagedFile, std::string> StagedFile::create(const std::string& base, const std::string& staging) {
  std::string dir_path = base + "/" + staging;
  auto dir = open_beneath(base, staging, true);
  if (!dir) return std::unexpected(sys_error("open staging directory", dir_path, dir.error()));
  for (int attempt = 0;; ++attempt) {
    std::string name = staged_name();
    Fd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) {
      std::unique_ptr<XXH3_state_s, StateDeleter> hash(XXH3_createState());
      XXH3_128bits_reset(hash.get());
      std::string path = dir_path + "/" + name;
      return StagedFile(std::move(*dir), std::move(fd), std::move(name), std::move(path), std::move(hash));
    }
    int err = errno;
    if (err == EEXIST && attempt < 16) continue;
    return std::unexpected(sys_error("create", dir_path + "/" + name, err));
  }
}

Status StagedFile::append(std::span<const uint8_t> data) {
  XXH3_128bits_update(hash_.get(), data.data(), data.size());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string StagedFile::e_tag() const { return hash_text(XXH3_128bits_digest(hash_.get())); }

std::expected<StagedFile::Outcome, std::string> StagedFile::publish(int dir, const std::string& name,
                                                                   const std::string& target, bool create_only) {
  if (::fsync(fd_.get()) != 0) {
    std::string err = sys_error("flush", path_, errno);
    discard();
    return std::unexpected(err);
  }
  fd_ = Fd();
  if (!create_only) {
    if (::renameat2(dir_.get(), name_.c_str(), dir, name.c_str(), 0) != 0) {
      std::string err = sys_error("rename into", target, errno);
      discard();
      return std::unexpected(err);
    }
    name_.clear();
  } else {
    // Atomic create: a rename that refuses to replace, or, where the file system lacks it, a
    // hard link (which never replaces either) followed by removing the staged name.
    if (::renameat2(dir_.get(), name_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      name_.clear();
    } else {
      int err = errno;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        err = ::linkat(dir_.get(), name_.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
      }
      discard();
      if (err == EEXIST) return Outcome::TargetExists;
      if (err != 0) return std::unexpected(sys_error("create", target, err));
    }
  }
  if (::fsync(dir) != 0) return std::unexpected(sys_error("flush", parent_of(target), errno));
  return Outcome::Published;
}

}  // namespace velkor::platform::objstore::localfs
