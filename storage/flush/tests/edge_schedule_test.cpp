// The order and bound in which a flush starts edge types: every type that fits is handed out at
// once, a finishing type is handed what its freed share lets in, and nobody is asked to wait.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/flush/edge_schedule.h"

namespace velkor::storage::flush {
namespace {

using Types = std::vector<size_t>;

TEST(EdgeSchedule, HandsOutWhatFitsLargestFirst) {
  struct Call {
    std::optional<size_t> finished;
    Types want;
  };
  struct Case {
    const char* name;
    std::vector<size_t> weights;
    size_t limit;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"all fit at once", {1, 3, 2}, 10, {{{}, {1, 2, 0}}, {{}, {}}}},
      {"the rest waits for a finishing type, which is handed what fits then",
       {5, 3, 2},
       6,
       {{{}, {0}}, {0, {1, 2}}, {1, {}}, {2, {}}}},
      {"smaller types pass one that does not fit", {4, 4, 1}, 5, {{{}, {0, 2}}, {2, {}}, {0, {1}}, {1, {}}}},
      {"a type past the bound runs alone", {9, 2, 2}, 4, {{{}, {0}}, {{}, {}}, {0, {1, 2}}}},
      {"equal weights keep type order", {2, 2, 2}, 4, {{{}, {0, 1}}, {1, {2}}}},
      {"no types", {}, 4, {{{}, {}}}},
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

// Other work (the node table) holding a share of the bound from the start: the types share what
// is left until the share is released, and a type past the bound waits for the holder too.
TEST(EdgeSchedule, HeldShareIsHandedOutOnRelease) {
  struct Step {
    std::optional<size_t> finished;
    bool release;
    Types want;
  };
  struct Case {
    const char* name;
    std::vector<size_t> weights;
    size_t limit;
    size_t held;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the freed share lets the next types in, once",
       {5, 3, 3},
       8,
       3,
       {{{}, false, {0}}, {{}, true, {1}}, {{}, true, {}}, {0, false, {2}}}},
      {"a type past the bound waits for the holder", {9, 2}, 4, 1, {{{}, false, {1}}, {1, false, {}}, {{}, true, {0}}}},
      {"a share past the bound holds all of it", {2}, 4, 6, {{{}, false, {}}, {{}, true, {0}}}},
      {"without a share, release frees nothing", {3, 3}, 4, 0, {{{}, false, {0}}, {{}, true, {}}, {0, false, {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeSchedule schedule(c.weights, c.limit, c.held);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      EXPECT_EQ(step.release ? schedule.release() : schedule.next(step.finished), step.want);
    }
  }
}

TEST(EdgeSchedule, NothingIsHandedOutAfterStop) {
  EdgeSchedule schedule({3, 3}, 4);
  ASSERT_EQ(schedule.next(std::nullopt), Types{0});
  schedule.stop();
  EXPECT_EQ(schedule.next(0), Types{});
}

}  // namespace
}  // namespace velkor::storage::flush
