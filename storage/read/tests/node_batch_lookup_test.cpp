// Batch node lookup over several tables and the memtable, with one table large enough that its
// rows are read by ranged gets (written by the real flush, no override): each answer is the
// newest version of its id, repeated ids answer alike, and absent or deleted ids give none.
#include <gtest/gtest.h>

#include <map>
#include <random>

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
  // A table past the whole-object threshold (about 2 MB of file for each 1 MiB of random bytes).
  std::mt19937_64 random(7);
  for (uint8_t n = 10; n < 20; ++n) {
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

}  // namespace
}  // namespace velkor::storage
