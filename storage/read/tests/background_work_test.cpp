#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace velkor::storage
