/*
 * Runs the shared conformance suite against the file-backed object store, then tests what is
 * particular to files: how the root is resolved, the hidden .velkor directory, e-tags, conditional
 * updates, directory links and races between processes. The tests work in directories of their own
 * from fresh_dir(), so they do not see each other's objects. Many of them go behind the store's
 * back, reading, planting or ageing files directly and then asking the store what it sees. The
 * last test forks writers that report through files, which the parent adds up once they have
 * exited.
 */
#include "platform/objstore/local/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "platform/objstore/tests/conformance.h"

namespace velkor::platform::objstore::testing {

namespace fs = std::filesystem;

namespace {

// A fresh directory under the system's temporary directory, removed when the test binary ends.
fs::path fresh_dir() {
  static std::mutex mu;
  static std::vector<fs::path> made;
  // Declared after `made`, so it is destroyed first and its destructor still finds the list
  // intact. It runs at normal process exit; a forked child that leaves through _exit skips it and
  // does not delete directories the parent still uses.
  static struct Cleanup {
    ~Cleanup() {
      for (const auto& p : made) fs::remove_all(p);
    }
  } cleanup;
  // mkdtemp replaces the X's in the buffer itself, so afterwards `templ` holds the path of the
  // created directory. That is why it must be a writable string and why it is what gets recorded
  // and returned.
  std::string templ = (fs::temp_directory_path() / "velkor-local-XXXXXX").string();
  const char* dir = ::mkdtemp(templ.data());
  EXPECT_NE(dir, nullptr);
  std::lock_guard lock(mu);
  made.emplace_back(templ);
  return templ;
}

std::shared_ptr<LocalFileObjectStore> open_store(const std::string& root) {
  auto store = LocalFileObjectStore::open(root);
  EXPECT_TRUE(store.has_value()) << store.error().debug_string();
  // A failed open marks the test as failed but does not stop it: the caller gets a null pointer
  // and has to check it before use where that matters.
  return store.value_or(nullptr);
}

// Reads the file straight from disk, so a check does not depend on the store's own get. A file
// that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Restores the working directory when it goes out of scope.
struct CwdGuard {
  // The directory is saved when the guard is constructed, so the guard has to be declared before
  // the first change. The working directory belongs to the whole process, and later tests would
  // otherwise inherit it.
  fs::path saved = fs::current_path();
  ~CwdGuard() { fs::current_path(saved); }
};

}  // namespace

// The factory makes a new directory at each call, so a store it opens starts out empty. The "root"
// below that directory does not exist yet and is left for open to create.
INSTANTIATE_TEST_SUITE_P(Local, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"Local", [] { return open_store((fresh_dir() / "root").string()); }}),
                         conformance_name);

TEST(LocalFileObjectStore, OpenCreatesRootAndMetaDirectory) {
  fs::path base = fresh_dir();
  // Neither a, b nor root exists at this point, so open has to create the whole chain.
  auto store = open_store((base / "a/b/root").string());
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(base / "a/b/root/.velkor"));
  // Both sides are compared with links resolved, because the temporary directory may itself be
  // reached through one.
  EXPECT_EQ(store->canonical_root(), fs::canonical(base / "a/b/root").string());
  EXPECT_TRUE(open_store((base / "a/b/root").string())) << "opening an existing directory again";

  // A regular file in the parent's place blocks the root whatever rights the test runs with, which
  // a directory without write permission would not do for a superuser.
  std::ofstream(base / "file") << "x";
  auto blocked = LocalFileObjectStore::open((base / "file/root").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_EQ(blocked.error().store, "LocalFileObjectStore");
}

// The root as typed shows in the text form; every path is built from the canonical root, so
// changing the working directory afterwards neither moves the objects nor the lock file.
TEST(LocalFileObjectStore, RelativeRootIsResolvedOnceAtOpen) {
  // The canonical path is absolute, so the checks at the end look in the right place although the
  // working directory has changed by then.
  fs::path base = fs::canonical(fresh_dir());
  fs::create_directories(base / "elsewhere");
  CwdGuard cwd;
  fs::current_path(base);
  auto store = open_store("./data");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->to_string(), "LocalFileObjectStore(./data)");
  EXPECT_EQ(store->debug_string(), "LocalFileObjectStore { root: \"./data\" }");

  // From here on "./data" would mean elsewhere/data. A store that resolved its root at each call
  // would miss the first one and create a second there.
  fs::current_path(base / "elsewhere");
  auto first = store->put("k", Bytes::copy_of("one"), PutOptions::overwrite());
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  // The second write is a conditional update so that the place of the lock file is tested along
  // with that of the object.
  auto swapped = store->put("k", Bytes::copy_of("two"), PutOptions::update(first->e_tag, std::nullopt));
  ASSERT_TRUE(swapped.has_value()) << swapped.error().debug_string();

  EXPECT_EQ(slurp(base / "data/k"), "two");
  EXPECT_TRUE(fs::exists(base / "data/.velkor/cas.lock"));
  EXPECT_FALSE(fs::exists(base / "elsewhere/data"));
}

