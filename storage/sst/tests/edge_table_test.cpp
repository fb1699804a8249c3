// Edge tables written by EdgeSstWriter and read back by EdgeSstReader: layout, round trips and
// the statistics the writer reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/hash/blake3.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/tests/edge_test_util.h"

namespace velkor::storage {
namespace {

using namespace edges_test;
using edges::format::SectionKind;

// If the writer refuses the records, the test is marked as failed and an empty table of the same
// type name and direction is returned, so the caller still has a table to work with. The second
// call passes no definition, since an empty table needs none.
EdgeSstOutput write_ok(std::vector<EdgeSstRecord> records, SstKind direction = SstKind::EdgesFwd,
                       const core::EdgeTypeDef* def = nullptr, std::string_view type = "LINKS") {
  auto out = EdgeSstWriter::write(type, def, records, direction);
  if (!out) {
    ADD_FAILURE() << out.error().to_string();
    return std::move(*EdgeSstWriter::write(type, nullptr, {}, direction));
  }
  return std::move(*out);
}

// Follows the scheme of write_ok: a table that does not open fails the test and yields a reader
// over an empty table.
EdgeSstReader open_ok(const platform::Bytes& b) {
  auto r = EdgeSstReader::open(b);
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return std::move(*EdgeSstReader::open(EdgeSstWriter::write("x", nullptr, {}, SstKind::EdgesFwd)->bytes));
  }
  return std::move(*r);
}

// The order EdgeSstWriter::write insists on: key first, then partner within a key. Repeated pairs
// stay in, and the writer refuses those too.
std::vector<EdgeSstRecord> sorted(std::vector<EdgeSstRecord> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  return v;
}

TEST(EdgeTable, EmptyTableLayout) {
  for (SstKind dir : {SstKind::EdgesFwd, SstKind::EdgesInv}) {
    SCOPED_TRACE(int(dir));
    auto out = write_ok({}, dir);
    auto v = out.bytes.to_vector();
    // 288 bytes in all: the 64-byte header, 3 bytes of offsets, four section entries of 29 bytes
    // each, and the 105 bytes that tail_start steps back over.
    ASSERT_EQ(v.size(), 64u + 3 + 4 * 29 + 105);
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 12),
              (std::vector<uint8_t>{'Q', 'X', 'E', 'D', 'G', 'E', 0, 0, 1, 0, 64, 0}));
    EXPECT_EQ(get_le(v, 12, 4), dir == SstKind::EdgesInv ? 8u : 0u);
    // Digests: the type name and "_" for both labels of an undeclared type.
    auto d = platform::hash::blake3("LINKS");
    auto u = platform::hash::blake3("_");
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 16, v.begin() + 16));
    EXPECT_TRUE(std::equal(u.begin(), u.begin() + 16, v.begin() + 32));
    EXPECT_TRUE(std::equal(u.begin(), u.begin() + 16, v.begin() + 48));
    // Offsets is one W24 zero entry.
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 64, v.begin() + 67), (std::vector<uint8_t>{0, 0, 0}));
    size_t t = tail_start(v);
    EXPECT_EQ(get_le(v, t, 4), 4u);
    EXPECT_EQ(get_le(v, t + 4, 8), 0u);
    EXPECT_EQ(v[t + 20], 24);
    // The footer length, 221 here, reaches from the first section entry to the end of the file:
    // 288 - 221 = 67, the byte right after the offsets. footer_start depends on this.
    EXPECT_EQ(get_le(v, v.size() - 12, 4), 4u * 29 + 105);
    EXPECT_EQ(std::vector<uint8_t>(v.end() - 8, v.end()),
              (std::vector<uint8_t>{'Q', 'X', 'E', 'D', 'G', 'E', 0xFE, 0xEF}));
    EXPECT_FALSE(out.bloom.has_value());
    EXPECT_EQ(out.min_lsn, 0u);
    EXPECT_EQ(out.degree_histogram, DegreeHistogram{});
    EXPECT_EQ(out.inverse, dir == SstKind::EdgesInv);

    auto r = open_ok(out.bytes);
    // The degrees are a running sum with one entry more than there are keys, so a table without
    // keys still has the single 0.
    EXPECT_EQ(r.cumulative_degrees(), std::vector<uint64_t>{0});
    // lookup answers in two layers: the outer one fails on an error, the inner one is empty when
    // the key is absent. The arrow opens the outer layer.
    EXPECT_FALSE(r.lookup(id(0, 0))->has_value());
    EXPECT_TRUE(r.decode_all()->empty());
    EXPECT_FALSE(r.read_property_stream("__overflow_json")->has_value());
  }
}

