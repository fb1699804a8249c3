// Batch node lookup over several tables and the memtable, with one table large enough that its
// rows are read by ranged gets (written by the real flush, no override): each answer is the
// newest version of its id, repeated ids answer alike, and absent or deleted ids give none.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/profile.h"

#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using read_test::nid;

class NodeBatchLookup : public read_test::ReadFixture {
 protected:
  void upsert(uint8_t n, core::PropertyMap props) {
    ASSERT_TRUE(session().upsert_node("P", nid(n), NodeWriteRecord{props, 1, {}}).has_value());
    model_[n] = std::move(props);
  }
  void remove(uint8_t n) {
    ASSERT_TRUE(session().stage(MemKey::node(nid(n)), std::nullopt, session().take_lsn()).has_value());
    model_.erase(n);
  }
  void flush() {
    auto f = session().flush({});
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
  }

  std::map<uint8_t, core::PropertyMap> model_;
};

TEST_F(NodeBatchLookup, NewestVersionsAcrossTablesAndARangedTable) {
  for (uint8_t n = 1; n <= 4; ++n) upsert(n, {{"v", int64_t{1}}});
  flush();
  upsert(2, {{"v", int64_t{2}}});
  upsert(5, {{"v", int64_t{5}}});
  remove(3);
  flush();
  // A table past the whole-object threshold (about 1.4 MB of file for each 1 MiB of random bytes).
  std::mt19937_64 random(7);
  for (uint8_t n = 10; n < 24; ++n) {
    std::vector<uint8_t> blob(1 << 20);
    for (auto& b : blob) b = static_cast<uint8_t>(random());
    upsert(n, {{"v", int64_t{n}}, {"blob", std::move(blob)}});
  }
  upsert(4, {{"v", int64_t{4}}});
  flush();
  upsert(1, {{"v", int64_t{9}}});  // committed, in the memtable only
  commit();

  const auto& ssts = session().manifest().manifest.ssts;
  ASSERT_EQ(ssts.size(), 3u);
  uint64_t largest = 0;
  for (const auto& d : ssts) largest = std::max(largest, d.size_bytes);
  ASSERT_GE(largest, Snapshot::kWholeObjectThreshold) << largest;

  Snapshot snap = session().snapshot();
  ASSERT_FALSE(snap.ranged_read_override().has_value());
  const std::vector<uint8_t> ask = {1, 2, 3, 4, 5, 10, 19, 99, 2, 13, 3, 19};
  std::vector<core::NodeId> ids;
  for (uint8_t n : ask) ids.push_back(nid(n));
  auto got = snap.batch_lookup_nodes("P", ids);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), ask.size());
  for (size_t i = 0; i < ask.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "node " << int{ask[i]} << " at " << i);
    auto want = model_.find(ask[i]);
    if (want == model_.end()) {
      EXPECT_FALSE((*got)[i].has_value());
      continue;
    }
    ASSERT_TRUE((*got)[i].has_value());
    EXPECT_EQ((*got)[i]->id, nid(ask[i]));
    EXPECT_EQ((*got)[i]->properties, want->second);
  }
}

