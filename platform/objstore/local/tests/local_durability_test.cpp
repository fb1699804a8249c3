// The local store's durability order and the atomicity of its overwrites.
//
// This binary is linked with `-Wl,--wrap=fsync,--wrap=rename,--wrap=renameat2,--wrap=pread` (see
// platform/CMakeLists.txt): the engine's calls of those functions come here first, are recorded
// while a test records (reads are counted in bytes), and then go to the C library. Nothing of this
// reaches the engine library.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/objstore/local/local_fs.h"
#include "platform/objstore/local/local_store.h"

namespace {

std::mutex g_mu;
bool g_recording = false;
std::vector<std::string> g_calls;  // "fsync <path>", "rename <target>"
std::atomic<uint64_t> g_read_bytes{0};  // bytes returned by pread, always counted

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

void record(std::string call) {
  std::lock_guard lock(g_mu);
  if (g_recording) g_calls.push_back(std::move(call));
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags);
ssize_t __real_pread(int fd, void* buf, size_t count, off_t offset);

int __wrap_fsync(int fd) {
  record("fsync " + fd_path(fd));
  return __real_fsync(fd);
}
int __wrap_rename(const char* from, const char* to) {
  record(std::string("rename ") + to);
  return __real_rename(from, to);
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  record(std::string("rename ") + (to[0] == '/' || to_dir == AT_FDCWD ? std::string(to) : fd_path(to_dir) + "/" + to));
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}
ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t offset) {
  ssize_t n = __real_pread(fd, buf, count, offset);
  if (n > 0) g_read_bytes.fetch_add(static_cast<uint64_t>(n));
  return n;
}
}

namespace velkor::platform::objstore {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "velkor-durability-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path = fs::canonical(templ);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::vector<std::string> recorded(const std::function<void()>& run) {
  {
    std::lock_guard lock(g_mu);
    g_calls.clear();
    g_recording = true;
  }
  run();
  std::lock_guard lock(g_mu);
  g_recording = false;
  return g_calls;
}

// A put reaches the disk before it becomes visible, and its name right after: the staged file is
// flushed, renamed onto the key, then the key's directory is flushed. A crash at any point leaves
// the old object or the new one, and an acknowledged put survives it.
TEST(LocalStoreDurability, SyncsStagedFileThenRenamesThenSyncsDirectory) {
  TempDir dir;
  auto store = LocalFileObjectStore::open(dir.path.string());
  ASSERT_TRUE(store.has_value());
  const std::string target = (dir.path / "ns" / "obj").string();
  ASSERT_TRUE((*store)->put("ns/other", Bytes::copy_of(std::string_view("x")), {}));  // ns/ exists

  struct Case {
    const char* name;
    PutOptions options;
  };
  const Case cases[] = {{"overwrite", PutOptions::overwrite()}, {"create-only", PutOptions::create()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*store)->delete_many({"ns/obj"}));
    auto calls = recorded([&] { ASSERT_TRUE((*store)->put("ns/obj", Bytes::copy_of(std::string_view("v")), c.options)); });
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(calls[0].starts_with("fsync " + (dir.path / ".velkor").string())) << calls[0];  // the staged file
    EXPECT_EQ(calls[1], "rename " + target);
    EXPECT_EQ(calls[2], "fsync " + (dir.path / "ns").string());
  }
}

// A reader racing overwrites of a large object sees one whole version every time: never a mix
// of two, never a short object.
TEST(LocalStoreDurability, ReaderRacingAnOverwriteSeesAWholeObject) {
  TempDir dir;
  auto opened = LocalFileObjectStore::open(dir.path.string());
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  constexpr size_t kSize = 1 << 20;
  const Bytes versions[2] = {Bytes(std::vector<uint8_t>(kSize, 'a')), Bytes(std::vector<uint8_t>(kSize, 'b'))};
  ASSERT_TRUE(store->put("big", versions[0], {}));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(store->put("big", versions[i % 2], {}));
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto got = store->get("big");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->bytes.size(), kSize);
    const uint8_t first = got->bytes[0];
    ASSERT_TRUE(got->bytes == versions[first == 'a' ? 0 : 1]) << "a mixed or torn object after " << reads << " reads";
    ++reads;
  }
  writer.join();
}

