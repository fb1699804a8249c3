/*
 * Checks the split-block Bloom filter and its side-car bytes: sizing from the key count, insertion
 * and probing, encoding, decoding and the naming of the stored object. Expected bits and checksums
 * are recomputed here with XXH3, so the filter is held to a fixed bit layout and not merely to
 * agreement with itself. The tests share two helpers, one making distinct 16-byte keys from a
 * counter and one reading little-endian integers out of an encoded body.
 */
#include "storage/sst/bloom.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <random>

namespace velkor::storage {
namespace {

std::array<uint8_t, 16> key_of(uint64_t i) {
  std::array<uint8_t, 16> k{};
  // Writes the counter big-endian into bytes 8 to 15, so different counters give different keys;
  // the fixed first byte keeps key 0 from being all zeros.
  for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  k[0] = 0x42;
  return k;
}

uint64_t read_u64(const platform::Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

TEST(BloomFilter, SizingFollowsTenBitsPerKey) {
  struct Row {
    uint64_t keys;
    uint32_t blocks;
  };
  // The count is keys * 10 bits over 256-bit blocks, rounded up, and at least 1: 25 keys need 250
  // bits and one block, 26 need 260 and two. The last row shows the result capped at the 32-bit
  // maximum, where keys * 10 would overflow 64 bits.
  for (Row r : {Row{0, 1}, Row{1, 1}, Row{25, 1}, Row{26, 2}, Row{256, 10}, Row{257, 11}, Row{1000000, 39063},
                Row{UINT64_MAX, UINT32_MAX}}) {
    SCOPED_TRACE(r.keys);
    EXPECT_EQ(BloomFilter::block_count_for(r.keys), r.blocks);
  }
}

TEST(BloomFilter, InsertedKeysAreFoundAndSideCarRoundTrips) {
  auto f = BloomFilter::for_keys(1000);
  for (uint64_t i = 0; i < 1000; ++i) f.insert(key_of(i));
  f.insert(key_of(0));  // a repeat counts but sets nothing new
  EXPECT_EQ(f.key_count(), 1001u);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(f.might_contain(key_of(i))) << i;

  auto body = f.encode();
  ASSERT_EQ(body.size(), 36u + 32u * f.blocks().size());
  // The length 12 is passed because the literal contains NUL bytes; without it the view would end
  // after seven characters.
  EXPECT_EQ(body.view().substr(0, 12), std::string_view("QXBLOOM\0\1\0\0\0", 12));
  EXPECT_EQ(body[12], 10);
  // The last 8 bytes are the XXH3 hash of everything before them, stored little-endian.
  EXPECT_EQ(read_u64(body, body.size() - 8), XXH3_64bits(body.data(), body.size() - 8));

  // Decoded by copy, in place from shared bytes, and from shared bytes whose blocks are not
  // aligned for reading in place (copied then): the same filter every time.
  std::vector<uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), body.span().begin(), body.span().end());
  const platform::Bytes unaligned = platform::Bytes(std::move(shifted)).slice(1, body.size());
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto back = how == 0 ? BloomFilter::decode("sst/level0/x.bloom", body.span())
                         : BloomFilter::decode("sst/level0/x.bloom", how == 1 ? body : unaligned);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(back->blocks(), f.blocks()));
    EXPECT_EQ(back->key_count(), 1001u);
    EXPECT_EQ(back->bits_per_key(), 10);
    // Keys 1000 to 1999 were not inserted but may still be false positives, so the decoded filter
    // is compared with the original instead of being expected to answer false.
    for (uint64_t i = 0; i < 2000; ++i) ASSERT_EQ(back->might_contain(key_of(i)), f.might_contain(key_of(i))) << i;
    EXPECT_TRUE(std::ranges::equal(back->encode().span(), body.span()));
  }

  auto info = describe_bloom_sidecar("p", body);
  EXPECT_EQ(info.path, "p");
  EXPECT_EQ(info.size_bytes, body.size());
  EXPECT_EQ(info.block_count, f.blocks().size());
  EXPECT_EQ(info.key_count, 1001u);
  EXPECT_EQ(info.bits_per_key, 10);
  EXPECT_EQ(info.xxhash3_64, read_u64(body, body.size() - 8));
}

TEST(BloomFilter, BitSelectionMatchesSplitBlockRule) {
  // One block: every probe lands in block 0, and the set bits are the salted ones.
  BloomFilter f(1);
  auto k = key_of(7);
  f.insert(k);
  uint64_t h = XXH3_64bits(k.data(), 16);
  const uint32_t salt[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                            0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};
  for (int i = 0; i < 8; ++i) {
    // The low half of the hash times a salt wraps at 32 bits, and the shift keeps the top 5 bits,
    // a bit number from 0 to 31. Each of the block's eight words thus gets exactly one bit.
    uint32_t bit = (static_cast<uint32_t>(h) * salt[i]) >> 27;
    EXPECT_EQ(f.blocks()[0][i], uint32_t{1} << bit) << i;
  }
  // Many blocks: the key's block is ((h >> 32) * n) >> 32.
  BloomFilter g(1000);
  g.insert(k);
  // Scales the upper half of the hash to 0..999 without a division: an upper half of 0x80000000
  // gives block 500.
  size_t want = static_cast<size_t>(((h >> 32) * 1000) >> 32);
  // Looking at word 0 is enough, because an insert sets one bit in every word of its block.
  for (size_t b = 0; b < 1000; ++b) EXPECT_EQ(g.blocks()[b][0] != 0, b == want);
}