TEST(LocalFileObjectStore, ListingsHideMetaDirectory) {
  auto store = open_store((fresh_dir() / "root").string());
  // A conditional update is used so that there is a lock file to hide. Expecting neither e-tag nor
  // version, it succeeds on a key that does not exist yet.
  ASSERT_TRUE(store->put("x/y", Bytes::copy_of("1"), PutOptions::update(std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(fs::exists(store->canonical_root() + "/.velkor/cas.lock"));
  // A leftover staged file of an interrupted write.
  std::ofstream(store->canonical_root() + "/.velkor/tmp/crashed.tmp") << "junk";

  auto all = store->list("");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].key, "x/y");
  // Asking for the hidden directory by name gives an empty listing, not an error, unlike a get of
  // a key inside it, which is refused.
  auto meta_listing = store->list(".velkor/");
  ASSERT_TRUE(meta_listing.has_value());
  EXPECT_TRUE(meta_listing->empty());
  auto root = store->list_with_delimiter("");
  ASSERT_TRUE(root.has_value());
  // Without the filter ".velkor/" would show up here as a second common prefix.
  EXPECT_THAT(root->common_prefixes, ::testing::ElementsAre("x/"));
  EXPECT_TRUE(root->objects.empty());
}

// An e-tag worked out from the file (a head, with nothing remembered) is the one the put and a
// whole get give, for files shorter than, equal to and longer than the reads it is hashed in.
TEST(LocalFileObjectStore, HeadETagMatchesTheContentsAtEverySize) {
  const std::string root = (fresh_dir() / "root").string();
  for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // The pattern repeats after 251 bytes, which does not divide a power of two, so blocks that
    // were swapped or hashed twice would change the content. The byte at offset 2^20, for example,
    // falls 149 places into the pattern and not at its start.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + size) % 251);
    const std::string key = fmt::format("k{}", size);
    // The put, the head and the get each go through a handle of their own, so what one handle
    // remembers cannot answer for the next.
    auto put = open_store(root)->put(key, Bytes::copy_of(body), PutOptions::overwrite());
    ASSERT_TRUE(put.has_value());
    auto head = open_store(root)->head(key);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->e_tag, put->e_tag);
    auto whole = open_store(root)->get(key);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->meta.e_tag, put->e_tag);
  }
}

// The e-tag follows the content: a replacement of equal size with the modification time set
// back to the old one still changes it.
TEST(LocalFileObjectStore, ETagChangesWithContentOnly) {
  auto store = open_store((fresh_dir() / "root").string());
  std::string path = store->canonical_root() + "/k";
  auto first = store->put("k", Bytes::copy_of("aaaa"), PutOptions::overwrite());
  ASSERT_TRUE(first.has_value());
  // The times must be taken before the second put, which replaces the file and its modification
  // time.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto second = store->put("k", Bytes::copy_of("bbbb"), PutOptions::overwrite());
  ASSERT_TRUE(second.has_value());
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto head = store->head("k");
  ASSERT_TRUE(head.has_value());
  // The store reports whole microseconds, with the rest of the nanoseconds cut off: 1,234,567 ns
  // count as 1,234.
  EXPECT_EQ(head->last_modified_micros, before.st_mtim.tv_sec * 1000000 + before.st_mtim.tv_nsec / 1000);
  EXPECT_NE(head->e_tag, first->e_tag);
  EXPECT_EQ(head->e_tag, second->e_tag);

  // A stale e-tag is refused although size and modification time match the old file.
  auto stale = store->put("k", Bytes::copy_of("cccc"), PutOptions::update(first->e_tag, std::nullopt));
  // Had the store compared size and time alone, this put would have gone through and overwritten
  // "bbbb".
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ObjectStoreError::Kind::Precondition);
}