TEST(EdgeTable, RoundTripsDenseSplitAndTombstones) {
  std::mt19937_64 rng(3);
  std::vector<EdgeSstRecord> recs;
  std::map<std::pair<core::NodeId, core::NodeId>, std::pair<uint64_t, bool>> truth;
  for (int k = 0; k < 300; ++k) {
    // Keys alternate between small ids (Split blocks) and random ones (Dense blocks).
    core::NodeId key = k % 2 ? id(rng(), rng()) : id(0, 1000 + k);
    int degree = 1 + static_cast<int>(rng() % 20);
    for (int j = 0; j < degree; ++j) {
      // Every third key gets partners whose first eight bytes, read little-endian, are below 1000,
      // well under the 1 << 49 bound that BlockEncodingChoice pins for Split. The others get
      // random partners, which nearly always lie above it.
      core::NodeId partner = k % 3 ? id(rng(), rng()) : id_le(rng() % 1000, rng());
      uint64_t lsn = rng() % 100000;
      bool tomb = rng() % 7 == 0;
      // A pair drawn twice is dropped, because the writer refuses equal partners within a key. The
      // map serves only as this filter; the checks below compare against recs.
      if (truth.emplace(std::pair{key, partner}, std::pair{lsn, tomb}).second) recs.push_back(rec(key, partner, lsn, tomb));
    }
  }
  recs = sorted(recs);
  auto out = write_ok(recs);
  auto r = open_ok(out.bytes);
  EXPECT_EQ(r.edge_count(), recs.size());
  EXPECT_EQ(out.edge_count, recs.size());
  EXPECT_EQ(out.key_count, r.key_count());
  EXPECT_EQ(r.min_key(), recs.front().key);
  EXPECT_EQ(r.max_key(), recs.back().key);
  EXPECT_NE(r.header().flags & 2, 0u);

  auto rows = r.decode_all();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), recs.size());
  uint64_t tombs = 0, min_lsn = UINT64_MAX, max_lsn = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ((*rows)[i], (EdgeSstRow{recs[i].key, recs[i].partner, recs[i].lsn, recs[i].tombstone})) << i;
    tombs += recs[i].tombstone;
    min_lsn = std::min(min_lsn, recs[i].lsn);
    max_lsn = std::max(max_lsn, recs[i].lsn);
  }
  EXPECT_EQ(out.tombstone_count, tombs);
  EXPECT_EQ(r.min_lsn(), min_lsn);
  EXPECT_EQ(r.max_lsn(), max_lsn);

  // Every key looks up to exactly its rows.
  size_t i = 0;
  // Each pass handles one run of equal keys, [i, j), which sorting has made adjacent. first_row
  // counts from the start of the table, while the partner, LSN and tombstone lists count from the
  // start of the run, hence k - i.
  while (i < recs.size()) {
    size_t j = i;
    while (j < recs.size() && recs[j].key == recs[i].key) ++j;
    auto l = r.lookup(recs[i].key);
    ASSERT_TRUE(l.has_value() && l->has_value());
    EXPECT_EQ((*l)->first_row, i);
    ASSERT_EQ((*l)->partners.size(), j - i);
    for (size_t k = i; k < j; ++k) {
      EXPECT_EQ((*l)->partners[k - i], recs[k].partner);
      EXPECT_EQ((*l)->lsns[k - i], recs[k].lsn);
      EXPECT_EQ((*l)->tombstones[k - i], recs[k].tombstone);
    }
    i = j;
  }
  EXPECT_FALSE(r.lookup(id(0, 999))->has_value());     // between keys
  EXPECT_FALSE(r.lookup(id(UINT64_MAX, UINT64_MAX))->has_value());

  // The histogram counts keys by floor(log2 degree).
  DegreeHistogram h;
  for (size_t k = 0; k + 1 < r.cumulative_degrees().size(); ++k) {
    uint64_t d = r.cumulative_degrees()[k + 1] - r.cumulative_degrees()[k];
    if (d == 0) continue;
    // bit_width(d) - 1 is floor(log2 d): degree 1 goes to slot 0, 5 to slot 2, 20 to slot 4. A
    // degree of 0 has to be skipped first, as the index would wrap round.
    h.counts[std::bit_width(d) - 1]++;
    h.max_degree = std::max(h.max_degree, d);
    h.sum_degree += d;
  }
  EXPECT_EQ(out.degree_histogram, h);
}

