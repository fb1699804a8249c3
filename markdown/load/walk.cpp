#include "markdown/load/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/text/utf8.h"

namespace velkor::markdown::load {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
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

enum class ReadOutcome { Read, NotRegular };

// Reads a regular file whole. Opened without blocking and checked again on the open descriptor,
// so a file swapped for a FIFO after the walk looked at it cannot stall the read.
std::expected<ReadOutcome, LoadError> read_file(const std::string& path, std::string& out) {
  Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errors::os(path, errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return std::unexpected(errors::os(path, errno));
  if (!S_ISREG(st.st_mode)) return ReadOutcome::NotRegular;
  out.clear();
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::os(path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadOutcome::Read;
}

class Walker {
 public:
  explicit Walker(std::vector<VaultFile>& out) : out_(out) {}

  std::expected<void, LoadError> walk(const std::string& dir, const std::string& rel_prefix) {
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return std::unexpected(errors::os(dir, errno));
    struct stat self;
    if (fstat(dirfd(d.get()), &self) != 0) return std::unexpected(errors::os(dir, errno));
    const DirIdentity id{self.st_dev, self.st_ino};
    if (std::find(path_.begin(), path_.end(), id) != path_.end()) return {};  // a link cycle
    path_.push_back(id);
    auto result = list(d.get(), dir, rel_prefix);
    path_.pop_back();
    return result;
  }

 private:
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
      const bool have_meta = stat(path.c_str(), &st) == 0;
      if (have_meta && S_ISDIR(st.st_mode)) {
        if (name.starts_with('.') || name == "_templates") continue;
        // A directory already on the current path is reached through a link cycle.
        if (std::find(path_.begin(), path_.end(), DirIdentity{st.st_dev, st.st_ino}) != path_.end()) continue;
        if (auto r = walk(path, rel + "/"); !r) return r;
        continue;
      }
      if (!is_note_name(name)) continue;
      if (have_meta && !S_ISREG(st.st_mode)) continue;  // FIFO, socket, device
      std::string text;
      auto read = read_file(path, text);
      if (!read) return std::unexpected(errors::reading(path, std::move(read.error())));
      if (*read == ReadOutcome::NotRegular) continue;
      if (const size_t bad = platform::text::first_invalid_utf8(text); bad != text.size())
        return std::unexpected(errors::reading(path, errors::invalid_utf8(path, bad)));
      out_.push_back(VaultFile{std::move(rel), std::move(text)});
    }
  }

  std::vector<VaultFile>& out_;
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

std::expected<void, LoadError> walk_vault(const std::string& dir, const std::string& root, std::vector<VaultFile>& out) {
  return Walker(out).walk(dir, rel_prefix_of(dir, root));
}

}  // namespace velkor::markdown::load
