/*
 * Checks the small rules that decide which version of a node or edge a read returns, first on bare
 * containers and then through a session. The merge helpers are fed the same pair of versions and
 * must agree on the winner. Label and predicate tests run on hand-built values, with no store. The
 * last test stages writes without committing them and compares the snapshot that includes them
 * with the plain one.
 */
#include <gtest/gtest.h>

#include "storage/model/merge.h"
#include "storage/read/node_predicates.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using read_test::nid;

TEST(MergeRules, KeepNewerReplacesOnlyWithAStrictlyGreaterLsn) {
  struct Case {
    uint64_t first_lsn;
    bool first_live;
    uint64_t second_lsn;
    bool second_live;
    uint64_t want_lsn;
    bool want_live;
  };
  const Case cases[] = {
      {5, true, 4, false, 5, true},   // older tombstone dropped
      {5, true, 5, false, 5, true},   // equal: the first offered stays
      {5, true, 6, false, 6, false},  // newer tombstone hides a live version
      {5, false, 6, true, 6, true},   // newer live version replaces a tombstone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_lsn << "/" << c.second_lsn);
    PairMergeMap pairs;
    read::keep_newer_pair(pairs, nid(1), nid(2), c.first_lsn, c.first_live);
    read::keep_newer_pair(pairs, nid(1), nid(2), c.second_lsn, c.second_live);
    EXPECT_EQ(pairs.at({nid(1), nid(2)}), std::pair(c.want_lsn, c.want_live));

    // A tombstone is an empty view and so carries no LSN of its own, which is why the row takes
    // the LSN as a separate argument.
    auto edge = [](uint64_t lsn, bool live) {
      return live ? std::optional<EdgeView>(EdgeView{"T", nid(1), nid(2), {}, lsn}) : std::nullopt;
    };
    EdgeRowMergeMap rows;
    read::keep_newer_edge_row(rows, nid(1), nid(2), c.first_lsn, edge(c.first_lsn, c.first_live));
    read::keep_newer_edge_row(rows, nid(1), nid(2), c.second_lsn, edge(c.second_lsn, c.second_live));
    EXPECT_EQ(rows.at({nid(1), nid(2)}).lsn, c.want_lsn);
    EXPECT_EQ(rows.at({nid(1), nid(2)}).view.has_value(), c.want_live);

    read::PartnerOffers<bool> offers;
    offers.offer(nid(2), c.first_lsn, c.first_live);
    // Partner 2 is offered before and after partner 1, so its two offers meet only once sorted. In
    // the 5/5 case the sort must keep their order, or the later tombstone could win.
    offers.offer(nid(1), 1, true);  // out of order: forces the stable sort
    offers.offer(nid(2), c.second_lsn, c.second_live);
    std::vector<std::pair<core::NodeId, bool>> won;
    offers.for_each_winner([&](auto& o) { won.emplace_back(o.partner, o.payload); });
    // Winners come out by ascending partner, one each, and a winning tombstone is still reported:
    // 5/6 gives partner 2 with false.
    EXPECT_EQ(won, (std::vector<std::pair<core::NodeId, bool>>{{nid(1), true}, {nid(2), c.want_live}}));
  }
}

TEST(MergeRules, LabelAndPredicateTests) {
  const core::LabelDict dict = core::LabelDict::from_names({"A", "B"});
  // A label's id is its position in the dictionary, so 1 is B, while 7 has no name here.
  const std::vector<uint32_t> ids{1, 7};
  EXPECT_TRUE(read::has_label(ids, "B", dict));
  EXPECT_FALSE(read::has_label(ids, "A", dict));
  EXPECT_FALSE(read::has_label(ids, "C", dict));
  EXPECT_FALSE(read::has_label({}, "B", dict));
  // The repeated 1 collapses in the set and the unnamed 9 is dropped.
  EXPECT_EQ(read::labels_from_ids(std::vector<uint32_t>{1, 0, 1, 9}, dict), (std::set<std::string>{"A", "B"}));

  const core::PropertyMap props{{"a", int64_t{1}}};
  EXPECT_TRUE(read::node_matches_predicates(props, {}));
  const std::vector<PropertyPredicate> is_null{PropertyPredicate::is_null("b")};
  // Predicates must all hold: a = 1 passes, but b is absent, so the list fails.
  const std::vector<PropertyPredicate> eq{PropertyPredicate::eq("a", StatScalar::int64(1)),
                                          PropertyPredicate::eq("b", StatScalar::int64(1))};
  EXPECT_TRUE(read::node_matches_predicates(props, is_null));
  EXPECT_FALSE(read::node_matches_predicates(props, eq));
  EXPECT_TRUE(read::node_matches_predicates({}, is_null));
}

TEST(MergeRules, PendingSnapshotsFoldStagedWritesAndDropCommittedCaches) {
  // A plain TEST has no fixture object, so one is made here, which needs a TestBody body and a
  // SetUp call by hand.
  class Fixture : public read_test::ReadFixture {
   public:
    void TestBody() override {}
    using ReadFixture::SetUp;
    using ReadFixture::session;
  } f;
  f.SetUp();
  auto& s = f.session();
  EXPECT_NE(s.snapshot_with_pending().node_cache(), nullptr);  // nothing staged: a plain snapshot
  ASSERT_TRUE(s.upsert_node("Fresh", nid(1), NodeWriteRecord{}).has_value());
  ASSERT_TRUE(s.stage(MemKey::node(nid(1)), std::nullopt, s.take_lsn()).has_value());
  auto pending = s.snapshot_with_pending();
  EXPECT_EQ(pending.node_cache(), nullptr);
  EXPECT_EQ(pending.sidecar_indexes(), nullptr);
  EXPECT_NE(pending.sst_cache(), nullptr);
  ASSERT_NE(pending.overlay(), nullptr);
  // Both staged writes share one key, so the tombstone, with the later LSN, replaces the upsert.
  ASSERT_EQ(pending.overlay()->size(), 1u);
  EXPECT_TRUE(pending.overlay()->begin()->second.is_tombstone());
  // The label outlives its deleted node, but only in the pending dictionary until a commit.
  EXPECT_TRUE(pending.label_dict().find("Fresh").has_value());
  EXPECT_FALSE(s.snapshot().label_dict().find("Fresh").has_value());
}

}  // namespace
}  // namespace velkor::storage
