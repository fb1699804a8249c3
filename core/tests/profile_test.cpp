/*
 * Checks the profiler's switch, its totals per label and its label names. A span from
 * ProfileSpan::open has added one to its label's count by the time its scope closes, record adds a
 * duration directly, and stat reads the row back. The switch is cached, so a test that sets the
 * variable must call reset_switch_for_testing before it asks enabled or opens a span. Rows outlive
 * a test, so the counting tests either compare with an earlier count or use a label that no other
 * test here records.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::core::profile {
namespace {

struct SwitchCase {
  const char* value;  // null: unset
  bool on;
};

TEST(ProfileTest, SwitchIsOnOnlyForExactlyOne) {
  const SwitchCase cases[] = {{"1", true},  {nullptr, false}, {"", false}, {"true", false},
                              {" 1", false}, {"01", false},    {"1 ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Unset needs its own branch, since setenv must not be given a null value.
    if (c.value) {
      setenv("VELKOR_PROFILE_DUMP", c.value, 1);
    } else {
      unsetenv("VELKOR_PROFILE_DUMP");
    }
    reset_switch_for_testing();
    EXPECT_EQ(enabled(), c.on);
  }
}

TEST(ProfileTest, SwitchIsReadOnce) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  EXPECT_TRUE(enabled());
  // No reset follows this change, so enabled() must go on giving the cached answer.
  setenv("VELKOR_PROFILE_DUMP", "0", 1);
  EXPECT_TRUE(enabled());
}

TEST(ProfileTest, SpansOfOneLabelAddToOneRow) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  // The row may not exist yet; a default ProfileStat then supplies the starting count.
  const uint64_t before = stat(Label::SnapshotSortedPartners).value_or(ProfileStat{}).count;
  { auto s = ProfileSpan::open(Label::SnapshotSortedPartners); }
  { auto s = ProfileSpan::open(Label::SnapshotSortedPartners); }
  auto row = stat(Label::SnapshotSortedPartners);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->count, before + 2);
}

// The name table is what a reader of the totals sees: one distinct "Type::operation" text per
// label, with the texts the rest of the system documents.
TEST(ProfileTest, LabelNamesAreDistinctAndKeepTheirTexts) {
  std::set<std::string_view> seen;
  // The cast relies on label values running from 0 to kLabelCount - 1 without gaps.
  for (std::size_t i = 0; i < kLabelCount; ++i) {
    const std::string_view name = label_name(static_cast<Label>(i));
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(seen.insert(name).second);
    EXPECT_NE(name.find("::"), std::string_view::npos);
  }
  // These texts cannot be derived from the enumerator names: QueryReadExecute, for one, reads
  // "walker::execute".
  const std::pair<Label, std::string_view> kept[] = {
      {Label::SnapshotLookupNode, "Snapshot::lookup_node"},
      {Label::SnapshotLookupNodeL1Hit, "Snapshot::lookup_node.l1_hit"},
      {Label::SnapshotLookupNodeL2Hit, "Snapshot::lookup_node.l2_hit"},
      {Label::SnapshotFetchEdgeReaderMiss, "Snapshot::fetch_edge_reader.miss"},
      {Label::AdjacencyBuild, "adjacency::build_adjacency"},
      {Label::QueryReadExecute, "walker::execute"},
      {Label::FactorExecute, "walker::execute_factor"},
      {Label::FactorMultiwayJoin, "walker::execute_multiway_join_factor"},
  };
  for (const auto& [label, text] : kept) EXPECT_EQ(label_name(label), text);
}

TEST(ProfileTest, MovedSpanRecordsOnce) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  {
    auto a = ProfileSpan::open(Label::SnapshotFetchEdgeStreamsHit);
    ASSERT_TRUE(a.has_value());
    // Moving out of *a leaves the optional engaged, so the next line may still dereference it.
    // Three span objects are destroyed at the end of the block, but only b holds the measurement,
    // which gives a count of 1.
    ProfileSpan b(std::move(*a));
    ProfileSpan c(std::move(*a));  // a is already spent: c must stay spent too
  }
  auto row = stat(Label::SnapshotFetchEdgeStreamsHit);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->count, 1u);
}

TEST(ProfileTest, OffRecordsNothing) {
  unsetenv("VELKOR_PROFILE_DUMP");
  reset_switch_for_testing();
  {
    auto s = ProfileSpan::open(Label::SnapshotFetchEdgeStreamsMiss);
    EXPECT_FALSE(s.has_value());
  }
  // With the switch off there must be no row at all, not a row with a zero count.
  EXPECT_FALSE(stat(Label::SnapshotFetchEdgeStreamsMiss).has_value());
}

TEST(ProfileTest, CountersSaturate) {
  // All 128 bits set is the largest total. Adding 5 would wrap it to 4; the total must stay at the
  // maximum while the count still rises to 2.
  const u128 max = ~static_cast<u128>(0);
  record(Label::AdjacencyCacheGetOrBuild, max);
  record(Label::AdjacencyCacheGetOrBuild, 5);
  auto row = stat(Label::AdjacencyCacheGetOrBuild);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->total_ns == max);
  EXPECT_EQ(row->count, 2u);
}

}  // namespace
}  // namespace velkor::core::profile
