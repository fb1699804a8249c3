#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/profile.h"
#include "platform/runtime/tests/forked_child.h"
#include "storage/read/background_work.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

// Every listing asked for is made once, in the order asked, whether it is queued while a job
// takes listings or just as the job finds none left and ends.
TEST(BackgroundWork, ListingsAreMadeOnceEachWhateverTheJobsTiming) {
  BackgroundWork work;
  std::atomic<int> made{0};
  std::vector<int> order;  // written by one job at a time
  for (int round = 0; round < 300; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int n = round * 3 + k;
      auto make = [&, n] {
        return [&, n](const std::atomic<bool>&) {
          order.push_back(n);
          made.fetch_add(1);
        };
      };
      work.list("listing " + std::to_string(n), make);
      work.list("listing " + std::to_string(n), make);  // asked again: not queued
    }
    // Sometimes wait, so that later asks meet a job that is ending or has ended.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
  }
  ASSERT_TRUE(read_test::job_ended(work.listing));
  EXPECT_EQ(made.load(), 900);
  ASSERT_EQ(order.size(), 900u);
  for (int n = 0; n < 900; ++n) EXPECT_EQ(order[static_cast<size_t>(n)], n);
}

// A job asked to stop takes no further listing.
TEST(BackgroundWork, AStoppedJobTakesNoMoreListings) {
  BackgroundWork work;
  std::atomic<bool> started{false};
  std::atomic<int> made{0};
  work.list("slow", [&] {
    return [&](const std::atomic<bool>& stop) {
      started.store(true);
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      made.fetch_add(1);
    };
  });
  work.list("next", [&] { return [&](const std::atomic<bool>&) { made.fetch_add(1); }; });
  while (!started.load()) std::this_thread::yield();
  work.listing.stop();
  EXPECT_EQ(made.load(), 1);
}

// A job stopped in the middle of a listing (a fork stops every job) leaves that listing and the
// ones queued after it to the job that the next ask starts, even an ask of a listing queued before.
TEST(BackgroundWork, AStoppedJobLeavesItsListingsToTheNextJob) {
  BackgroundWork work;
  std::atomic<int> runs{0};
  std::vector<std::string> made;  // written by one job at a time
  work.list("slow", [&] {
    return [&](const std::atomic<bool>& stop) {
      if (runs.fetch_add(1) > 0) {
        made.push_back("slow");
        return;
      }
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  });
  work.list("next", [&] { return [&](const std::atomic<bool>&) { made.push_back("next"); }; });
  while (runs.load() == 0) std::this_thread::yield();
  work.listing.stop();
  EXPECT_TRUE(made.empty());

  work.list("slow", [&]() -> ListingQueue::Listing {
    ADD_FAILURE() << "a listing queued before is not made again";
    return nullptr;
  });
  ASSERT_TRUE(read_test::job_ended(work.listing));
  EXPECT_EQ(made, (std::vector<std::string>{"slow", "next"}));
}

// Whether the thread `tid` of this process sleeps in the kernel (on a lock, a join, a condition),
// from its state in /proc. Reads without allocating, so that the caller takes no lock of the
// allocator that the thread may wait for.
bool sleeps_in_kernel(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* name_end = std::strrchr(stat, ')');  // the state follows the parenthesised name
  return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S';
}

// A listing asked for while the last job is ending is taken: the ask waits for that job to end and
// starts the next one, where a refusal would leave the listing to no job until another ask comes.
// The job here found nothing left to take (its pop, which gave the queue up, found none) and is
// held in its ending by the test. The ask runs on a thread of its own, and the job is let go once
// that thread has returned or sleeps: after it has queued its listing, nothing but the ending job
// can keep it waiting (no other thread holds a lock it takes), so by then it has either refused
// or begun to wait.
TEST(BackgroundWork, AListingAskedForWhileTheLastJobEndsIsTaken) {
  BackgroundWork work;
  std::atomic<bool> ending{false}, release{false};
  ASSERT_TRUE(work.listing.start([&](const std::atomic<bool>&) {
    if (work.listings->pop()) ADD_FAILURE() << "no listing was queued";  // gives the queue up
    ending.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  while (!ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<pid_t> asker_tid{0};
  std::atomic<bool> queued{false}, returned{false}, made{false};
  std::thread asker([&] {
    asker_tid.store(gettid());
    work.list("asked while the job ends", [&] {
      queued.store(true);
      return [&](const std::atomic<bool>&) { made.store(true); };
    });
    returned.store(true);
  });
  while (!queued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!returned.load() && !sleeps_in_kernel(asker_tid.load())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.store(true);
  asker.join();
  ASSERT_TRUE(read_test::job_ended(work.listing));
  EXPECT_TRUE(made.load()) << "the listing was left to no job";
}

// A listing may record in the profile table after its stop, as a build's span does when the stop
// ends the build, and a fork holds that table's lock across it: the fork stops the jobs first,
// and only then takes the lock. Here a listing waits for its stop and then records, so a fork
// that took the lock first would wait for good for a job that waits for the lock. The fork runs
// in a child of its own, whose time limit ends such a wait as a failure. The forked child finds
// the job ended and the table free, and records in it.
TEST(BackgroundWork, AForkStopsAListingThatRecordsBeforeItHoldsTheProfileTable) {
  using core::profile::Label;
  auto count = [] { return core::profile::stat(Label::AdjacencyBuild).value_or(core::profile::ProfileStat{}).count; };
  const int code = platform::runtime::testing::in_forked_child([&] {
    BackgroundWork work;
    std::atomic<bool> began{false};
    const uint64_t before = count();
    work.list("records as it ends", [&] {
      return [&](const std::atomic<bool>& stop) {
        began.store(true);
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        core::profile::record(Label::AdjacencyBuild, 0);
      };
    });
    while (!began.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int child = platform::runtime::testing::in_forked_child([&] {
      if (work.listing.running() || count() != before + 1) return 1;
      core::profile::record(Label::AdjacencyBuild, 0);
      return count() == before + 2 ? 0 : 2;
    });
    if (child != 0) return 10 + child;  // 9: the inner child waited for good
    return !work.listing.running() && count() == before + 1 ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << "-1: the fork waited for good for the job it stops";
}

}  // namespace
}  // namespace velkor::storage