TEST(BloomFilter, EmptyWriterFilterAndZeroBlockSideCar) {
  auto f = BloomFilter::for_keys(0);
  // Zero keys still get one block: 36 + 32 = 68 bytes.
  EXPECT_EQ(f.encode().size(), 68u);

  // A side-car that declares no blocks decodes; probing it must answer "may contain".
  BloomFilter none(0);
  auto body = none.encode();
  ASSERT_EQ(body.size(), 36u);
  auto back = BloomFilter::decode("p", body.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->blocks().empty());
  EXPECT_TRUE(back->might_contain(key_of(1)));
}

TEST(BloomFilter, DecodeRejectsDamagedSideCars) {
  auto f = BloomFilter::for_keys(100);
  for (uint64_t i = 0; i < 100; ++i) f.insert(key_of(i));
  auto good = f.encode().to_vector();  // 4 blocks: 164 bytes
  // Each case damages its own copy, so the edits do not add up.
  auto edit = [&](auto fn) {
    auto v = good;
    fn(v);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  // The edits leave the trailer hash stale, yet magic, version and size faults are reported as
  // such, which pins the hash check behind them. For the huge count the expected size is 36 + 32 *
  // 4294967295; in 32 bits that would wrap to 4.
  std::vector<Case> cases = {
      {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35), "bloom body too small (35 bytes)"},
      {"magic", edit([](auto& v) { v[6] = 'N'; }), "bloom magic mismatch"},
      {"major", edit([](auto& v) { v[8] = 2; }), "unsupported bloom format_major=2"},
      {"truncated by one", std::vector<uint8_t>(good.begin(), good.end() - 1), "bloom size mismatch: expected 164, got 163"},
      // The largest declared count: the expected size is computed in 64 bits.
      {"huge block count", edit([](auto& v) { v[16] = v[17] = v[18] = v[19] = 0xff; }),
       "bloom size mismatch: expected 137438953476, got 164"},
      {"flipped block bit", edit([](auto& v) { v[40] ^= 1; }), "bloom trailer xxhash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BloomFilter::decode("sst/level0/t-nodes-.bloom", c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "corrupted artefact at sst/level0/t-nodes-.bloom: " + c.detail);
    auto shared = BloomFilter::decode("sst/level0/t-nodes-.bloom", platform::Bytes(std::vector<uint8_t>(c.bytes)));
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().to_string(), r.error().to_string());
  }
}

TEST(BloomFilter, SideCarNamesAndKeys) {
  NamespacePaths paths{"pre/fix", "ns1"};
  platform::text::UuidBytes table{};
  table[0] = 0x01;
  table[15] = 0xff;
  // Without a filter there is no side-car to write.
  EXPECT_FALSE(flush::write_bloom_sidecar(paths, table, "nodes", "", std::nullopt).has_value());
  auto f = BloomFilter::for_keys(3);
  f.insert(key_of(1));
  struct Row {
    const char* kind;
    const char* scope;
    const char* name;
  };
  // An empty scope keeps its dash, hence `-nodes-.bloom`.
  for (Row r : {Row{"nodes", "", "01000000-0000-0000-0000-0000000000ff-nodes-.bloom"},
                Row{"edges-inv", "KNOWS", "01000000-0000-0000-0000-0000000000ff-edges-inv-KNOWS.bloom"}}) {
    SCOPED_TRACE(r.kind);
    auto s = flush::write_bloom_sidecar(paths, table, r.kind, r.scope, f);
    ASSERT_TRUE(s.has_value());
    // The descriptor's path is relative, while the key puts the prefix and namespace in front of
    // it.
    EXPECT_EQ(s->descriptor.path, std::string("sst/level0/") + r.name);
    EXPECT_EQ(s->key, std::string("pre/fix/ns1/sst/level0/") + r.name);
    EXPECT_EQ(s->body, f.encode());
    EXPECT_EQ(s->descriptor.size_bytes, 68u);
    // Counts the one insert, not the three keys the filter was sized for.
    EXPECT_EQ(s->descriptor.key_count, 1u);
    EXPECT_EQ(s->descriptor.block_count, 1u);
    EXPECT_EQ(s->descriptor.bits_per_key, 10);
  }
}

}  // namespace
}  // namespace velkor::storage