// Pins both sides of the choice. A block is Split while its partners' first eight bytes, read
// little-endian, stay below 1 << 49. It is Dense from that value on, or when a key has more than
// 1024 partners.
TEST(EdgeTable, BlockEncodingChoice) {
  struct Row {
    const char* name;
    std::vector<EdgeSstRecord> recs;
    uint8_t tag;
    bool high_degree;
  };
  std::vector<EdgeSstRecord> wide;
  for (uint64_t j = 0; j < 1025; ++j) wide.push_back(rec(id(0, 1), id(j, j), 1));
  std::vector<Row> rows = {
      {"small top64 is split", {rec(id(0, 1), id_le((uint64_t{1} << 49) - 1, 9), 1)}, 0x01, false},
      {"large top64 is dense", {rec(id(0, 1), id_le(uint64_t{1} << 49, 9), 1)}, 0x10, false},
      {"degree above threshold is dense", wide, 0x10, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = write_ok(row.recs);
    auto r = open_ok(out.bytes);
    auto partners = r.section(SectionKind::Partners);
    ASSERT_TRUE(partners.has_value());
    // The tag sits behind a varint whose length depends on the record count, so its position is
    // worked out for each row.
    size_t count_len = edges::encoding::varint_len(row.recs.size());
    EXPECT_EQ((*partners)[count_len], row.tag);
    // The partners id(j, j) also have large little-endian heads, 1 << 56 for j = 1, so for the
    // wide row it is header bit 4 that shows the degree rule at work.
    EXPECT_EQ((r.header().flags & 4) != 0, row.high_degree);
    auto l = r.lookup(row.recs[0].key);
    ASSERT_TRUE(l.has_value() && l->has_value());
    EXPECT_EQ((*l)->partners.size(), row.recs.size());
  }
}

TEST(EdgeTable, SplitThresholdGrowsWithKeyCount) {
  // 70000 distinct keys: threshold max(1024, 4 × 264) = 1056.
  std::vector<EdgeSstRecord> recs;
  // The 264 above is the square root of 70000 rounded down: 264 squared is 69696, 265 squared is
  // 70225. Key 0 gets exactly 1056 partners, which does not yet count as a high degree.
  for (uint64_t j = 0; j < 1056; ++j) recs.push_back(rec(id(0, 0), id(j, j), 1));
  for (uint64_t k = 1; k < 70000; ++k) recs.push_back(rec(id(0, k), id(0, 1), 1));
  auto out = write_ok(recs);
  EXPECT_EQ(open_ok(out.bytes).header().flags & 4, 0u);
  // The extra partner goes right behind key 0's other records, which keeps the input sorted. The
  // degree becomes 1057 while the key count, and with it the threshold, stays the same.
  recs.insert(recs.begin() + 1056, rec(id(0, 0), id(1056, 1056), 1));
  out = write_ok(recs);
  EXPECT_NE(open_ok(out.bytes).header().flags & 4, 0u);
}

TEST(EdgeTable, FenceIndexAboveThreshold) {
  for (uint64_t keys : {uint64_t{65536}, uint64_t{65537}}) {
    SCOPED_TRACE(keys);
    std::vector<EdgeSstRecord> recs;
    for (uint64_t k = 0; k < keys; ++k) recs.push_back(rec(id(7, k * 3), id(0, k), k));
    auto out = write_ok(recs);
    auto r = open_ok(out.bytes);
    if (keys == 65536) {
      EXPECT_FALSE(r.fence_index().has_value());
      continue;
    }
    ASSERT_TRUE(r.fence_index().has_value());
    const auto& f = *r.fence_index();
    EXPECT_EQ(f.stride, 256u);
    // One entry for every 256 keys, beginning with key 0: 256 entries cover the first 65536 keys,
    // and key 65536 opens the 257th.
    ASSERT_EQ(f.entries.size(), 257u);
    EXPECT_EQ(f.entries.back().key, id(7, 65536 * 3));
    // Offsets are in bytes: 65536 keys of 16 bytes each.
    EXPECT_EQ(f.entries.back().offset, 1048576u);
    // The last window is cut off at the key count; a full stride would run on to 65792, past the
    // last key.
    EXPECT_EQ(f.window(id(7, 65536 * 3), keys), (std::pair<uint64_t, uint64_t>{65536, 65537}));
    // A key that is itself a fence entry belongs to the window it opens, not to the one before.
    EXPECT_EQ(f.window(id(7, 256 * 3), keys), (std::pair<uint64_t, uint64_t>{256, 512}));
    for (uint64_t k : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{40000}, uint64_t{65536}}) {
      auto l = r.lookup(id(7, k * 3));
      ASSERT_TRUE(l.has_value() && l->has_value()) << k;
      EXPECT_EQ((*l)->partners, std::vector<core::NodeId>{id(0, k)});
      EXPECT_EQ((*l)->lsns, std::vector<uint64_t>{k});
      EXPECT_FALSE(r.lookup(id(7, k * 3 + 1))->has_value());
    }
    EXPECT_TRUE(out.bloom.has_value());  // a 2.6 MB table keeps its filter
    EXPECT_EQ(out.bloom->key_count(), keys);
  }
}