TEST(LocalFileObjectStore, PreconditionErrorText) {
  auto store = open_store((fresh_dir() / "root").string());
  // No object exists at "p", so no expected e-tag can match. The quotes are part of the tag, which
  // is why the message shows them escaped inside the outer pair.
  auto absent = store->put("p", Bytes::copy_of("x"), PutOptions::update("\"e1\"", "v1"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ObjectStoreError::Kind::Precondition);
  EXPECT_EQ(absent.error().store, "LocalFileObjectStore");
  EXPECT_EQ(absent.error().to_string(),
            "precondition failed for object at p: CAS failed: expected e_tag=Some(\"\\\"e1\\\"\") version=Some(\"v1\"), "
            "found e_tag=None version=None");

  auto put = store->put("p", Bytes::copy_of("x"), PutOptions::overwrite());
  ASSERT_TRUE(put.has_value());
  // The local store reports no versions: an expected version never matches.
  auto versioned = store->put("p", Bytes::copy_of("y"), PutOptions::update(put->e_tag, "1"));
  ASSERT_FALSE(versioned.has_value());
  // The tag is inserted here without escaping. That matches the message only as long as the local
  // store's e-tags contain no quotes, unlike the one made up above.
  EXPECT_EQ(versioned.error().source, fmt::format("CAS failed: expected e_tag=Some(\"{}\") version=Some(\"1\"), "
                                                  "found e_tag=Some(\"{}\") version=None",
                                                  *put->e_tag, *put->e_tag));
}

TEST(LocalFileObjectStore, ConditionalUpdateFailsWithoutLockDirectory) {
  auto store = open_store((fresh_dir() / "root").string());
  // The directory is removed while the store is open, so what open prepared can no longer be
  // relied on.
  fs::remove_all(store->canonical_root() + "/.velkor");
  auto r = store->put("k", Bytes::copy_of("x"), PutOptions::update(std::nullopt, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_EQ(r.error().store, "LocalFileObjectStore");
  // An update that cannot take the lock has to fail before it writes: an unlocked compare and swap
  // could overwrite another writer's object.
  EXPECT_FALSE(fs::exists(store->canonical_root() + "/k"));
  // Plain puts recreate their staging directory.
  EXPECT_TRUE(store->put("k", Bytes::copy_of("x"), PutOptions::overwrite()).has_value());
}

TEST(LocalFileObjectStore, KeysCannotLeaveTheRoot) {
  fs::path base = fresh_dir();
  // The root lies one level below `base`, so an escaping key lands where the test can look:
  // "../outside" and "a/../../outside" both lead to base/outside.
  auto store = open_store((base / "root").string());
  for (std::string_view key : {"../outside", "a/../../outside", "/tmp/outside"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store->put(key, Bytes::copy_of("x"), PutOptions::overwrite()).has_value());
    EXPECT_FALSE(store->copy("ok", key, false).has_value());
  }
  EXPECT_FALSE(fs::exists(base / "outside"));
  std::ofstream(base / "secret") << "s";
  auto read = store->get("../secret");
  ASSERT_FALSE(read.has_value());
  // The file exists, so this error comes from refusing the key. NotFound would mean that the store
  // had gone and looked for it.
  EXPECT_EQ(read.error().kind, ObjectStoreError::Kind::Generic);
}

// A directory link inside the root, to a directory outside it or inside it, is never followed:
// no call reads, writes, deletes or lists through it.
TEST(LocalFileObjectStore, LinkedDirectoriesAreNotFollowed) {
  fs::path base = fresh_dir();
  auto store = open_store((base / "root").string());
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret") << "s";
  ASSERT_TRUE(store->put("inner/kept", Bytes::copy_of("k"), PutOptions::overwrite()).has_value());
  fs::create_directory_symlink(base / "outside", store->canonical_root() + "/out");
  // The second link stays inside the root, so a check that merely compares the resolved path with
  // the root would let it pass.
  fs::create_directory_symlink(store->canonical_root() + "/inner", store->canonical_root() + "/alias");
  for (std::string dir : {"out", "alias"}) {
    SCOPED_TRACE(dir);
    std::string leaf = dir == "out" ? "secret" : "kept";
    auto read = store->get(dir + "/" + leaf);
    ASSERT_FALSE(read.has_value());
    // The object is reported as missing, although the file can be reached through the link.
    EXPECT_EQ(read.error().kind, ObjectStoreError::Kind::NotFound);
    EXPECT_FALSE(store->put(dir + "/new", Bytes::copy_of("x"), PutOptions::overwrite()).has_value());
    // Two missing levels are asked for here, so creating parent directories must not pass through
    // the link either.
    EXPECT_FALSE(store->put(dir + "/sub/new", Bytes::copy_of("x"), PutOptions::create()).has_value());
    // The delete reports success, as if the key were already gone. That the targets survived is
    // checked after the loop.
    EXPECT_TRUE(store->delete_many({dir + "/" + leaf}).has_value());
    auto listed = store->list(dir + "/");
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
  }
  EXPECT_EQ(slurp(base / "outside" / "secret"), "s");
  EXPECT_FALSE(fs::exists(base / "outside" / "new"));
  EXPECT_FALSE(fs::exists(base / "outside" / "sub"));
  EXPECT_TRUE(fs::exists(store->canonical_root() + "/inner/kept"));
  auto all = store->list("");
  ASSERT_TRUE(all.has_value());
  // The one entry shows that inner/kept is not listed a second time as alias/kept, and that
  // out/secret does not appear.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].key, "inner/kept");
}

// The store's own folder is not reachable through keys; a sibling that only shares its name's
// start is an ordinary key.
TEST(LocalFileObjectStore, MetaFolderKeysAreRefused) {
  auto store = open_store((fresh_dir() / "root").string());
  // The update leaves a real lock file behind, so the refusals below are not just about a missing
  // file. It also makes "k" a valid source for the copies.
  ASSERT_TRUE(store->put("k", Bytes::copy_of("x"), PutOptions::update(std::nullopt, std::nullopt)).has_value());
  for (std::string key : {".velkor/cas.lock", ".velkor/tmp/x", ".velkor"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store->put(key, Bytes::copy_of("x"), PutOptions::overwrite()).has_value());
    EXPECT_FALSE(store->put(key, Bytes::copy_of("x"), PutOptions::update(std::nullopt, std::nullopt)).has_value());
    EXPECT_FALSE(store->get(key).has_value());
    EXPECT_FALSE(store->delete_many({key}).has_value());
    // The folder is tried as destination and as source, since a copy takes two keys and both need
    // the check.
    EXPECT_FALSE(store->copy("k", key, false).has_value());
    EXPECT_FALSE(store->copy(key, "k2", false).has_value());
    EXPECT_FALSE(store->put_multipart(key).has_value());
  }
  EXPECT_TRUE(fs::exists(store->canonical_root() + "/.velkor/cas.lock"));
  ASSERT_TRUE(store->put(".velkorx/a", Bytes::copy_of("y"), PutOptions::overwrite()).has_value());
  auto all = store->list("");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // The other entry is "k"; '.' sorts before letters, so the sibling comes first.
  EXPECT_EQ((*all)[0].key, ".velkorx/a");
}

// Staged files a killed writer left behind are removed when the store opens, once an hour old.
TEST(LocalFileObjectStore, OpenSweepsStaleStagedFiles) {
  std::string root = (fresh_dir() / "root").string();
  auto store = open_store(root);
  std::string tmp = store->canonical_root() + "/.velkor/tmp";
  // Makes sure the staging directory is there for the planted files; if it already exists, this
  // changes nothing.
  fs::create_directories(tmp);
  std::ofstream(tmp + "/old.tmp") << "junk";
  std::ofstream(tmp + "/recent.tmp") << "junk";
  // Two hours is well past the limit of one hour. The other file keeps its current time and must
  // stay, since a file that young may belong to a writer still at work.
  struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp + "/old.tmp").c_str(), two_hours_ago, 0), 0);
  // Opening is what triggers the sweep, here while the first handle on the same root is still in
  // use.
  auto reopened = open_store(root);
  EXPECT_FALSE(fs::exists(tmp + "/old.tmp"));
  EXPECT_TRUE(fs::exists(tmp + "/recent.tmp"));
}

