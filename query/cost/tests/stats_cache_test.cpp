// The planner statistics cache against a real store: after every commit and flush the kept
// statistics equal freshly built ones, and while the manifest stays current they are reused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "query/cost/stats_cache.h"
#include "query/exec/tests/schema_fixture.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace velkor::query {
namespace {

// The number goes into the last byte and the rest stay zero, so nodes and edge endpoints can be
// named by the same small number.
core::NodeId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return core::NodeId(b);
}

// Uses EXPECT because a fatal ASSERT returns without a value and so compiles only in void
// functions.
storage::GraphStore open_memory_store(const std::string& ns) {
  auto opened = storage::open_store_uri("memory://" + ns);
  EXPECT_TRUE(opened.has_value());
  auto s = storage::GraphStore::open(
      {.store = opened->store, .prefix = opened->paths.prefix, .namespace_name = opened->paths.namespace_});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

// The range is half-open: 1 to 6 writes nodes 1 through 5, with ages 21 through 25.
void put_people(storage::GraphStore& s, std::uint8_t from, std::uint8_t to) {
  for (std::uint8_t n = from; n < to; ++n) {
    core::PropertyMap props;
    props.insert("age", core::PropertyValue(std::int64_t{20 + n}));
    ASSERT_TRUE(s.put_node(id_of(n), std::vector<std::string>{"Person"}, std::move(props), 0).has_value());
  }
}

void commit(storage::GraphStore& s) {
  auto c = s.commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

void flush(storage::GraphStore& s) {
  auto f = s.flush();
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
}

// The steps build on each other in one store with one cache, so their order matters: the edges
// join nodes from the second step, and the deletion needs node 2 to exist.
TEST(PlannerStatsCache, KeptStatisticsFollowEveryCommitAndFlush) {
  struct Step {
    const char* what;
    std::function<void(storage::GraphStore&)> apply;
  };
  const std::vector<Step> steps = {
      {"opened", [](storage::GraphStore&) {}},
      {"nodes committed", [](storage::GraphStore& s) { put_people(s, 1, 6); commit(s); }},
      {"nodes flushed", [](storage::GraphStore& s) { flush(s); }},
      {"more nodes flushed", [](storage::GraphStore& s) { put_people(s, 6, 9); flush(s); }},
      {"edges committed",
       [](storage::GraphStore& s) {
         // Gives the chain 1-2, 2-3, 3-4, 4-5, which stays within the nodes written first.
         for (std::uint8_t n = 1; n < 5; ++n) {
           ASSERT_TRUE(s.put_edge("KNOWS", id_of(n), id_of(n + 1), {}, 0).has_value());
         }
         commit(s);
       }},
      {"edges flushed", [](storage::GraphStore& s) { flush(s); }},
      {"node deleted and flushed",
       [](storage::GraphStore& s) {
         // Node 2 is an endpoint of two flushed edges, 1-2 and 2-3.
         ASSERT_TRUE(s.delete_node(id_of(2)).has_value());
         flush(s);
       }},
      {"schema declared",
       [](storage::GraphStore& s) {
         // Changes the schema without writing rows; the statistics carry the unique flag, so kept
         // ones would be out of date.
         testing::declare_schema(s, {testing::declared_label("Person", {{.name = "age", .unique = true}})});
       }},
      {"nothing to flush", [](storage::GraphStore& s) { flush(s); }},
  };
  storage::GraphStore store = open_memory_store("stats-cache");
  PlannerStatsCache cache;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(store);
    std::shared_ptr<const PlannerStats> kept = cache.get(store.manifest());
    ASSERT_TRUE(kept);
    // Compares contents with statistics built outside the cache.
    EXPECT_EQ(*kept, PlannerStats::from_snapshot(store.manifest()));
    // Comparing shared pointers compares addresses, so an equal but rebuilt object fails here.
    EXPECT_EQ(cache.get(store.manifest()), kept) << "rebuilt although the manifest is current";
  }
}

}  // namespace
}  // namespace velkor::query
