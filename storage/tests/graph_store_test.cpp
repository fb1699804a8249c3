/*
 * Drives a GraphStore over an in-memory object store through staging, commit, flush and rollback,
 * and checks the result through snapshots. Puts and deletes are only staged at first:
 * snapshot_with_pending() sees them at once, snapshot() after a commit. A flush then moves
 * committed writes into tables, and reads must give the same answer wherever a write lies.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "storage/graph_store.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

using test_ids::nid;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. Prefix and
// namespace are fixed, so a second call with the same object store reopens the same data.
GraphStore open_ok(platform::objstore::ObjectStorePtr store) {
  auto s = GraphStore::open({.store = std::move(store), .prefix = "p", .namespace_name = "ns"});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

TEST(GraphStore, NodePutStoresItsLabelsAsASetWithTheStatedSchemaVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    uint64_t schema_version;
    std::set<std::string> read_back;
  };
  const std::vector<Case> cases = {
      {"none", {}, kClientSchemaVersion, {}},
      {"one", {"Person"}, kClientSchemaVersion, {"Person"}},
      {"unordered with repeats", {"Z", "A", "Z", "M"}, kQuerySchemaVersion, {"A", "M", "Z"}},
  };
  auto s = open_ok(std::make_shared<platform::objstore::InMemoryObjectStore>());
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a node of its own (ids 1 to 3), so labels left by an earlier case cannot
    // show up in this read.
    const core::NodeId id = nid(++n);
    ASSERT_TRUE(s.put_node(id, c.labels, {{"v", int64_t{n}}}, c.schema_version).has_value());
    ASSERT_TRUE(s.commit().has_value());
    auto node = s.snapshot().lookup_node_by_id(id);
    // Two layers: the outer one is false when the read failed, the inner one when the node does
    // not exist.
    ASSERT_TRUE(node.has_value() && node->has_value());
    EXPECT_EQ((*node)->labels, c.read_back);
    EXPECT_EQ((*node)->schema_version, c.schema_version);
  }
  // The set form the query holds stages the same record.
  const std::set<std::string, std::less<>> labels{"B", "A"};
  ASSERT_TRUE(s.put_node(nid(9), labels, {}, kQuerySchemaVersion).has_value());
  // Nothing is committed here, so only the view with pending writes can find node 9.
  auto node = s.snapshot_with_pending().lookup_node_by_id(nid(9));
  ASSERT_TRUE(node.has_value() && node->has_value());
  EXPECT_EQ((*node)->labels, (std::set<std::string>{"A", "B"}));
}

TEST(GraphStore, RollbackDropsOnlyWhatFollowsTheMarkAndDeletesHide) {
  auto s = open_ok(std::make_shared<platform::objstore::InMemoryObjectStore>());
  const std::string person[] = {"Person"};
  ASSERT_TRUE(s.put_node(nid(1), person, {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.put_node(nid(2), person, {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.put_edge("KNOWS", nid(1), nid(2), {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.commit().has_value());

  // Taken right after a commit, with nothing staged, so rolling back to it must bring the pending
  // count from 2 to 0.
  const GraphStore::Mark mark = s.mark();
  ASSERT_TRUE(s.delete_node(nid(1)).has_value());
  ASSERT_TRUE(s.delete_edge("KNOWS", nid(1), nid(2)).has_value());
  EXPECT_EQ(s.pending_count(), 2u);
  auto pending = s.snapshot_with_pending();
  EXPECT_FALSE(pending.lookup_node_by_id(nid(1))->has_value());
  // The edge was deleted by its own call, so this does not show what deleting a node alone does to
  // its edges.
  EXPECT_TRUE(pending.out_edges("KNOWS", nid(1))->empty());

  s.rollback(mark);
  EXPECT_EQ(s.pending_count(), 0u);
  // A commit with nothing staged succeeds and returns an empty optional; it is not an error.
  EXPECT_FALSE(s.commit()->has_value());  // nothing left to commit
  // The rolled-back delete must not have reached the store through the commit above.
  EXPECT_TRUE(s.snapshot().lookup_node_by_id(nid(1))->has_value());

  ASSERT_TRUE(s.delete_node(nid(1)).has_value());
  ASSERT_TRUE(s.commit().has_value());
  EXPECT_FALSE(s.snapshot().lookup_node_by_id(nid(1))->has_value());
}

TEST(GraphStore, FlushKeepsTheSchemaUnlessGivenOne) {
  auto store = std::make_shared<platform::objstore::InMemoryObjectStore>();
  auto s = open_ok(store);
  core::Schema declared = s.schema();
  // No KNOWS edge is written in this test, so the type can last only if the schema itself is
  // carried along.
  declared.edge_types.emplace("KNOWS", core::EdgeTypeDef{"KNOWS", "Person", "Person"});
  const std::string person[] = {"Person"};
  ASSERT_TRUE(s.put_node(nid(1), person, {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.flush(declared).has_value());  // commits what is pending first
  EXPECT_EQ(s.pending_count(), 0u);
  ASSERT_TRUE(s.put_node(nid(2), person, {}, kClientSchemaVersion).has_value());
  // Called without a schema, the flush must keep the declared one rather than write an empty one.
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(s.schema(), declared);
  // Opening again claims the namespace and fences `s` as a writer, so this has to follow its last
  // write. The line after it only reads.
  EXPECT_EQ(open_ok(store).schema(), declared);
  EXPECT_EQ(s.snapshot().scan_label("Person")->size(), 2u);
}

TEST(GraphStore, SnapshotListsEdgeTypesOfStagedWritesOnlyWhenItSeesThem) {
  auto s = open_ok(std::make_shared<platform::objstore::InMemoryObjectStore>());
  ASSERT_TRUE(s.put_edge("B", nid(1), nid(2), {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.commit().has_value());
  ASSERT_TRUE(s.flush().has_value());  // "B" now lives in edge tables only
  // Committed but not flushed, so "A" is known only from the unflushed writes, while "C" below
  // stays staged.
  ASSERT_TRUE(s.put_edge("A", nid(1), nid(2), {}, kClientSchemaVersion).has_value());
  ASSERT_TRUE(s.commit().has_value());
  ASSERT_TRUE(s.put_edge("C", nid(2), nid(1), {}, kClientSchemaVersion).has_value());
  // Names from tables and unflushed writes are merged in sorted order: "A" comes first although
  // "B" was written earlier.
  EXPECT_EQ(s.snapshot().edge_type_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.snapshot_with_pending().edge_type_names(), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace velkor::storage