// Several processes, each with its own handle on one root, race read-modify-write cycles of
// one counter and create-only puts of the same keys. Every counter value must be written by
// exactly one process (one winner per round, no lost update), and every key created once.
TEST(LocalFileObjectStore, CompareAndSwapHoldsAcrossProcesses) {
  fs::path base = fresh_dir();
  std::string root = (base / "root").string();
  fs::path results = base / "results";
  fs::create_directories(results);
  {
    // The block closes this handle before the forks, so the children do not inherit it.
    auto store = open_store(root);
    ASSERT_TRUE(store->put("counter", Bytes::copy_of("0"), PutOptions::overwrite()).has_value());
  }
  constexpr int kProcs = 4;
  constexpr int kIncrements = 25;
  constexpr int kCreateKeys = 30;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: report through files, exit with 0 only when every call behaved.
      int status = 0;
      // Opened after the fork, so the processes share nothing but the files on disk, and a lock
      // held in memory could not make this test pass.
      auto store = LocalFileObjectStore::open(root);
      // The child leaves through _exit so that it neither returns into the test runner nor runs
      // the parent's clean-up. The exit code names the step: 10 for open, 11 for a create, 12 for
      // reading the counter, 13 for an update.
      if (!store) ::_exit(10);
      std::ofstream won(results / ("won-" + std::to_string(p)));
      std::ofstream created(results / ("created-" + std::to_string(p)));
      int done = 0;
      int k = 0;
      // One pass tries one create and one increment, so both races run side by side. `k` moves on
      // whether the create won or lost, while `done` counts wins alone, so a child keeps going
      // until it has 25 increments of its own.
      while (done < kIncrements || k < kCreateKeys) {
        if (k < kCreateKeys) {
          auto c = (*store)->put("created/" + std::to_string(k), Bytes::copy_of(std::to_string(p)), PutOptions::create());
          if (c) created << k << "\n";
          else if (c.error().kind != ObjectStoreError::Kind::AlreadyExists) status = 11;
          ++k;
        }
        if (done < kIncrements) {
          auto cur = (*store)->get("counter");
          if (!cur) ::_exit(12);
          int next = std::stoi(cur->bytes.to_string()) + 1;
          // The e-tag comes from the same get as the number, so the write holds only if that
          // content is still in place. A child that read 7 may write 8; if another wrote 8 first,
          // this fails with Precondition and the next pass reads again.
          auto r = (*store)->put("counter", Bytes::copy_of(std::to_string(next)),
                                 PutOptions::update(cur->meta.e_tag, cur->meta.version));
          if (r) {
            won << next << "\n";
            ++done;
          } else if (r.error().kind != ObjectStoreError::Kind::Precondition) {
            status = 13;
          }
        }
      }
      // _exit does not flush C++ streams, so lines still in the buffers would be lost without
      // these two calls.
      won.close();
      created.close();
      ::_exit(status);
    }
    children.push_back(pid);
  }
  // The result files are complete only after the children have ended, so they are all waited for
  // before anything is read. A child killed by a signal fails the WIFEXITED check.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // A multiset keeps duplicates, so a value that two processes claim to have written stays
  // visible.
  std::multiset<int> values;
  std::map<int, int> creator;
  for (int p = 0; p < kProcs; ++p) {
    std::ifstream won(results / ("won-" + std::to_string(p)));
    for (int v; won >> v;) values.insert(v);
    std::ifstream created(results / ("created-" + std::to_string(p)));
    for (int k; created >> k;) {
      EXPECT_FALSE(creator.contains(k)) << "key " << k << " created by two processes";
      creator[k] = p;
    }
  }
  ASSERT_EQ(values.size(), size_t{kProcs * kIncrements});
  int expect = 1;
  // The values come out in ascending order and must run 1, 2, 3 up to 100. If 7 had been written
  // twice, the second 7 would meet an expected 8.
  for (int v : values) EXPECT_EQ(v, expect++) << "a value was written by two processes or skipped";

  auto store = open_store(root);
  // With 4 processes making 25 increments each, the counter that started at 0 has to end at 100.
  EXPECT_EQ(store->get("counter")->bytes.to_string(), std::to_string(kProcs * kIncrements));
  ASSERT_EQ(creator.size(), size_t{kCreateKeys});
  for (auto [k, p] : creator) {
    // The content of a key is the number of the process that wrote it. It must match the one that
    // reported the win, so a put answered with AlreadyExists has not replaced the winner's bytes.
    EXPECT_EQ(store->get("created/" + std::to_string(k))->bytes.to_string(), std::to_string(p));
  }
}

}  // namespace velkor::platform::objstore::testing
