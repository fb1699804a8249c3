// The order and bound in which a flush's tasks take edge types, and that a task for which no
// type fits ends instead of waiting.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/flush/edge_schedule.h"

namespace velkor::storage::flush {
namespace {

using Step = std::optional<size_t>;

TEST(EdgeSchedule, TakesTheLargestThatFitsAndEndsTasksThatFindNone) {
  struct Call {
    Step finished;
    Step want;
  };
  struct Case {
    const char* name;
    std::vector<size_t> weights;
    size_t limit;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"all fit at once", {1, 3, 2}, 10, {{{}, 1}, {{}, 2}, {{}, 0}, {{}, {}}}},
      {"a task finding nothing that fits ends; the finishing one takes the rest",
       {5, 3, 2},
       6,
       {{{}, 0}, {{}, {}}, {0, 1}, {{}, 2}, {{}, {}}, {1, {}}, {2, {}}}},
      {"smaller types pass one that does not fit", {4, 4, 1}, 5, {{{}, 0}, {{}, 2}, {{}, {}}, {0, 1}, {2, {}}}},
      {"a type past the bound runs alone", {9, 2}, 4, {{{}, 0}, {{}, {}}, {0, 1}, {1, {}}}},
      {"equal weights keep type order", {2, 2, 2}, 4, {{{}, 0}, {{}, 1}, {{}, {}}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeSchedule schedule(c.weights, c.limit);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(schedule.next(c.calls[i].finished), c.calls[i].want);
    }
  }
}

TEST(EdgeSchedule, NothingStartsAfterStop) {
  EdgeSchedule schedule({1, 1, 1}, 10);
  ASSERT_EQ(schedule.next(std::nullopt), Step(0));
  schedule.stop();
  EXPECT_EQ(schedule.next(0), std::nullopt);
  EXPECT_EQ(schedule.next(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velkor::storage::flush
