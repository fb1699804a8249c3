// A cloud store used on both sides of a fork. The child inherits the parent's idle connections
// with their sockets; it must open its own, so that neither process ever reads an answer to the
// other's request, and must never close or shut down the parent's.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/objstore/cloud/http.h"
#include "platform/objstore/testing/scripted_server.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/runtime/tests/forked_child.h"

// The test binary is linked with curl_easy_init wrapped: a test may have the next call wait inside
// it until released, standing for a thread within libcurl's global lock.
namespace {
std::atomic<bool> hold_next_easy_init{false};
std::atomic<bool> inside_easy_init{false};
std::atomic<bool> release_easy_init{false};
}  // namespace

extern "C" CURL* __real_curl_easy_init();
extern "C" CURL* __wrap_curl_easy_init() {
  if (hold_next_easy_init.exchange(false)) {
    inside_easy_init = true;
    release_easy_init.wait(false);
    inside_easy_init = false;
  }
  return __real_curl_easy_init();
}

namespace velkor::platform::objstore::testing {
namespace {

// How a child run beside the parent's work ended: its report (what went wrong, empty when
// nothing did), or that it hung.
struct ChildEnd {
  bool hung = false;
  int status = 0;
  std::string report;
};

// Forks. The child runs `child` and ends with what it returns, as its report; meanwhile the parent
// runs `parent_round` again and again until the child has ended (at least once, at most until a
// minute has passed, after which the child is killed). The child runs no destructor of the
// parent's.
ChildEnd run_beside_child(const std::function<std::string()>& child, const std::function<void()>& parent_round) {
  int fds[2];
  if (pipe(fds) != 0) return {false, -2, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    try {
      report = child();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    for (size_t done = 0; done < report.size();) {
      ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(report.empty() ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {false, -2, "fork failed"};
  }
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    parent_round();
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      end.hung = true;
      break;
    }
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) end.report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return end;
}

// The socket descriptors this process has open, each with the socket it names.
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out[std::stoi(entry.path().filename().string())] = target;
  }
  return out;
}

// Object i: its own bytes, of a size that differs from every other's, so that an answer meant
// for another request never passes for it.
Bytes object_bytes(int i) {
  std::string s(static_cast<size_t>(i + 1) * 9000, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return Bytes::copy_of(s);
}

constexpr int kObjects = 12;

class CloudForkTest : public CloudBackendTest {
 protected:
  void SetUp() override {
    CloudBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < kObjects; ++i) {
      ASSERT_TRUE(store_->put(read_key(i), object_bytes(i), PutOptions::overwrite()));
    }
    // Several idle connections at the fork: reads from a few threads at once.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) readers.emplace_back([this] { (void)read_all(); });
    for (auto& t : readers) t.join();
  }

  std::string read_key(int i) const { return key("r/" + std::to_string(i)); }

  // Reads every object, from the `first`, and lists them; what was not as written, or "" when
  // all was. Parent and child start apart, so that an answer meant for the other is never the
  // same object by chance.
  std::string read_all(int first = 0) const {
    for (int n = 0; n < kObjects; ++n) {
      const int i = (first + n) % kObjects;
      auto got = store_->get(read_key(i));
      if (!got) return "get " + std::to_string(i) + ": " + got.error().to_string();
      if (got->bytes != object_bytes(i)) {
        return "get " + std::to_string(i) + ": " + std::to_string(got->bytes.size()) + " wrong bytes";
      }
    }
    auto listed = store_->list(prefix_ + "/r/");
    if (!listed) return "list: " + listed.error().to_string();
    if (listed->size() != kObjects) return "list: " + std::to_string(listed->size()) + " objects";
    return "";
  }

  // The parent's side: reads until the child ends, noting the first thing that was wrong.
  std::function<void()> parent_reads() {
    return [this] {
      if (std::string wrong = read_all(); !wrong.empty() && parent_wrong_.empty()) parent_wrong_ = wrong;
    };
  }

  std::string parent_wrong_;
};

TEST_P(CloudForkTest, ParentAndChildReadThroughOneClientAtOnce) {
  const auto inherited = open_sockets();
  ASSERT_FALSE(inherited.empty());
  ChildEnd end = run_beside_child(
      [&]() -> std::string {
        for (int round = 0; round < 8; ++round) {
          if (std::string wrong = read_all(kObjects / 2); !wrong.empty()) return "round " + std::to_string(round) + ": " + wrong;
        }
        // The child's copy of the client goes away: the parent's connections stay as they were.
        store_.reset();
        const auto now = open_sockets();
        for (const auto& [fd, socket] : inherited) {
          auto it = now.find(fd);
          if (it == now.end() || it->second != socket) return "the parent's connection " + socket + " was closed";
        }
        return "";
      },
      parent_reads());
  EXPECT_FALSE(end.hung) << "the child hung";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(parent_wrong_, "");
  EXPECT_EQ(read_all(), "");
}

// Each commit the child makes is a create-only write, sent once: whether it is stored must be
// what the child was told, while the parent reads through its copy of the client.
TEST_P(CloudForkTest, ChildCommitsAreReportedAsStoredWhileTheParentReads) {
  constexpr int kCommits = 60;
  auto commit_key = [&](int i) { return key("c/" + std::to_string(i)); };
  ChildEnd end = run_beside_child(
      [&]() -> std::string {
        std::string outcomes, first_error;
        for (int i = 0; i < kCommits; ++i) {
          auto r = store_->put(commit_key(i), object_bytes(i % kObjects), PutOptions::create());
          outcomes.push_back(r ? '1' : '0');
          if (!r && first_error.empty()) first_error = r.error().to_string();
        }
        return outcomes + "\n" + first_error;
      },
      parent_reads());
  ASSERT_FALSE(end.hung) << "the child hung";
  const std::string outcomes = end.report.substr(0, end.report.find('\n'));
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kCommits)) << end.report;
  for (int i = 0; i < kCommits; ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    auto stored = store_->get(commit_key(i));
    if (outcomes[static_cast<size_t>(i)] == '1') {
      ASSERT_TRUE(stored.has_value()) << "reported done, not stored: " << stored.error().to_string();
      EXPECT_TRUE(stored->bytes == object_bytes(i % kObjects)) << "stored other bytes";
    } else {
      ASSERT_FALSE(stored.has_value()) << "reported failed, yet stored";
      EXPECT_EQ(stored.error().kind, ObjectStoreError::Kind::NotFound) << stored.error().to_string();
    }
  }
  // Nothing failed here, so every commit must have been done.
  EXPECT_EQ(outcomes, std::string(kCommits, '1')) << end.report;
  EXPECT_EQ(parent_wrong_, "");
}