TEST(EdgeTable, DeclaredLabelsAndInverseFlag) {
  auto def = core::EdgeTypeDef{"KNOWS", "Person", "City", {}};
  auto out = write_ok({rec(id(0, 1), id(0, 2), 5)}, SstKind::EdgesInv, &def, "KNOWS");
  auto r = open_ok(out.bytes);
  auto d = [](std::string_view s) {
    auto h = platform::hash::blake3(s);
    std::array<uint8_t, 16> a;
    std::copy_n(h.begin(), 16, a.begin());
    return a;
  };
  EXPECT_EQ(r.header().edge_type_digest, d("KNOWS"));
  // The labels keep the order of the declaration in an inverse table too: the source digest is
  // still that of Person.
  EXPECT_EQ(r.header().src_label_digest, d("Person"));
  EXPECT_EQ(r.header().dst_label_digest, d("City"));
  EXPECT_EQ(r.header().flags, 8u);
}

// The inverse written through an order of the forward records is byte for byte the table of the
// records turned round and sorted, with their properties, overflow texts and tombstones.
TEST(EdgeTable, InverseFromForwardOrderMatchesTurnedRecords) {
  auto prop = core::PropertyDef::from_repr({"w", {core::DataType::Kind::Int64, 0}, true});
  ASSERT_TRUE(prop) << prop.error().to_string();
  auto def = core::EdgeTypeDef{"R", "A", "B", {*prop}};
  std::vector<EdgeSstRecord> forward;
  for (uint64_t k = 0; k < 300; ++k) {
    // The partner ranges 0 to 6, 100 to 102 and 500 to 799 do not overlap, so no key repeats a
    // partner. Turned round, the first two give a few keys with many partners and the last gives
    // 300 keys with one each: 7 + 3 + 300 = 310 keys.
    for (uint64_t p : {k % 7, 100 + k % 3, 500 + k}) {
      EdgeSstRecord r = rec(id(0, k), id(0, p), 1000 + k * 3 + p % 5, (k + p) % 11 == 0, 1);
      if (k % 2) r.properties[0] = std::to_string(k * p);
      if (k % 5 == 0) r.overflow_json = fmt::format("{{\"n\":{}}}", k + p);
      forward.push_back(std::move(r));
    }
  }
  forward = sorted(std::move(forward));
  std::vector<size_t> order(forward.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability matters here. The forward records are sorted by key, so those with the same partner
  // keep ascending keys, and these become the ascending partners of the inverse. An unstable sort
  // could swap them, and the writer would refuse the order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return forward[a].partner < forward[b].partner; });
  std::vector<EdgeSstRecord> turned = forward;
  for (EdgeSstRecord& r : turned) std::swap(r.key, r.partner);

  auto want = write_ok(sorted(std::move(turned)), SstKind::EdgesInv, &def, "R");
  auto got = EdgeSstWriter::write_inverse("R", &def, forward, order);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, want.bytes);
  EXPECT_EQ(got->key_count, want.key_count);
  EXPECT_EQ(got->tombstone_count, want.tombstone_count);
  EXPECT_EQ(got->min_key, want.min_key);
  EXPECT_EQ(got->max_key, want.max_key);
  EXPECT_TRUE(got->inverse);

  struct Bad {
    const char* name;
    std::vector<size_t> order;
    std::string error;
  };
  const std::string mismatch = "edge SST inverse order must hold one in-range index per forward record";
  std::vector<size_t> repeated = order;
  // The length and the range are still right, so this order gets past those checks and is caught
  // because the same pair then comes twice in a row.
  repeated[1] = repeated[0];
  std::vector<size_t> beyond = order;
  beyond.back() = forward.size();
  const Bad bads[] = {
      {"too short", std::vector<size_t>(order.begin(), order.end() - 1), mismatch},
      {"index past the end", beyond, mismatch},
      {"index twice", repeated, "edge SST partners within a key must be sorted ascending and unique"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    auto out = EdgeSstWriter::write_inverse("R", &def, forward, b.order);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "invariant violation: " + b.error);
  }
}

