// A lookup by id whatever the labels, wanting only some properties, against the same lookup
// reading the node whole: over a random history of relabels, rewrites, deletions and nodes
// without labels, spread over tables, the memtable and staged writes, every answer is the whole
// read's node cut to the wanted properties. The ids are asked in an order that mixes labels, and
// often enough that the label probe the reader keeps lists the rows it reads by position. The
// batch read of the same ids ascending, under any label or one, finds the same nodes and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/objstore/memory_store.h"
#include "query/exec/snapshot_reader.h"
#include "query/exec/tests/fake_graph.h"
#include "storage/graph_store.h"

namespace velkor::query {
namespace {

// The whole node cut to `wanted`, as a projected read gives it.
std::optional<NodeValue> cut(std::optional<NodeValue> n, const std::vector<std::string>& wanted) {
  if (!n) return n;
  ValueMap kept;
  for (const std::string& name : wanted) {
    if (auto it = n->properties.find(name); it != n->properties.end()) kept.emplace(name, it->second);
  }
  n->properties = std::move(kept);
  return n;
}

TEST(UnlabelledLookup, WantedPropertiesAgreeWithTheWholeNode) {
  auto opened = storage::GraphStore::open(
      {.store = std::make_shared<platform::objstore::InMemoryObjectStore>(), .namespace_name = "lookups"});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  storage::GraphStore& store = *opened;
  std::mt19937_64 random(5);
  constexpr std::uint8_t kIds = 120;
  // A write per step: a node with labels drawn from none, P, Q or both, and a value that is an
  // integer, a float or missing, or a deletion.
  auto round = [&](int writes) {
    for (int k = 0; k < writes; ++k) {
      const auto n = static_cast<std::uint8_t>(1 + random() % kIds);
      if (random() % 6 == 0) {
        ASSERT_TRUE(store.delete_node(testing::node_id(n)).has_value());
        continue;
      }
      std::vector<std::string> labels;
      const auto pick = random() % 4;
      if (pick == 1 || pick == 3) labels.push_back("P");
      if (pick == 2 || pick == 3) labels.push_back("Q");
      core::PropertyMap props;
      switch (random() % 3) {
        case 0: props.insert("v", static_cast<std::int64_t>(random() % 100)); break;
        case 1: props.insert("v", static_cast<double>(random() % 100) / 4); break;
        default: break;
      }
      props.insert("w", std::string(1 + random() % 8, 'x'));
      ASSERT_TRUE(store.put_node(testing::node_id(n), labels, std::move(props), 0).has_value());
    }
  };
  auto commit = [&] { ASSERT_TRUE(store.commit().has_value()); };
  auto flush = [&] { ASSERT_TRUE(store.flush().has_value()); };

  // Every state a read meets: tables and memtable, tables only, then staged writes over them.
  round(200);
  commit();
  flush();
  round(80);
  commit();
  flush();
  round(60);
  commit();
  for (int state = 0; state < 3; ++state) {
    if (state == 2) round(30);  // staged only
    SCOPED_TRACE(::testing::Message() << "state " << state);
    std::vector<core::NodeId> ids;
    for (int pass = 0; pass < 3; ++pass) {
      for (std::uint8_t n = 0; n <= kIds + 5; ++n) ids.push_back(testing::node_id(n));
    }
    std::shuffle(ids.begin(), ids.end(), random);
    for (const std::vector<std::string>& wanted :
         {std::vector<std::string>{"v"}, std::vector<std::string>{"v", "w"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(::testing::Message() << wanted.size() << " wanted");
      storage::Snapshot snapshot = state == 2 ? store.snapshot_with_pending() : store.snapshot();
      SnapshotReader whole(state == 2 ? store.snapshot_with_pending() : store.snapshot());
      SnapshotReader projected(std::move(snapshot));
      std::size_t found = 0;
      for (const core::NodeId& id : ids) {
        auto want = whole.lookup_node_any(id, std::nullopt);
        ASSERT_TRUE(want.has_value()) << want.error().to_string();
        auto got = projected.lookup_node_any(id, wanted);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(*got, cut(*want, wanted)) << id.to_string();
        found += got->has_value();
      }
      EXPECT_GT(found, ids.size() / 2);
      EXPECT_LT(found, ids.size());

      // The same ids ascending, read in one batch under any label and under each label: each
      // node found once, with the values the whole read holds.
      std::vector<core::NodeId> ascending = ids;
      std::sort(ascending.begin(), ascending.end());
      for (const std::optional<std::string>& label :
           {std::optional<std::string>(), std::optional<std::string>("P"), std::optional<std::string>("Q")}) {
        SCOPED_TRACE(label.value_or("any label"));
        std::vector<std::optional<ValueMap>> visited(ascending.size());
        auto done = projected.visit_nodes_ascending(ascending, label, wanted,
                                                    [&](std::size_t at, std::span<RuntimeValue> values) {
                                                      ASSERT_FALSE(visited[at].has_value()) << "visited twice";
                                                      visited[at].emplace();
                                                      for (std::size_t p = 0; p < wanted.size(); ++p) {
                                                        if (!values[p].is_null()) visited[at]->emplace(wanted[p], values[p]);
                                                      }
                                                    });
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        for (std::size_t at = 0; at < ascending.size(); ++at) {
          auto want = label ? whole.lookup_node(ascending[at], *label, std::nullopt)
                            : whole.lookup_node_any(ascending[at], std::nullopt);
          ASSERT_TRUE(want.has_value()) << want.error().to_string();
          const auto cut_want = cut(*want, wanted);
          ASSERT_EQ(visited[at].has_value(), cut_want.has_value()) << ascending[at].to_string();
          if (cut_want) {
            EXPECT_EQ(*visited[at], cut_want->properties) << ascending[at].to_string();
          }
        }
      }
    }
    if (state == 0) flush();
  }
}

}  // namespace
}  // namespace velkor::query
