/*
 * Pins the byte-level encodings used for edge tables: varints, fixed-width offsets and blocks of
 * partner ids. Values are written and read back, with sizes and positions checked, and hand-built
 * bytes show where each reader stops. A partner block is a varint count, a tag byte and then the
 * ids, so its tests build on the varint rules tested first. Error texts are compared in full,
 * which makes their wording part of what is tested.
 */
#include "storage/sst/edges/encoding.h"

#include <gtest/gtest.h>

#include "storage/sst/tests/edge_test_util.h"

namespace velkor::storage::edges::encoding {
namespace {

using edges_test::id_le;

TEST(EdgeEncoding, VarintRoundTripAndLimits) {
  // The values sit at length steps of 7 bits per byte: 127 takes one byte and 128 two, 2^49 is the
  // first to need eight, and the maximum needs ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 49, UINT64_MAX}) {
    SCOPED_TRACE(v);
    std::vector<uint8_t> b;
    write_varint(b, v);
    EXPECT_EQ(b.size(), varint_len(v));
    auto r = read_varint(b, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, v);
    EXPECT_EQ(r->second, b.size());
  }
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: (bit 63, 10)
  };
  std::vector<uint8_t> nine(9, 0xFF);
  auto with = [&](uint8_t last) {
    auto v = nine;
    v.push_back(last);
    return v;
  };
  // Nine 0xFF bytes fill bits 0 to 62, so the tenth may add only bit 63. 0x02 would set bit 64,
  // and 0x81 asks for an eleventh byte.
  for (const auto& c : std::vector<Case>{{with(0x01), nullptr},
                                         {with(0x02), "varint overflows u64: top byte sets bits beyond bit 63"},
                                         {with(0x81), "varint overflows u64"},
                                         {{0x80, 0x80}, "varint truncated: read past end of buffer"},
                                         {{}, "varint truncated: read past end of buffer"}}) {
    SCOPED_TRACE(c.bytes.size());
    auto r = read_varint(c.bytes, 0);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      // Bit 63 joined with the 63 bits below it, which is UINT64_MAX.
      EXPECT_EQ(r->first, uint64_t{1} << 63 | (~uint64_t{0} >> 1));
      EXPECT_EQ(r->second, 10u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + c.error);
    }
  }
  // A position past the end reads nothing.
  std::vector<uint8_t> one = {1};
  EXPECT_FALSE(read_varint(one, 5).has_value());
}

TEST(EdgeEncoding, OffsetWidths) {
  // Each width is used up to its largest value: 0xFFFFFF still fits three bytes, one more takes
  // four, and 2^48 fits none.
  EXPECT_EQ(width_for(0xFFFFFF), OffsetsWidth::W24);
  EXPECT_EQ(width_for(0x1000000), OffsetsWidth::W32);
  EXPECT_EQ(width_for(0xFFFFFFFF), OffsetsWidth::W32);
  EXPECT_EQ(width_for(0xFFFFFFFFFF), OffsetsWidth::W40);
  EXPECT_EQ(width_for(0xFFFFFFFFFFFF), OffsetsWidth::W48);
  EXPECT_FALSE(width_for(0x1000000000000).has_value());
  std::vector<uint8_t> body;
  write_offset(body, 0x0102030405, OffsetsWidth::W40);
  write_offset(body, 7, OffsetsWidth::W40);
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(*read_offset(body, 0, OffsetsWidth::W40), 0x0102030405u);
  // The second argument is an index, not a byte position: entry 2 starts at 2 * 5 = 10, just past
  // the two entries written.
  auto oob = read_offset(body, 2, OffsetsWidth::W40);
  ASSERT_FALSE(oob.has_value());
  EXPECT_EQ(oob.error().to_string(), "invariant violation: offset read out of bounds: cursor=10 need=5 len=10");
  // Index times width wraps here to 2^64 − 6, and adding the 6 bytes needed gives 0, so a bounds
  // check on wrapped numbers would let this read through.
  EXPECT_FALSE(read_offset(body, UINT64_MAX, OffsetsWidth::W48).has_value());
}

TEST(EdgeEncoding, SplitBlockWrapsDeltas) {
  // top64 goes down by one: the delta wraps to 2^64 − 1, a ten-byte varint.
  std::vector<core::NodeId> ids = {id_le(5, 1), id_le(4, 2)};
  std::vector<uint8_t> out;
  write_partner_block(out, ids, PartnerBlockTag::Split);
  // Count 2, the split tag, the first top64 as varint 5, then its bot64 as eight little-endian
  // bytes; the delta and the second bot64 follow.
  std::vector<uint8_t> want = {2, 0x01, 5, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) want.push_back(0xFF);
  want.push_back(0x01);
  for (uint8_t b : {2, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(out, want);
  // The size covers the ids alone: 27 bytes, against 29 in `out` with count and tag.
  EXPECT_EQ(split_ids_size(ids), 1u + 8 + 10 + 8);
  auto back = decode_partner_block(out, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, ids);
  EXPECT_EQ(back->second, out.size());
}

TEST(EdgeEncoding, PartnerBlockFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each input stops at a different step. Dense ids take 16 bytes each, so two need 32; the split
  // cases supply seven of the eight bytes of a bot64. Ten bytes ending in 0x01 encode the count
  // UINT64_MAX, which times 16 would overflow, so the dense reader must refuse it by comparing
  // with the bytes left.
  std::vector<Case> cases = {
      {"missing tag", {3}, "invariant violation: partner block truncated: missing tag"},
      {"dense short", {2, 0x10, 1, 2, 3}, "invariant violation: dense block truncated: need 32 bytes, have 3"},
      {"split first short", {1, 0x01, 5, 1, 2, 3, 4, 5, 6, 7}, "invariant violation: split block truncated: bot64[0]"},
      {"split next short",
       {2, 0x01, 5, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 2, 3, 4, 5, 6, 7},
       "invariant violation: split block truncated: bot64[j]"},
      {"unknown tag", {1, 0x7f}, "corrupted artefact at <edges>: unknown partner block tag 0x7f"},
      // A count far beyond the bytes present ends in an error without a huge reservation.
      {"huge split count",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0},
       "invariant violation: split block truncated: bot64[0]"},
      {"huge dense count",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0},
       "corrupted artefact at <edges>: partner block count 18446744073709551615 cannot fit in the 1 bytes that follow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_partner_block(c.bytes, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A count of zero is valid: no ids, and reading ends right after the tag, at position 2.
  std::vector<uint8_t> empty_split = {0, 0x01};
  auto r = decode_partner_block(empty_split, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(r->second, 2u);
}

}  // namespace
}  // namespace velkor::storage::edges::encoding
