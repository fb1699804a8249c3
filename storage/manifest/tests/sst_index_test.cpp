/*
 * Builds an SstIndex from hand-made descriptors and checks which tables its lookups return and in
 * what order. Results are positions in the vector given to build(), so an expected list such as
 * {2, 0} names tables by their place in that input. Queries by kind and scope look inside one
 * group, sorted by min_key, while the node queries span the node tables of every scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/manifest/sst_index.h"

namespace velkor::storage {
namespace {

// Bytes 1 to 14 stay zero, so keys with the same first byte compare by the last one alone.
SstKey key(uint8_t last, uint8_t first = 0) {
  SstKey k{};
  k[0] = first;
  k[15] = last;
  return k;
}

SstDescriptor table(SstKind kind, std::string scope, SstKey min, SstKey max) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.min_key = min;
  d.max_key = max;
  return d;
}

SstDescriptor node(uint8_t lo, uint8_t hi, std::string scope = "") {
  return table(SstKind::Nodes, std::move(scope), key(lo), key(hi));
}

using Positions = std::vector<size_t>;

Positions view(std::span<const size_t> s) { return {s.begin(), s.end()}; }

TEST(SstIndex, EmptyManifestFindsNothing) {
  auto index = SstIndex::build({});
  EXPECT_TRUE(index.candidates(SstKind::Nodes, "", key(1)).empty());
  EXPECT_TRUE(index.node_candidates(key(1)).empty());
  EXPECT_TRUE(index.group(SstKind::EdgesFwd, "T").empty());
  EXPECT_TRUE(index.node_tables().empty());
}

TEST(SstIndex, CandidatesWalkAllLowerStartsWithInclusiveBounds) {
  // 0 = [10..50], 1 = [20..30], 2 = [40..90]
  auto index = SstIndex::build({node(10, 50), node(20, 30), node(40, 90)});
  // Results come with the highest min_key first. For key 45 all three starts 10, 20 and 40 are low
  // enough; going down, table 2 ends at 90 and matches, table 1 ends at 30 and does not, table 0
  // ends at 50 and matches.
  const std::pair<uint8_t, Positions> cases[] = {
      {45, {2, 0}},     // table 1 is skipped, table 0 is still found below it
      {10, {0}},        // equal to a min_key
      {50, {2, 0}},     // equal to a max_key
      {30, {1, 0}},
      {9, {}},          // below every min_key
      {91, {}},         // above every max_key
      {90, {2}},
  };
  for (const auto& [k, expected] : cases) {
    SCOPED_TRACE(int(k));
    EXPECT_EQ(index.candidates(SstKind::Nodes, "", key(k)), expected);
  }
  // The first byte is the most significant one.
  auto wide = SstIndex::build({table(SstKind::Nodes, "", key(200, 0), key(0, 1))});
  EXPECT_EQ(wide.candidates(SstKind::Nodes, "", key(255, 0)), Positions{0});
  EXPECT_EQ(wide.candidates(SstKind::Nodes, "", key(0, 1)), Positions{0});
  EXPECT_TRUE(wide.candidates(SstKind::Nodes, "", key(1, 1)).empty());
}

TEST(SstIndex, GroupsOrderByMinKeyStably) {
  std::vector<SstDescriptor> ssts(8, node(0, 0, "other"));
  ssts[0] = node(50, 60);
  ssts[1] = node(10, 20);
  ssts[3] = node(5, 9);
  ssts[3].min_key = key(30);
  ssts[3].max_key = key(99);
  ssts[7] = ssts[3];
  auto index = SstIndex::build(ssts);
  // Position 7 is a copy of 3, so both start at 30 and keep their input order; the starts read 10,
  // 30, 30, 50. Candidates walk this list backwards, which is why 7 precedes 3 below.
  EXPECT_EQ(view(index.group(SstKind::Nodes, "")), (Positions{1, 3, 7, 0}));
  EXPECT_EQ(index.candidates(SstKind::Nodes, "", key(40)), (Positions{7, 3}));
  EXPECT_EQ(index.candidates(SstKind::Nodes, "", key(55)), (Positions{0, 7, 3}));
}

TEST(SstIndex, GroupKeyIsExactKindAndScope) {
  // The three tables cover the same range, so only the kind and the case-sensitive scope can tell
  // them apart.
  auto index = SstIndex::build({table(SstKind::EdgesFwd, "T", key(0), key(255)),
                                table(SstKind::EdgesInv, "T", key(0), key(255)),
                                table(SstKind::EdgesFwd, "t", key(0), key(255))});
  EXPECT_EQ(index.candidates(SstKind::EdgesFwd, "T", key(5)), Positions{0});
  EXPECT_EQ(index.candidates(SstKind::EdgesInv, "T", key(5)), Positions{1});
  EXPECT_EQ(index.candidates(SstKind::EdgesFwd, "t", key(5)), Positions{2});
  EXPECT_TRUE(index.candidates(SstKind::Nodes, "T", key(5)).empty());
  EXPECT_TRUE(index.node_candidates(key(5)).empty());
}

TEST(SstIndex, NodeQueriesSpanAllScopes) {
  // Node tables at 1 (scope B) and 4 (scope A), an edge table at 2.
  std::vector<SstDescriptor> ssts = {
      table(SstKind::EdgesFwd, "E", key(0), key(255)), node(0, 100, "B"),
      table(SstKind::EdgesFwd, "E", key(0), key(255)), table(SstKind::EdgesInv, "E", key(0), key(255)),
      node(50, 200, "A"), node(60, 70, "A")};
  auto index = SstIndex::build(ssts);
  EXPECT_EQ(index.node_tables(), (Positions{1, 4, 5}));
  auto found = index.node_candidates(key(65));
  // Within scope A the order is fixed (5 before 4); the groups come in any order.
  auto a4 = std::find(found.begin(), found.end(), 4u);
  auto a5 = std::find(found.begin(), found.end(), 5u);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NE(std::find(found.begin(), found.end(), 1u), found.end());
  EXPECT_LT(a5, a4);
  // Only position 4, with the range 50 to 200, reaches 150. The edge tables cover that key too,
  // but they must not show up in a node query.
  EXPECT_EQ(index.node_candidates(key(150)), Positions{4});
}

}  // namespace
}  // namespace velkor::storage