TEST(EdgeTable, BloomKeptOnlyForLargeTables) {
  // Find record counts that straddle the 262144-byte boundary, then check both sides.
  auto make = [](uint64_t n) {
    std::vector<EdgeSstRecord> recs;
    for (uint64_t k = 0; k < n; ++k) recs.push_back(rec(id(1, k), id(UINT64_MAX, k), k));
    return recs;
  };
  uint64_t n = 1;
  while (write_ok(make(n)).bytes.size() < BloomFilter::kMinTableBytes) n *= 2;
  // lo stays below the limit and hi at or above it in every step, so when the loop ends a single
  // record separates the two tables.
  uint64_t lo = n / 2, hi = n;
  while (hi - lo > 1) {
    uint64_t mid = (lo + hi) / 2;
    (write_ok(make(mid)).bytes.size() < BloomFilter::kMinTableBytes ? lo : hi) = mid;
  }
  auto small = write_ok(make(lo));
  auto large = write_ok(make(hi));
  EXPECT_LT(small.bytes.size(), BloomFilter::kMinTableBytes);
  EXPECT_GE(large.bytes.size(), BloomFilter::kMinTableBytes);
  EXPECT_FALSE(small.bloom.has_value());
  ASSERT_TRUE(large.bloom.has_value());
  EXPECT_TRUE(large.bloom->might_contain(id(1, 0).bytes()));
}