// A thread of the parent may hold the pool's lock at the fork, taking or giving back a handle:
// the child's requests never wait for it.
TEST(HttpFork, ChildNeverWaitsForThePoolLockOfTheParent) {
  ScriptedServer server({"200 ok"});
  http::HttpOptions options;
  options.allow_http = true;
  http::HttpClient client(options);
  http::Request req;
  req.url = server.url();
  auto noop = [](http::Request&) {};
  ASSERT_TRUE(client.send(req, http::Idempotent::Yes, noop).has_value());

  std::promise<void> held, release;
  std::thread holder([&] {
    auto lock = client.lock_pool_for_testing();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  int code = runtime::testing::in_forked_child([&] {
    auto r = client.send(req, http::Idempotent::Yes, noop);
    return r && r->status == 200 && r->body.to_string() == "ok" ? 0 : 1;
  });
  release.set_value();
  holder.join();
  ASSERT_NE(code, -1) << "the child hung";
  EXPECT_EQ(code, 0);
}

// libcurl makes a handle under a global lock of its own: a fork while a thread of the parent is
// inside it would leave it held for good, and the child makes handles of its own. The fork waits
// for the handle to be made.
TEST(HttpFork, ForkWaitsForAHandleBeingMade) {
  ScriptedServer server({"200 ok"});
  http::HttpOptions options;
  options.allow_http = true;
  http::HttpClient client(options);  // no handle yet: the first request makes one
  http::Request req;
  req.url = server.url();
  hold_next_easy_init = true;
  std::thread maker([&] { (void)client.send(req, http::Idempotent::Yes, [](http::Request&) {}); });
  while (!inside_easy_init) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release_easy_init = true;
    release_easy_init.notify_all();
  });
  int code = runtime::testing::in_forked_child([&] { return inside_easy_init ? 1 : 0; });
  releaser.join();
  maker.join();
  EXPECT_EQ(code, 0) << "the child was made while a thread was making a handle";
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudForkTest, ::testing::ValuesIn(cloud_backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor::platform::objstore::testing