// The batch answers exactly what the uncached read of each id answers, label test included,
// over a random history: relabels, tombstones and rewrites spread over three tables (one past the
// ranged-read threshold), the memtable and staged writes; plain and pending snapshots; every id
// asked twice and some never written.
TEST_F(NodeBatchLookup, AgreesWithSingleReadsOverARandomHistory) {
  std::mt19937_64 random(11);
  auto round = [&](int writes) {
    for (int k = 0; k < writes; ++k) {
      const uint8_t n = static_cast<uint8_t>(1 + random() % 60);
      if (random() % 5 == 0) {
        ASSERT_TRUE(session().stage(MemKey::node(nid(n)), std::nullopt, session().take_lsn()).has_value());
        continue;
      }
      const char* label = random() % 3 == 0 ? "Q" : "P";
      core::PropertyMap props{{"v", static_cast<int64_t>(random() % 1000)}};
      if (random() % 4 == 0) props.insert("w", std::string(1 + random() % 20, 'x'));
      ASSERT_TRUE(session().upsert_node(label, nid(n), NodeWriteRecord{props, 1, {}}).has_value());
    }
  };
  round(80);
  flush();
  round(40);
  // Enough random bytes beside the writes to put this table past the ranged-read threshold.
  for (uint8_t n = 70; n < 84; ++n) {
    std::vector<uint8_t> blob(1 << 20);
    for (auto& b : blob) b = static_cast<uint8_t>(random());
    ASSERT_TRUE(session().upsert_node("P", nid(n), NodeWriteRecord{{{"blob", std::move(blob)}}, 1, {}}).has_value());
  }
  flush();
  round(40);
  flush();
  round(30);
  commit();
  round(20);  // staged only

  uint64_t largest = 0;
  for (const auto& d : session().manifest().manifest.ssts) largest = std::max(largest, d.size_bytes);
  ASSERT_GE(largest, Snapshot::kWholeObjectThreshold);

  std::vector<core::NodeId> ids;
  // The nodes of 1 MiB values are left out: the comparison would mostly copy them.
  for (uint8_t n = 0; n <= 65; ++n) ids.push_back(nid(n));
  for (uint8_t n = 65; n > 0; n -= 3) ids.push_back(nid(n));
  for (bool pending : {false, true}) {
    // The newest version of each id whatever its labels, read uncached.
    Snapshot uncached = pending ? session().snapshot_with_pending() : session().snapshot();
    if (pending) uncached.set_ranged_read_override(false);  // ranged reads once is enough (and slow)
    std::vector<std::optional<NodeView>> newest;
    for (const core::NodeId& id : ids) {
      auto v = uncached.lookup_node_by_id(id);
      ASSERT_TRUE(v.has_value()) << v.error().to_string();
      newest.push_back(std::move(*v));
    }
    for (const char* label : {"P", "Q", "R"}) {
      SCOPED_TRACE(testing::Message() << label << (pending ? " pending" : " plain"));
      const Snapshot snap = pending ? session().snapshot_with_pending() : session().snapshot();
      auto got = snap.batch_lookup_nodes(label, ids);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(got->size(), ids.size());
      size_t found = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "position " << i);
        std::optional<NodeView> want = newest[i];
        if (want && !has_label(*want, label)) want.reset();
        EXPECT_EQ((*got)[i], want);
        found += want.has_value();
        // The single lookup on the same snapshot answers from what the batch left in its memo.
        auto single = snap.lookup_node(label, ids[i]);
        ASSERT_TRUE(single.has_value());
        EXPECT_EQ(*single, want);
      }
      if (std::string_view(label) != "R") {
        EXPECT_GT(found, 5u);
      }
    }
  }

  // A second call on one snapshot answers from the memo, counted under its own label.
  auto count = [](core::profile::Label label) { return core::profile::stat(label).value_or(core::profile::ProfileStat{}).count; };
  const Snapshot snap = session().snapshot();
  ASSERT_TRUE(snap.batch_lookup_nodes("P", ids).has_value());
  const uint64_t l1 = count(core::profile::Label::SnapshotBatchLookupNodesL1Hit);
  ASSERT_TRUE(snap.batch_lookup_nodes("P", std::span(ids).first(10)).has_value());
  EXPECT_EQ(count(core::profile::Label::SnapshotBatchLookupNodesL1Hit), l1 + 10);
  // A new snapshot of the same version finds them in the session's node cache.
  const uint64_t l2 = count(core::profile::Label::SnapshotBatchLookupNodesL2Hit);
  ASSERT_TRUE(session().snapshot().batch_lookup_nodes("P", std::span(ids).first(10)).has_value());
  EXPECT_EQ(count(core::profile::Label::SnapshotBatchLookupNodesL2Hit), l2 + 10);
}

}  // namespace
}  // namespace velkor::storage
