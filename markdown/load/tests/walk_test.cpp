#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "markdown/load/tests/vault_fixture.h"
#include "markdown/load/walk.h"

namespace velkor::markdown::load {
namespace {

using testing::ScratchDir;
using Paths = std::vector<std::string>;
namespace fs = std::filesystem;

Paths sorted_paths(const std::vector<VaultFile>& files) {
  Paths out;
  for (const auto& f : files) out.push_back(f.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

Paths walk_ok(const std::string& root) {
  std::vector<VaultFile> files;
  auto r = walk_vault(root, root, files);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return sorted_paths(files);
}

TEST(WalkVault, NamesDirectoriesAndTemplates) {
  const std::string root = testing::fixture_vault("walk");
  EXPECT_EQ(walk_ok(root), (Paths{".hidden.md", "_Templates/v.md", "a.md", "b.markdown", "notes.md/inner.md",
                                  "sub/deep/e.md"}));
  // A trailing "/" on the root changes no relative path; a subdirectory walk keeps the root's.
  EXPECT_EQ(walk_ok(root + "/"), walk_ok(root));
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault(root + "/sub", root, files).has_value());
  EXPECT_EQ(sorted_paths(files), (Paths{"sub/deep/e.md"}));
}

TEST(WalkVault, TextKeptByteForByte) {
  ScratchDir v;
  v.write("bom.md", "\xEF\xBB\xBF# t\r\nx\r\n");
  v.write("empty.md", "");
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault(v.path(), v.path(), files).has_value());
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.rel_path < b.rel_path; });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].text, "\xEF\xBB\xBF# t\r\nx\r\n");
  EXPECT_EQ(files[1].text, "");
}

TEST(WalkVault, BackslashInNameBecomesSlash) {
  ScratchDir v;
  v.write("a\\b.md", "x");
  EXPECT_EQ(walk_ok(v.path()), (Paths{"a/b.md"}));
}

TEST(WalkVault, LinksInsideAreWalkedAndCyclesEnd) {
  ScratchDir v;
  v.write("sub/near.md", "y");
  v.write("notes/n.md", "z");
  ASSERT_EQ(symlink("..", (v / "sub/up").c_str()), 0);     // back to the root
  ASSERT_EQ(symlink(".", (v / "sub/self").c_str()), 0);    // to itself
  ASSERT_EQ(symlink("../sub", (v / "sub/again").c_str()), 0);
  ASSERT_EQ(symlink("notes", (v / "linked").c_str()), 0);  // a second way into a directory
  ASSERT_EQ(symlink((v / "sub/near.md").c_str(), (v / "alias.md").c_str()), 0);
  ASSERT_EQ(symlink("sub/up/sub/near.md", (v / "roundabout.md").c_str()), 0);
  // Each link that leads to a directory already on the path is skipped; the first arrival walks.
  std::vector<VaultFile> files;
  auto r = walk_vault(v.path(), v.path(), files);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(sorted_paths(files),
            (Paths{"alias.md", "linked/n.md", "notes/n.md", "roundabout.md", "sub/near.md"}));
  EXPECT_EQ(r->symlinks_skipped, 0u);
}

// A link is followed only where its resolved target lies inside the vault root: a note read
// through a link to a file outside (a secret, /proc/self/environ) or a directory outside would
// put what lies there into the graph.
TEST(WalkVault, LinksLeadingOutsideAreSkippedAndCounted) {
  ScratchDir outside, v;
  outside.write("secret.md", "token");
  outside.write("far/far.md", "x");
  v.write("own.md", "y");
  ASSERT_EQ(symlink((outside / "secret.md").c_str(), (v / "secret.md").c_str()), 0);
  ASSERT_EQ(symlink((outside / "far").c_str(), (v / "far").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/environ", (v / "env.md").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self", (v / "proc").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", (v / "host.txt").c_str()), 0);  // not a note: not counted
  // A relative link climbing out of a vault reached through a link of its own.
  ASSERT_EQ(symlink(("../" + fs::path(outside.path()).filename().string() + "/secret.md").c_str(),
                    (v / "climb.md").c_str()), 0);
  // A vault whose root path itself runs through a link: its own links inside still resolve inside.
  ScratchDir holder;
  ASSERT_EQ(symlink(v.path().c_str(), (holder / "vault").c_str()), 0);
  for (const std::string& root : {v.path(), holder / "vault"}) {
    SCOPED_TRACE(root);
    std::vector<VaultFile> files;
    auto r = walk_vault(root, root, files);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(sorted_paths(files), (Paths{"own.md"}));
    EXPECT_EQ(r->symlinks_skipped, 5u);
  }
}

TEST(WalkVault, OnlyRegularFilesAreRead) {
  ScratchDir v;
  v.write("real.md", "x");
  ASSERT_EQ(mkfifo((v / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(symlink((v / "pipe.md").c_str(), (v / "to-pipe.md").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (v / "device.md").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = v / "sock.md";
  if (sock_path.size() < sizeof addr.sun_path) {
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_EQ(mkfifo((v / "sub-pipe.markdown").c_str(), 0600), 0);
  ASSERT_EQ(symlink("sub-pipe.markdown", (v / "rel-pipe.md").c_str()), 0);
  EXPECT_EQ(walk_ok(v.path()), (Paths{"real.md"}));  // returns at once: no open of the FIFO blocks
  close(sock);
}

TEST(WalkVault, ErrorsNameThePathAndTheReason) {
  ScratchDir v;
  v.write("ok.md", "x");
  ASSERT_EQ(symlink((v / "nowhere").c_str(), (v / "gone.md").c_str()), 0);
  std::vector<VaultFile> files;
  auto r = walk_vault(v.path(), v.path(), files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reading " + (v / "gone.md"));
  EXPECT_EQ(r.error().text(), "reading " + (v / "gone.md") + ": " + (v / "gone.md") +
                                  ": No such file or directory (os error 2)");

  files.clear();
  r = walk_vault(testing::fixture_vault("invalid_utf8"), testing::fixture_vault("invalid_utf8"), files);
  ASSERT_FALSE(r.has_value());
  const std::string bad = testing::fixture_vault("invalid_utf8") + "/bad.md";
  EXPECT_EQ(r.error().text(), "reading " + bad + ": " + bad + ": invalid UTF-8 at byte 4");

  files.clear();
  r = walk_vault(v / "missing", v / "missing", files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), v / "missing" + ": No such file or directory (os error 2)");

  r = walk_vault(v / "ok.md", v / "ok.md", files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), v / "ok.md" + ": Not a directory (os error 20)");
}

TEST(WalkVault, UnreadableNoteFails) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ScratchDir v;
  v.write("locked.md", "x");
  ASSERT_EQ(chmod((v / "locked.md").c_str(), 0), 0);
  std::vector<VaultFile> files;
  auto r = walk_vault(v.path(), v.path(), files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "reading " + (v / "locked.md") + ": " + (v / "locked.md") +
                                  ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace velkor::markdown::load