TEST(EdgeTable, WriterRefusesBadInput) {
  auto def = core::EdgeTypeDef{"R", "A", "B", {}};
  struct Row {
    const char* name;
    std::vector<EdgeSstRecord> recs;
    std::string error;
  };
  // Each row breaks one rule, so the error text shows which check refused it. In the last row def
  // declares no properties, while the record brings two.
  std::vector<Row> rows = {
      {"keys go down", {rec(id(0, 2), id(0, 1), 1), rec(id(0, 1), id(0, 2), 1)},
       "edge SST records must be sorted by key_id ascending"},
      {"same pair twice", {rec(id(0, 1), id(0, 1), 1), rec(id(0, 1), id(0, 1), 2)},
       "edge SST partners within a key must be sorted ascending and unique"},
      {"partners go down", {rec(id(0, 1), id(0, 5), 1), rec(id(0, 1), id(0, 4), 2)},
       "edge SST partners within a key must be sorted ascending and unique"},
      {"declared count", {rec(id(0, 1), id(0, 5), 1, false, 2)},
       "edge SST record carries 2 declared properties; writer expects 0 (edge_type R)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = EdgeSstWriter::write("R", &def, row.recs, SstKind::EdgesFwd);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "invariant violation: " + row.error);
  }
  edges::format::SectionEntry e;
  // One byte more than the longest name allowed. The entry is encoded on its own, without a table
  // around it.
  e.name = std::string(256, 'n');
  std::vector<uint8_t> sink;
  auto enc = e.encode(sink);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().to_string(), "invariant violation: section name '" + e.name + "' exceeds 255 bytes");
}

TEST(EdgeTable, PropertyTextsBeyondUtf8OffsetsAreRefused) {
  // The column limit is scaled down so the test needs no 2 GiB of text.
  edges::PropertyStreamWriter w("weight", 10);
  // Two texts of 5 bytes fill the limit of 10 exactly, and the missing value between them adds
  // nothing. The single byte pushed after them would make 11 and is the first to be refused.
  ASSERT_TRUE(w.push(std::string_view("12345")).has_value());
  ASSERT_TRUE(w.push(std::nullopt).has_value());
  ASSERT_TRUE(w.push(std::string_view("12345")).has_value());
  auto r = w.push(std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  EXPECT_NE(r.error().to_string().find("property stream weight"), std::string::npos) << r.error().to_string();
}

// A stream its readers would refuse to decompress is refused when written, so that no flush
// publishes an edge table whose property cannot be read back.
TEST(EdgeTable, PropertyStreamsPastTheReadersLimitAreRefused) {
  // The stream limit is scaled down so the test needs no 1 GiB of text.
  const std::string text(3000, 'w');
  // The 3000 bytes of text exceed the first limit and fit the second, 1048576. One repeated letter
  // compresses to far less than 2000 bytes, so the refusal shows that the limit applies to the
  // size before compression.
  for (uint64_t limit : {uint64_t{2000}, uint64_t{1} << 20}) {
    SCOPED_TRACE(limit);
    edges::PropertyStreamWriter w("weight", edges::PropertyStreamWriter::kMaxBatchTextBytes, limit);
    ASSERT_TRUE(w.push(std::string_view(text)).has_value());
    auto stream = w.finish(true);
    if (limit < text.size()) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().kind(), StorageError::Kind::Invariant);
      EXPECT_NE(stream.error().to_string().find("property stream weight of "), std::string::npos)
          << stream.error().to_string();
      continue;
    }
    ASSERT_TRUE(stream.has_value() && stream->has_value());
    // The reader gets the same limit as the writer, since what one accepts the other has to be
    // able to read.
    auto texts = edges::decode_property_stream("weight", platform::Bytes((*stream)->bytes), 1, 1, limit);
    ASSERT_TRUE(texts.has_value()) << texts.error().to_string();
    EXPECT_EQ((*texts)[0], text);
  }
}

}  // namespace
}  // namespace velkor::storage
