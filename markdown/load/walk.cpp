// Walking the vault. Files are opened relative to their directory without following links, and
// a link is followed only when it resolves inside the vault and is then opened one component at
// a time beneath the root, so no link, however planted or raced, makes the loader read outside
// the vault; only regular files are read, so a FIFO or device named like a note cannot hang it.
#include "markdown/load/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/objstore/local/local_fs.h"
#include "platform/text/utf8.h"

namespace velkor::markdown::load {
namespace {

using platform::objstore::localfs::Fd;
using platform::objstore::localfs::open_beneath;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

using DirIdentity = std::pair<dev_t, ino_t>;

std::string join(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

bool is_note_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

bool is_skipped_dir_name(std::string_view name) { return name.starts_with('.') || name == "_templates"; }

// The canonical absolute form of `path` (every link, "." and ".." resolved); errno on failure.
std::expected<std::string, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return std::unexpected(errno);
  return std::string(p.get());
}

// Whether the canonical `path` is `root` or lies below it, compared by whole components.
bool lies_within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// Pseudo files of the kernel (/proc, /sys) pass as regular files but are not notes: reading
// them hands out process and system state.
bool is_kernel_file(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

enum class ReadOutcome { Read, NotRegular };

// Reads the file behind `f` whole when it is a regular file. The descriptor was opened without
// blocking and is checked here, so a file swapped for a FIFO after the walk looked at it cannot
// stall the read.
std::expected<ReadOutcome, LoadError> read_file(const Fd& f, const std::string& path, std::string& out) {
  struct stat st;
  if (fstat(f.get(), &st) != 0) return std::unexpected(errors::os(path, errno));
  if (!S_ISREG(st.st_mode) || is_kernel_file(f.get())) return ReadOutcome::NotRegular;
  out.clear();
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::os(path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadOutcome::Read;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

class Walker {
 public:
  Walker(std::vector<VaultFile>& out, std::string root) : out_(out), root_(std::move(root)) {}

  std::expected<WalkSummary, LoadError> run(const std::string& dir, const std::string& rel_prefix) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errors::os(dir, errno));
    auto root = canonical(root_);
    if (!root) return std::unexpected(errors::os(root_, root.error()));
    canonical_root_ = std::move(*root);
    if (auto r = walk(std::move(fd), dir, rel_prefix); !r) return std::unexpected(std::move(r.error()));
    return summary_;
  }

 private:
  // Lists the open directory `fd` (`dir` names it in messages and paths).
  std::expected<void, LoadError> walk(Fd fd, const std::string& dir, const std::string& rel_prefix) {
    struct stat self;
    if (fstat(fd.get(), &self) != 0) return std::unexpected(errors::os(dir, errno));
    const DirIdentity id{self.st_dev, self.st_ino};
    if (std::find(path_.begin(), path_.end(), id) != path_.end()) return {};  // a link cycle
    std::unique_ptr<DIR, DirCloser> d(fdopendir(fd.get()));
    if (!d) return std::unexpected(errors::os(dir, errno));
    fd.release();  // the stream owns it now
    path_.push_back(id);
    auto result = list(d.get(), dir, rel_prefix);
    path_.pop_back();
    return result;
  }

  std::expected<void, LoadError> list(DIR* d, const std::string& dir, const std::string& rel_prefix) {
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d);
      if (!e) {
        if (errno != 0) return std::unexpected(errors::os(dir, errno));
        return {};
      }
      const std::string_view raw_name = e->d_name;
      if (raw_name == "." || raw_name == "..") continue;
      const std::string path = join(dir, e->d_name);
      const std::string name = platform::text::utf8_lossy(raw_name);
      std::string rel = rel_prefix + name;
      std::replace(rel.begin(), rel.end(), '\\', '/');

      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!is_note_name(name)) continue;
        return std::unexpected(errors::reading(path, errors::os(path, errno)));
      }
      auto r = S_ISLNK(st.st_mode) ? linked(path, name, std::move(rel))
                                   : entry(dirfd(d), e->d_name, st, path, name, std::move(rel));
      if (!r) return r;
    }
  }

  // An entry that is not a link, opened beneath its directory.
  std::expected<void, LoadError> entry(int dir_fd, const char* leaf, const struct stat& st, const std::string& path,
                                       const std::string& name, std::string rel) {
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_dir_name(name)) return {};
      Fd sub(::openat(dir_fd, leaf, kDirFlags));
      if (!sub) return std::unexpected(errors::os(path, errno));
      return walk(std::move(sub), path, rel + "/");
    }
    if (!is_note_name(name) || !S_ISREG(st.st_mode)) return {};  // FIFO, socket, device
    Fd f(::openat(dir_fd, leaf, kFileFlags));
    if (!f) return std::unexpected(errors::reading(path, errors::os(path, errno)));
    return take(f, path, std::move(rel));
  }

  // A symbolic link: followed only when its resolved target lies inside the vault root, and
  // then opened beneath the root one component at a time without following any further link,
  // so what is read is what was checked.
  std::expected<void, LoadError> linked(const std::string& path, const std::string& name, std::string rel) {
    auto target = canonical(path);
    if (!target) {  // dangling, or a loop of links: a note fails, anything else is passed by
      if (!is_note_name(name)) return {};
      return std::unexpected(errors::reading(path, errors::os(path, target.error())));
    }
    struct stat st;
    if (::stat(target->c_str(), &st) != 0) {
      if (!is_note_name(name)) return {};
      return std::unexpected(errors::reading(path, errors::os(path, errno)));
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (dir ? is_skipped_dir_name(name) : !is_note_name(name)) return {};
    if (!lies_within(*target, canonical_root_)) {
      ++summary_.symlinks_skipped;
      return {};
    }
    if (!dir && !S_ISREG(st.st_mode)) return {};
    const std::string_view below = std::string_view(*target).substr(std::min(target->size(), canonical_root_.size()));
    const size_t slash = below.rfind('/');
    const std::string leaf(slash == std::string_view::npos ? below : below.substr(slash + 1));
    if (leaf.empty()) {  // the root itself: always on the path being walked
      return {};
    }
    auto parent = open_beneath(canonical_root_, below.substr(0, slash), false);
    if (!parent) {
      if (dir) return std::unexpected(errors::os(path, parent.error()));
      return std::unexpected(errors::reading(path, errors::os(path, parent.error())));
    }
    if (dir) {
      Fd sub(::openat(parent->get(), leaf.c_str(), kDirFlags));
      if (!sub) return std::unexpected(errors::os(path, errno));
      return walk(std::move(sub), path, rel + "/");
    }
    Fd f(::openat(parent->get(), leaf.c_str(), kFileFlags));
    if (!f) return std::unexpected(errors::reading(path, errors::os(path, errno)));
    return take(f, path, std::move(rel));
  }

  std::expected<void, LoadError> take(const Fd& f, const std::string& path, std::string rel) {
    std::string text;
    auto read = read_file(f, path, text);
    if (!read) return std::unexpected(errors::reading(path, std::move(read.error())));
    if (*read == ReadOutcome::NotRegular) return {};
    if (const size_t bad = platform::text::first_invalid_utf8(text); bad != text.size())
      return std::unexpected(errors::reading(path, errors::invalid_utf8(path, bad)));
    out_.push_back(VaultFile{std::move(rel), std::move(text)});
    return {};
  }

  std::vector<VaultFile>& out_;
  std::string root_;
  std::string canonical_root_;
  WalkSummary summary_;
  std::vector<DirIdentity> path_;  // directories being walked, root first
};

// `dir` relative to `root`, component by component, as a prefix ending in "/" (empty for the
// root itself); the whole of `dir` when `root` is not a prefix of it.
std::string rel_prefix_of(const std::string& dir, const std::string& root) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < p.size();) {
      const size_t j = std::min(p.find('/', i), p.size());
      if (j > i && p.substr(i, j - i) != ".") out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  const auto d = components(dir), r = components(root);
  size_t skip = 0;
  if (r.size() <= d.size() && std::equal(r.begin(), r.end(), d.begin())) skip = r.size();
  std::string out;
  for (size_t i = skip; i < d.size(); ++i) {
    out += platform::text::utf8_lossy(d[i]);
    out += '/';
  }
  if (skip == 0 && !dir.empty() && dir[0] == '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace

std::expected<WalkSummary, LoadError> walk_vault(const std::string& dir, const std::string& root,
                                                 std::vector<VaultFile>& out) {
  return Walker(out, root).run(dir, rel_prefix_of(dir, root));
}

}  // namespace velkor::markdown::load
