// A damaged edge table is a reported corruption, never a crash: bytes edited at documented
// offsets, with the outcome and the error text checked. Hashes are recomputed where the edit
// must get past them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/tests/edge_test_util.h"

namespace velkor::storage {
namespace {

using namespace edges_test;
using edges::format::SectionKind;

// Three keys, five edges, one tombstone: entries Keys, Offsets, Partners, Lsns, Tombstones.
std::vector<uint8_t> small_table() {
  // Keys, and the partners under a key, are in ascending order. Key 1 has rows 0 and 1, key 2 row
  // 2, key 3 rows 3 and 4. The section names are empty, so each section entry is 29 bytes long.
  std::vector<EdgeSstRecord> recs = {rec(id(0, 1), id(0, 10), 7), rec(id(0, 1), id(0, 11), 8, true),
                                     rec(id(0, 2), id(9, 9), 9), rec(id(0, 3), id(0, 12), 3),
                                     rec(id(0, 3), id(0, 13), 4)};
  return EdgeSstWriter::write("T", nullptr, recs, SstKind::EdgesFwd)->bytes.to_vector();
}

struct Case {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> edit;
  std::string error;  // full text of the open error
};

TEST(EdgeReaderCorruption, OpenRejectsDamage) {
  const auto base = small_table();
  const size_t len = base.size();
  const size_t fs = footer_start(base);
  // These positions come from the undamaged table and are shared by the edits, so they hold only
  // while an edit leaves the file's length alone. The tail at ts starts with the section count,
  // then the key count at byte 4, the edge count at byte 12 and offsets_bits at byte 20;
  // footer_len sits 12 bytes before the end of the file.
  const size_t ts = tail_start(base);
  const std::string C = "corrupted artefact at <edges>: ";
  const std::string I = "invariant violation: ";
  // Keys follow the 64-byte header and take 3 * 16 = 48 bytes, so Offsets starts at 112: moving
  // entry 2 to 65 breaks the order, and a Keys length of 49 ends at 113, one byte into Offsets. A
  // key count of 2^59 times 16 still fits 64 bits and fails on the section size, while the largest
  // count would wrap and gets an error of its own.
  std::vector<Case> cases = {
      {"truncated header", [](auto& v) { v.resize(63); }, C + "edge SST header truncated (63 bytes)"},
      {"header magic", [](auto& v) { v[2] = 'Y'; }, C + "edge SST header magic mismatch"},
      {"format major", [](auto& v) { v[8] = 2; }, C + "unsupported edge SST format_major=2"},
      {"header size", [](auto& v) { v[10] = 65; }, C + "edge SST header_size=65 != 64"},
      {"reserved flags", [](auto& v) { v[12] |= 0x10; }, C + "edge SST sets unknown reserved flag bits in 0x00000012"},
      {"footer magic", [](auto& v) { v.back() = 0; }, C + "edge SST footer magic mismatch"},
      {"footer_len past file", [&](auto& v) { put_le(v, len - 12, len + 1, 4); },
       C + "footer_len " + std::to_string(len + 1) + " exceeds file size " + std::to_string(len)},
      {"footer_len below trailer", [&](auto& v) { put_le(v, len - 12, 19, 4); },
       C + "footer_len 19 is shorter than the 20-byte footer trailer"},
      {"footer hash", [&](auto& v) { v[ts + 5] ^= 1; }, C + "edge SST footer xxhash mismatch"},
      {"footer body below tail", [&](auto& v) { put_le(v, len - 12, 104, 4); rehash_footer(v); },
       C + "footer body too small to contain the fixed tail"},
      {"more sections than entries", [&](auto& v) { put_le(v, ts, 6, 4); rehash_footer(v); },
       C + "section table ended before declared count"},
      {"huge section count", [&](auto& v) { put_le(v, ts, 0xFFFFFFFF, 4); rehash_footer(v); },
       C + "section table ended before declared count"},
      {"fewer sections than entries", [&](auto& v) { put_le(v, ts, 4, 4); rehash_footer(v); },
       C + "section table ended at " + std::to_string(fs + 4 * 29) + ", expected " + std::to_string(ts)},
      {"name runs past the end",
       [&](auto& v) {
         // Move the footer start so the last "entry" begins 20 bytes before the tail and
         // claims a 255-byte name.
         size_t start = ts - 20;
         // footer_len counts from the start of the section table to the end of the file, so this
         // leaves a table of only 20 bytes. An entry's fixed fields need 29, so they reach 9 bytes
         // into the tail, and the name length written below lands there.
         put_le(v, len - 12, len - start, 4);
         put_le(v, ts, 1, 4);
         v[start + 28] = 255;
         rehash_footer(v);
       },
       C + "section entry name truncated"},
      {"section offsets decrease",
       [&](auto& v) { put_le(v, entry_at(v, 2) + 2, 65, 8); rehash_footer(v); },
       C + "section table not sorted by offset: entry 2 at 65 precedes entry 1 at 112"},
      {"section overlaps",
       [&](auto& v) { put_le(v, entry_at(v, 0) + 10, 49, 8); rehash_footer(v); },
       C + "section '' overlaps a prior section: starts at 112 but body before it ends at 113"},
      {"offset+length overflow",
       [&](auto& v) { put_le(v, entry_at(v, 0) + 10, UINT64_MAX - 10, 8); rehash_footer(v); },
       C + "section '' offset+length overflow"},
      {"body past footer start",
       [&](auto& v) { put_le(v, entry_at(v, 4) + 10, 1000, 8); rehash_footer(v); },
       C + "section '' [" + std::to_string(get_le(base, entry_at(base, 4) + 2, 8)) + ", " +
           std::to_string(get_le(base, entry_at(base, 4) + 2, 8) + 1000) + ") outside of file body [64, " +
           std::to_string(fs) + ")"},
      {"offsets_bits", [&](auto& v) { v[ts + 20] = 16; rehash_footer(v); },
       I + "unsupported offsets_bits=16; expected one of 24/32/40/48"},
      {"mandatory kind missing", [&](auto& v) { put_le(v, entry_at(v, 3), 7, 2); rehash_footer(v); },
       C + "edge SST missing mandatory section kind 0x0004"},
      {"key count beyond Keys", [&](auto& v) { put_le(v, ts + 4, uint64_t{1} << 59, 8); rehash_footer(v); },
       C + "Keys section holds 48 bytes, expected 9223372036854775808 for 576460752303423488 keys"},
      {"key count wraps 16x", [&](auto& v) { put_le(v, ts + 4, UINT64_MAX, 8); rehash_footer(v); },
       C + "keys 18446744073709551615 overflows the size of its section"},
      {"edge count disagrees", [&](auto& v) { put_le(v, ts + 12, 6, 8); rehash_footer(v); },
       C + "edge SST cumulative degrees (5) disagree with footer.edge_count (6)"},
      {"Partners hash", [&](auto& v) { v[get_le(v, entry_at(v, 2) + 2, 8)] ^= 0x40; },
       C + "section '' (kind 0x0003) xxhash mismatch"},
      {"Offsets entry beyond Partners",
       [&](auto& v) {
         size_t off = get_le(v, entry_at(v, 1) + 2, 8);
         // Offsets entries are 3 bytes each, so this is the start of the second key's block, sent
         // to 16777215, far past Partners.
         put_le(v, off + 3, 0xFFFFFF, 3);
         rehash_section(v, 1);
       },
       I + "varint truncated: read past end of buffer"},
      {"Offsets body short",
       [&](auto& v) { put_le(v, entry_at(v, 1) + 10, 5, 8); rehash_section(v, 1); },
       I + "offset read out of bounds: cursor=3 need=3 len=5"},
      {"Lsns shorter than edges",
       [&](auto& v) {
         // Lsns loses its last 8 bytes to Tombstones' start moving back is not possible; claim
         // a shorter length instead.
         put_le(v, entry_at(v, 3) + 10, 32, 8);
         // A length of 32 covers four of the five 8-byte values, and the hash is redone over the
         // shorter body so that the length check is what fails.
         rehash_section(v, 3);
       },
       C + "Lsns section holds 32 bytes, expected 40 for 5 edges"},
      {"Tombstones length", [&](auto& v) { put_le(v, entry_at(v, 4) + 10, 0, 8); rehash_section(v, 4); },
       C + "Tombstones section holds 0 bytes, expected 1 for 5 edges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = base;
    c.edit(v);
    auto r = EdgeSstReader::open(platform::Bytes(v));
    ASSERT_FALSE(r.has_value());
    // The whole text is compared because an edit could trip a different check than the one it is
    // meant for, and open would still fail.
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(EdgeReaderCorruption, NoKeysButEdges) {
  auto v = EdgeSstWriter::write("T", nullptr, {}, SstKind::EdgesFwd)->bytes.to_vector();
  put_le(v, tail_start(v) + 12, 3, 8);
  rehash_footer(v);
  auto r = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "corrupted artefact at <edges>: edge SST claims key_count=0 but edge_count=3");
}

TEST(EdgeReaderCorruption, BodyHashesAreCheckedOnAccess) {
  auto v = small_table();
  size_t lsns = get_le(v, entry_at(v, 3) + 2, 8);
  // The hash is left stale on purpose. Open does not check the Lsns body, so the table opens, and
  // the first lookup that needs the body reports the mismatch.
  v[lsns] ^= 1;
  auto r = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_TRUE(r.has_value());
  auto l = r->lookup(id(0, 1));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(l.error().to_string(), "corrupted artefact at <edges>: section '' (kind 0x0004) xxhash mismatch");
  EXPECT_FALSE(r->decode_all().has_value());
  // The reader stays usable for what is intact: keys outside the range touch no section.
  EXPECT_FALSE(r->lookup(id(1, 0))->has_value());
}

TEST(EdgeReaderCorruption, OffsetsSentinelOneTooFar) {
  auto v = small_table();
  size_t off = get_le(v, entry_at(v, 1) + 2, 8);
  // Three keys give four 3-byte offsets: entry 2 at off + 6 starts the last key's block, and entry
  // 3 at off + 9 is the sentinel, the end of that block.
  uint64_t last = get_le(v, off + 9, 3);
  put_le(v, off + 9, last + 1, 3);
  rehash_section(v, 1);
  auto r = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The sentinel bounds only the last key's block, so key 1, which ends where entry 1 says, still
  // reads, and decode_all passes with the sentinel off by one.
  EXPECT_TRUE(r->decode_all().has_value());
  EXPECT_TRUE(r->lookup(id(0, 1))->has_value());
  auto l = r->lookup(id(0, 3));
  ASSERT_FALSE(l.has_value());
  uint64_t block = get_le(v, off + 6, 3);
  EXPECT_EQ(l.error().to_string(),
            fmt::format("corrupted artefact at <edges>: partner block at offset {}: consumed {} bytes, expected {} per "
                        "offsets sentinel",
                        block, last - block, last + 1 - block));
}

TEST(EdgeReaderCorruption, MissingSectionKindAndStreams) {
  auto v = small_table();
  auto r = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_TRUE(r.has_value());
  // A table of three keys has no fence index. Asking for an absent section this way is an error,
  // while an absent property stream below is an empty optional.
  auto s = r->section(SectionKind::FenceIndex);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "corrupted artefact at <edges>: edge SST missing section kind=0x0006 name=''");
  auto none = r->read_property_stream("weight");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  std::vector<std::string> names = {"a", "b"};
  EXPECT_TRUE(r->read_property_streams(names)->empty());
}

TEST(EdgeReaderCorruption, FenceEntriesMustPointIntoKeys) {
  std::vector<EdgeSstRecord> recs;
  // 65537 keys are enough for the writer to add a fence index, which small_table does not have. No
  // edge is a tombstone, so the fence index takes entry 4.
  for (uint64_t k = 0; k < 65537; ++k) recs.push_back(rec(id(0, k), id(0, 0), 1));
  auto base = EdgeSstWriter::write("T", nullptr, recs, SstKind::EdgesFwd)->bytes.to_vector();
  size_t fence = get_le(base, entry_at(base, 4) + 2, 8);
  struct Row {
    const char* name;
    uint64_t offset;
  };
  // Offset 17 is inside Keys but not a multiple of 16. 65537 * 16 = 1048592 is aligned but equals
  // the size of Keys, just past the last key, which starts at 1048576.
  for (Row row : {Row{"unaligned", 17}, Row{"past Keys", 65537 * 16}}) {
    SCOPED_TRACE(row.name);
    auto v = base;
    // The fence body is an 8-byte head and then 24-byte entries, each with its Keys offset in the
    // last 8 bytes.
    put_le(v, fence + 8 + 24 * 3 + 16, row.offset, 8);  // entry 3; the fence body's hash is not checked
    auto r = EdgeSstReader::open(platform::Bytes(v));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("corrupted artefact at <edges>: fence entry 3 points at Keys offset {}, not a 16-byte key "
                          "inside the 1048592-byte Keys body",
                          row.offset));
  }
  auto v = base;
  // The entry count sits at byte 4 of the fence body. Five entries would take 8 + 5 * 24 = 128
  // bytes, but the body still holds 257, which is 8 + 257 * 24 = 6176.
  put_le(v, fence + 4, 5, 4);
  auto r = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "corrupted artefact at <edges>: fence index size mismatch: expected 128, got 6176");
}

}  // namespace
}  // namespace velkor::storage