// A ranged read reads only its range: it reports the e-tag only when that is known already
// (kept from a head or a whole read of the unchanged file), and then it is the current content's;
// a file replaced or written over, even with the same size, never shows its old content's e-tag.
// Heads and whole reads always report the e-tag of the current content.
TEST(LocalStoreDurability, RangedReadsReadTheirRangeAndShowOnlyAKnownETag) {
  TempDir dir;
  auto opened = LocalFileObjectStore::open(dir.path.string());
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  constexpr size_t kSize = 3 << 20;
  auto version = [&](char c) { return Bytes(std::vector<uint8_t>(kSize, static_cast<uint8_t>(c))); };
  GetOptions ranged;
  ranged.range = GetRange::bounded(1000, 5000);
  // The ranged read's e-tag, after checking that it read its range alone.
  auto ranged_e_tag = [&](const std::string& what) -> std::optional<std::string> {
    const uint64_t before = g_read_bytes.load();
    auto part = store->get("big", ranged);
    EXPECT_TRUE(part.has_value()) << what;
    if (!part) return std::nullopt;
    EXPECT_EQ(part->bytes.size(), 4000u) << what;
    EXPECT_EQ(g_read_bytes.load() - before, 4000u) << what;
    return part->meta.e_tag;
  };
  // The head's and the whole read's e-tag, which agree.
  auto current_e_tag = [&](const std::string& what) -> std::optional<std::string> {
    auto head = store->head("big");
    auto whole = store->get("big");
    EXPECT_TRUE(head && whole) << what;
    if (!head || !whole) return std::nullopt;
    EXPECT_TRUE(whole->meta.e_tag.has_value()) << what;
    EXPECT_EQ(head->e_tag, whole->meta.e_tag) << what;
    return whole->meta.e_tag;
  };
  const auto old_enough = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };

  ASSERT_TRUE(store->put("big", version('a'), {}));
  EXPECT_EQ(ranged_e_tag("fresh"), std::nullopt);
  const auto first = current_e_tag("fresh");
  EXPECT_EQ(ranged_e_tag("fresh, hashed but too new to keep"), std::nullopt);

  ASSERT_TRUE(store->put("big", version('b'), {}));  // replaced at once, same size
  EXPECT_EQ(ranged_e_tag("replaced at once"), std::nullopt);
  old_enough();
  EXPECT_EQ(ranged_e_tag("old enough, never hashed"), std::nullopt);
  const auto second = current_e_tag("old enough");
  EXPECT_NE(second, first);
  EXPECT_EQ(ranged_e_tag("kept"), second);

  ASSERT_TRUE(store->put("big", version('c'), {}));
  EXPECT_EQ(ranged_e_tag("replaced after its e-tag was kept"), std::nullopt);
  old_enough();
  const auto third = current_e_tag("kept again");
  EXPECT_NE(third, second);
  EXPECT_EQ(ranged_e_tag("kept again"), third);
  {
    std::fstream file(dir.path / "big", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('z');
  }
  EXPECT_EQ(ranged_e_tag("written over in place"), std::nullopt);
  EXPECT_NE(current_e_tag("written over in place"), third);

  // The compare-and-swap compares the head's e-tag: a whole read's e-tag swaps, a stale one
  // does not.
  auto now = store->get("big");
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(store->put("big", Bytes::copy_of("swapped"), PutOptions::update(now->meta.e_tag, std::nullopt)));
  auto stale = store->put("big", Bytes::copy_of("again"), PutOptions::update(now->meta.e_tag, std::nullopt));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ObjectStoreError::Kind::Precondition);
}

// A read of many megabytes is split into pieces read side by side: it still returns its range
// byte for byte, reads each byte once, and reports a file shorter than asked at the file's end,
// as one read would.
TEST(LocalStoreDurability, LargeReadsAnswerAsOneRead) {
  TempDir dir;
  constexpr uint64_t kFileBytes = (uint64_t{13} << 20) + 12345;
  std::vector<uint8_t> content(kFileBytes);
  for (uint64_t i = 0; i < kFileBytes; ++i) content[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const std::string path = (dir.path / "big").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t offset, length;
    std::optional<uint64_t> ends_at;  // the byte a short file is reported ending at
  };
  const Case cases[] = {
      {0, kFileBytes, std::nullopt},
      {1, kFileBytes - 2, std::nullopt},
      {(uint64_t{3} << 20) + 7, uint64_t{9} << 20, std::nullopt},
      {0, uint64_t{16} << 20, kFileBytes},                  // the pieces past the end start there too
      {uint64_t{1} << 20, uint64_t{15} << 20, kFileBytes},  // the end falls inside a piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} length {}", c.offset, c.length));
    const uint64_t before = g_read_bytes.load();
    auto got = localfs::read_at(fd, c.offset, c.length, path);
    if (c.ends_at) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), fmt::format("read {}: file ended at byte {}", path, *c.ends_at));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(g_read_bytes.load() - before, c.length);
    ASSERT_EQ(got->size(), c.length);
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), content.begin() + static_cast<ptrdiff_t>(c.offset)));
  }
  ::close(fd);
}

}  // namespace
}  // namespace velkor::platform::objstore
