#include "platform/runtime/background_job.h"

#include "platform/runtime/fork.h"
#include "platform/runtime/tests/forked_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velkor::platform::runtime {
namespace {

// Waits, without a time limit of its own, until `done` holds.
void wait_for(const std::atomic<bool>& done) {
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A job that runs until it is asked to stop, marking `began` and `ended`.
BackgroundJob::Body until_stopped(std::atomic<bool>& began, std::atomic<bool>& ended) {
  return [&began, &ended](const std::atomic<bool>& stop) {
    began = true;
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
  };
}

// A job runs apart from its starter, one at a time per owner; stopping it waits for it to end,
// and the owner can start another afterwards. A job that throws ends like one that returns.
TEST(BackgroundJob, RunsOneJobAtATimeUntilStopped) {
  BackgroundJob owner;
  std::atomic<bool> began{false}, ended{false};
  ASSERT_TRUE(owner.start(until_stopped(began, ended)));
  wait_for(began);
  EXPECT_TRUE(owner.running());
  EXPECT_FALSE(owner.start([](const std::atomic<bool>&) {})) << "a job is running";
  owner.stop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(owner.running());

  std::atomic<bool> second{false};
  ASSERT_TRUE(owner.start([&](const std::atomic<bool>&) {
    second = true;
    throw std::runtime_error("ends the job, not the process");
  }));
  wait_for(second);
  while (owner.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(owner.start([](const std::atomic<bool>&) {})) << "the job that threw has ended";
}

// A start for an owner that knows its job is only ending waits for that job instead of refusing,
// however long the job takes to end; the new job then runs.
TEST(BackgroundJob, AStartAfterAnEndingJobWaitsForIt) {
  BackgroundJob owner;
  std::atomic<bool> began{false}, leave{false}, ended{false}, second{false};
  ASSERT_TRUE(owner.start([&](const std::atomic<bool>&) {
    began = true;
    wait_for(leave);
    ended = true;
  }));
  wait_for(began);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leave = true;
  });
  EXPECT_TRUE(owner.start_after_ending([&](const std::atomic<bool>&) { second = true; }));
  EXPECT_TRUE(ended) << "the start waited for the job before it";
  release.join();
  wait_for(second);
}

// The owner's destructor stops its job and waits for it.
TEST(BackgroundJob, DestroyingTheOwnerStopsItsJob) {
  std::atomic<bool> ended{false};
  {
    BackgroundJob owner;
    ASSERT_TRUE(owner.start([&](const std::atomic<bool>& stop) {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

// A fork stops the running job and waits for it first, so that neither process holds a job caught
// half-way; afterwards no job runs on either side, and either can start another.
TEST(BackgroundJob, AForkStopsTheRunningJobAndEitherSideStartsAnother) {
  BackgroundJob owner;
  std::atomic<bool> began{false}, ended{false};
  ASSERT_TRUE(owner.start(until_stopped(began, ended)));
  wait_for(began);

  const int code = testing::in_forked_child([&] {
    if (!ended.load() || owner.running()) return 1;
    std::atomic<bool> ran{false};
    if (!owner.start([&](const std::atomic<bool>&) { ran = true; })) return 2;
    owner.stop();
    return ran.load() ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(owner.running());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(owner.start([&](const std::atomic<bool>&) { ran = true; }));
  owner.stop();
  EXPECT_TRUE(ran);
}

// A job may take a lock that a fork holds across it: the fork stops the jobs before it takes any
// such lock, although that lock's hooks were registered after the jobs' own. The fork runs in a
// child of its own, so that a fork that waits for good fails the test instead of hanging it.
TEST(BackgroundJob, AForkStopsTheJobsBeforeItHoldsTheLocksTheyTake) {
  static std::mutex held_across;
  static const bool registered = [] {
    on_fork(ForkStage::HoldLocks, {[] { held_across.lock(); }, [] { held_across.unlock(); },
                                   [] { held_across.unlock(); }});
    return true;
  }();
  ASSERT_TRUE(registered);
  const int code = testing::in_forked_child([] {
    BackgroundJob owner;
    std::atomic<bool> began{false};
    if (!owner.start([&](const std::atomic<bool>& stop) {
          while (!stop.load()) {
            std::lock_guard lock(held_across);
            began = true;
          }
        })) {
      return 1;
    }
    wait_for(began);
    return testing::in_forked_child([] { return 0; }) == 0 && !owner.running() ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// Stops two owners' jobs at once, then tries to start another: the exit code tells what failed.
void stop_all_then_start() {
  BackgroundJob a;
  BackgroundJob b;
  std::atomic<int> ended{0};
  auto until_stopped = [&](const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ended;
  };
  if (!a.start(until_stopped) || !b.start(until_stopped)) std::_Exit(1);
  stop_all_background_jobs();
  if (ended.load() != 2 || a.running() || b.running()) std::_Exit(2);
  if (a.start([](const std::atomic<bool>&) {})) std::_Exit(3);
  std::_Exit(0);
}

// At the process's exit every owner's job is stopped, and none starts afterwards. In a child
// process, since the refusal lasts for the rest of the process.
TEST(BackgroundJobDeathTest, StoppingAllRefusesLaterJobs) {
  EXPECT_EXIT(stop_all_then_start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkor::platform::runtime
