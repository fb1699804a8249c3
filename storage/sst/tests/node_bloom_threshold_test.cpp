// A node table gets a bloom filter exactly when its file holds at least
// BloomFilter::kMinTableBytes bytes: tables just below and just above the threshold, written by
// the real writer.
#include <gtest/gtest.h>

#include <string>

#include "storage/sst/nodes/writer.h"
#include "storage/sst/tests/node_test_util.h"

namespace velkor::storage {
namespace {

using namespace nodes_test;

// Eight nodes whose overflow text grows with `pad`; the text is varied enough that the file
// grows with it by a few bytes a step. Now and then the compressed page grows by a larger step
// (about 170 bytes, as its compressed blocks change shape); the seed keeps such a step away from
// the threshold.
NodeSstOutput table_of(size_t pad) {
  std::vector<NodeFlushRow> rows;
  uint64_t x = 0x94D049BB133111EBull;
  for (uint64_t n = 0; n < 8; ++n) {
    std::string text;
    for (size_t i = 0; i < pad / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      text.push_back(static_cast<char>('!' + x % 90));
    }
    rows.push_back(live(id(n + 1), n + 1, {{"t", text}}));
  }
  auto out = nodes::write_node_sst(core::LabelDef{}, rows);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return std::move(*out);
}

TEST(NodeTableBloom, PresentFromTheSizeThresholdOn) {
  constexpr uint64_t kThreshold = BloomFilter::kMinTableBytes;
  // The largest padding whose table stays below the threshold, by bisection.
  size_t lo = 0, hi = 4 * kThreshold;
  ASSERT_LT(table_of(lo).parquet.size(), kThreshold);
  ASSERT_GE(table_of(hi).parquet.size(), kThreshold);
  while (hi - lo > 8) {
    size_t mid = lo + (hi - lo) / 2;
    (table_of(mid).parquet.size() < kThreshold ? lo : hi) = mid;
  }
  const NodeSstOutput below = table_of(lo);
  const NodeSstOutput above = table_of(hi);
  // Both sides lie close to the threshold, so a threshold moved by more than a few bytes shows.
  ASSERT_LT(below.parquet.size(), kThreshold);
  ASSERT_GE(above.parquet.size(), kThreshold);
  EXPECT_GT(below.parquet.size(), kThreshold - 64);
  EXPECT_LT(above.parquet.size(), kThreshold + 64);
  EXPECT_FALSE(below.bloom.has_value()) << below.parquet.size() << " bytes";
  ASSERT_TRUE(above.bloom.has_value()) << above.parquet.size() << " bytes";
  // The filter covers every row's id.
  for (uint64_t n = 1; n <= 8; ++n) EXPECT_TRUE(above.bloom->might_contain(std::span<const uint8_t, 16>(id(n).bytes())));
}

}  // namespace
}  // namespace velkor::storage
