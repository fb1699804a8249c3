/*
 * Checks the byte form of the unique, equality and label side-car indexes: exact sizes, equality
 * after a round trip, and refusal of damaged bodies. The damaged bodies are made from encoder
 * output by a cut, one changed byte or one added byte, and the name given to the decoder has to
 * appear in the error.
 */
#include <gtest/gtest.h>

#include "storage/sst/index_sidecars.h"
#include "storage/sst/tests/node_test_util.h"

namespace velkor::storage {
namespace {

using nodes_test::id;

TEST(IndexSidecars, LayoutsAndRoundTrips) {
  UniqueIndex unique{{"a", id(1)}};
  EqualityIndex equality{{"a", {id(1)}}};
  // 8 bytes of entry count, 8 of key length, 1 of key and 16 of id make 33. The equality form adds
  // an 8-byte id count before the ids, which makes 41.
  EXPECT_EQ(sidecars::encode_unique_index(unique).size(), 33u);
  EXPECT_EQ(sidecars::encode_equality_index(equality).size(), 41u);

  UniqueIndex u{{"", id(3)}, {"a", id(1)}, {"ab", id(2)}};
  EqualityIndex e{{"x", {id(1), id(5)}}, {"y", {id(2)}}};
  LabelIndex l{{0, {id(1)}}, {7, {id(1), id(2), id(9)}}};
  EXPECT_EQ(*sidecars::decode_unique_index("u", sidecars::encode_unique_index(u).span()), u);
  EXPECT_EQ(*sidecars::decode_equality_index("e", sidecars::encode_equality_index(e).span()), e);
  EXPECT_EQ(*sidecars::decode_label_index("l", sidecars::encode_label_index(l).span()), l);
  auto empty = sidecars::encode_label_index({});
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_TRUE(sidecars::decode_label_index("l", empty.span())->empty());
}

// Every truncation and every lying count is a corruption error naming the side-car.
TEST(IndexSidecars, DamagedBodiesAreCorruption) {
  EqualityIndex e{{"x", {id(1), id(5)}}, {"y", {id(2)}}};
  LabelIndex l{{0, {id(1)}}, {7, {id(1), id(2)}}};
  UniqueIndex u{{"a", id(1)}, {"b", id(2)}};
  auto eb = sidecars::encode_equality_index(e).to_vector();
  auto lb = sidecars::encode_label_index(l).to_vector();
  auto ub = sidecars::encode_unique_index(u).to_vector();
  auto expect_corrupt = [](auto result, std::string_view why) {
    ASSERT_FALSE(result) << why;
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Corrupted) << why;
    EXPECT_TRUE(result.error().to_string().starts_with("corrupted artefact at sc: ")) << result.error().to_string();
  };
  for (size_t n = 0; n < eb.size(); ++n) expect_corrupt(sidecars::decode_equality_index("sc", std::span(eb).first(n)), "eq truncated");
  for (size_t n = 0; n < lb.size(); ++n) expect_corrupt(sidecars::decode_label_index("sc", std::span(lb).first(n)), "label truncated");
  for (size_t n = 0; n < ub.size(); ++n) expect_corrupt(sidecars::decode_unique_index("sc", std::span(ub).first(n)), "unique truncated");

  struct Edit {
    const char* name;
    std::vector<uint8_t>* body;
    size_t offset;
    uint8_t value;
    int which;  // 0 equality, 1 label, 2 unique
  };
  // Counts are little-endian, so changing their eighth byte makes them huge. The id count becomes
  // 2^60 + 2; times 16 bytes that wraps in 64 bits to 32, the true size of the two ids, so a plain
  // multiplication would not notice it. The order edits raise the first key or id above its
  // successor, as in 'z' before 'y'.
  const Edit edits[] = {
      {"entry count beyond the bytes", &eb, 7, 0x7f, 0},
      {"id count beyond the bytes", &eb, 8 + 8 + 1 + 7, 0x10, 0},
      {"key length beyond the bytes", &eb, 8 + 7, 0x01, 0},
      {"keys out of order", &eb, 8 + 8, 'z', 0},
      {"ids out of order", &eb, 8 + 8 + 1 + 8 + 15, 0x09, 0},
      {"trailing byte", nullptr, 0, 0, 0},
      {"label ids out of order", &lb, 8, 0x09, 1},
      {"unique keys out of order", &ub, 8 + 8, 'c', 2},
  };
  for (const Edit& ed : edits) {
    SCOPED_TRACE(ed.name);
    // Each edit works on a fresh copy, so damage does not add up. A null body stands for the
    // equality index with one byte appended.
    std::vector<uint8_t> b = ed.body ? *ed.body : eb;
    if (ed.body) b[ed.offset] = ed.value; else b.push_back(0);
    if (ed.which == 0) expect_corrupt(sidecars::decode_equality_index("sc", b), ed.name);
    if (ed.which == 1) expect_corrupt(sidecars::decode_label_index("sc", b), ed.name);
    if (ed.which == 2) expect_corrupt(sidecars::decode_unique_index("sc", b), ed.name);
  }
}

}  // namespace
}  // namespace velkor::storage
