/*
 * Pins the segment byte layout and the exact texts of its failures. Expected bytes and checksums
 * are computed here with zlib rather than taken from the encoder, so an encoder and decoder that
 * drifted together would still be caught. The damage tests start from one small valid segment,
 * alter bytes at fixed offsets, and recompute the footer checksum when the fault lies behind it.
 * Further tests cover reuse of the builder's memory block and the parsing of file names.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/wal/format.h"

namespace velkor::storage {
namespace {

using platform::Bytes;

// Encodes to 67 bytes, and the offsets used below rest on this: header at 0, record 0 at 20 with
// its payload at 36, record 1 at 41 with its payload at 57, footer at 59.
std::vector<WalRecord> sample_records() {
  return {WalRecord{Bytes::copy_of("alpha"), 5}, WalRecord{Bytes::copy_of("bb"), 6}};
}

// Copies the host's representation, so it yields the stored little-endian form on a little-endian
// host. `at + 4` must not pass the end of `b`.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites the footer CRC so that a deeper check is reached.
void reseal(std::vector<uint8_t>& b) {
  // Taken from the current size, so it still finds the footer after bytes were inserted. Call it
  // after the last change, since any later edit before the footer breaks the checksum again.
  const size_t body = b.size() - 8;
  put_u32(b, body + 4, static_cast<uint32_t>(crc32_z(0, b.data(), body)));
}

// Folds every outcome into one string so that a table can compare them: "decoded" on success, the
// detail of a Corrupted error, or a marked text for another error kind. The error's path is
// checked on the way, so callers need not repeat that.
std::string corruption_of(std::vector<uint8_t> b, uint64_t seq = 26) {
  auto r = wal::decode_segment(Bytes(std::move(b)), seq);
  if (r.has_value()) return "decoded";
  const auto* c = r.error().get_if<StorageError::Corrupted>();
  if (c == nullptr) return "not corrupted: " + r.error().to_string();
  EXPECT_EQ(c->path, "wal#" + std::to_string(seq));
  return c->detail;
}

TEST(WalSegmentFormat, EmptySegmentLayout) {
  const Bytes seg = wal::encode_segment({});
  ASSERT_EQ(seg.size(), 28u);
  EXPECT_EQ(seg.view().substr(0, 4), "QXWL");
  EXPECT_EQ(seg[4], 1);
  EXPECT_EQ(seg.view().substr(20, 4), "QXEL");
  // The footer starts at 20 when there are no records, which puts its checksum at 24, after the
  // four magic bytes.
  uint32_t crc;
  std::memcpy(&crc, seg.data() + 24, 4);
  EXPECT_EQ(crc, static_cast<uint32_t>(crc32_z(0, seg.data(), 20)));
  auto r = wal::decode_segment(seg, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(WalSegmentFormat, RoundTripSharesPayloads) {
  const auto recs = sample_records();
  const Bytes seg = wal::encode_segment(recs);
  EXPECT_EQ(seg.size(), 28u + 16 + 5 + 16 + 2);
  uint64_t first_lsn;
  std::memcpy(&first_lsn, seg.data() + 12, 8);
  EXPECT_EQ(first_lsn, 5u);
  auto r = wal::decode_segment(seg, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].payload.view(), "alpha");
  EXPECT_EQ((*r)[0].lsn, 5u);
  EXPECT_EQ((*r)[1].payload.view(), "bb");
  EXPECT_EQ((*r)[1].lsn, 6u);
  // Equal addresses, not just equal bytes, show that the payload is a slice of the segment. 36 is
  // the 20-byte header plus the 16-byte record header.
  EXPECT_EQ((*r)[0].payload.data(), seg.data() + 36);
}

// The layout written out field by field, each CRC taken over its bytes directly.
std::vector<uint8_t> framed_by_hand(const std::vector<WalRecord>& records) {
  std::vector<uint8_t> b = {'Q', 'X', 'W', 'L', 1, 0, 0, 0};
  // Emits the low byte first by shifting, whatever the host's byte order: append(0x1234, 4) adds
  // 34 12 00 00.
  auto append = [&](uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  append(records.size(), 4);
  append(records.empty() ? 0 : records.front().lsn, 8);
  for (const auto& r : records) {
    // The record's checksum is stored ahead of the bytes it covers, so LSN and payload are
    // gathered first and appended after it.
    std::vector<uint8_t> covered;
    for (size_t i = 0; i < 8; ++i) covered.push_back(static_cast<uint8_t>(r.lsn >> (8 * i)));
    covered.insert(covered.end(), r.payload.begin(), r.payload.end());
    append(r.payload.size(), 4);
    append(crc32_z(0, covered.data(), covered.size()), 4);
    b.insert(b.end(), covered.begin(), covered.end());
  }
  // Must be computed before the footer magic is appended, because the checksum covers only what
  // precedes the footer.
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, b.data(), b.size()));
  b.insert(b.end(), {'Q', 'X', 'E', 'L'});
  append(crc, 4);
  return b;
}

// The builder combines record CRCs into the footer's, reusing the combine step while record
// lengths repeat, and builds a large segment outside the heap: the bytes must not change.
TEST(WalSegmentFormat, BuiltSegmentEqualsTheLayoutFramedByHand) {
  auto records_of = [](std::vector<size_t> lengths) {
    std::vector<WalRecord> out;
    uint64_t lsn = 40;
    for (size_t n : lengths) {
      std::vector<uint8_t> payload(n);
      // Mixing the LSN into the pattern makes neighbouring records of equal length differ: LSN 40
      // starts with byte 216 and LSN 41 with 247. Swapped payloads would therefore show.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(lsn * 31 + i);
      out.push_back(WalRecord{Bytes(std::move(payload)), lsn++});
    }
    return out;
  };
  std::vector<size_t> mixed;  // over 2 MiB: runs of one length, then another, then back
  // The last 1600 records mix 2100 and 700, so the length keeps changing there too. Payloads add
  // up to 2,569,800 bytes; with 3000 record headers and the 28 fixed bytes the segment is
  // 2,617,828, above the 2,097,152 threshold.
  for (size_t i = 0; i < 3000; ++i) mixed.push_back(i < 1000 ? 700 : i < 1400 ? 9 : i % 3 == 0 ? 2100 : 700);
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    bool block;  // built outside the heap, on a 2 MiB boundary
  };
  const Case cases[] = {
      {"one empty payload", {0}, false},
      {"one length repeated", {5, 5, 5, 5}, false},
      {"every length differs", {1, 2, 3, 100, 0, 64}, false},
      {"lengths return", {7, 7, 300, 7, 300, 300, 7}, false},
      {"large, lengths in runs", mixed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = records_of(c.lengths);
    const Bytes seg = wal::encode_segment(records);
    EXPECT_EQ(seg.to_vector(), framed_by_hand(records));
    // Checks the table's own flag against the size threshold, so a change to the lengths or the
    // constant cannot quietly turn the block case into a heap case.
    EXPECT_EQ(seg.size() >= wal::kBlockSegmentBytes, c.block);
    if (c.block) {
      // Size alone does not show where the bytes live; the 2 MiB alignment is the outward sign of
      // a block.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(seg.data()) % wal::kBlockSegmentBytes, 0u);
    }
    auto decoded = wal::decode_segment(seg, 1);
    // Every case has at least one record, so a failed decode, counted as 0, cannot match.
    EXPECT_EQ(decoded ? decoded->size() : 0, records.size()) << (decoded ? "" : decoded.error().to_string());
  }
}

// A writer builds each large segment in the block of the one before once nothing else holds that
// block; while a segment is still held (a store that keeps what it was given), the next one goes
// to a new block and the held bytes stay as they were.
TEST(WalSegmentFormat, SpareBlockIsReusedOnlyOnceReleased) {
  // Four payloads of 700,000 bytes give a segment of 2,800,092 bytes: large enough to be built in
  // a block, and well under the 64 MiB limit for keeping that block as a spare.
  auto records_of = [](uint8_t fill) {
    std::vector<WalRecord> out;
    for (uint64_t i = 0; i < 4; ++i) out.push_back(WalRecord{Bytes(std::vector<uint8_t>(700'000, fill)), 10 + i});
    return out;
  };
  std::shared_ptr<platform::MemoryBlock> spare;
  auto build = [&](const std::vector<WalRecord>& records) {
    // The builder needs the exact final size up front, so the frames are added up before any
    // record is written.
    size_t size = wal::kHeaderSize + wal::kFooterSize;
    for (const auto& r : records) size += wal::kRecordHeaderSize + r.payload.size();
    wal::SegmentBuilder builder(size, static_cast<uint32_t>(records.size()), records.front().lsn, &spare);
    for (const auto& r : records) {
      std::span<uint8_t> out = builder.begin_record(r.lsn, r.payload.size());
      std::copy(r.payload.begin(), r.payload.end(), out.begin());
      builder.end_record();
    }
    return std::move(builder).finish();
  };
  const auto a = records_of('a');
  const auto b = records_of('b');
  const auto c = records_of('c');
  // Held in optionals so that the test can choose when each segment lets go of its block.
  std::optional<Bytes> first = build(a);
  std::optional<Bytes> second = build(b);
  EXPECT_NE(second->data(), first->data());
  // Compared only after the second build, which is what would have overwritten these bytes had the
  // block been reused too early.
  EXPECT_EQ(first->to_vector(), framed_by_hand(a));
  EXPECT_EQ(second->to_vector(), framed_by_hand(b));
  // Saved before the release below. `spare` was pointed at the second segment's block when that
  // was built, so this is the address the third should get.
  const uint8_t* second_at = second->data();
  first.reset();
  second.reset();
  const Bytes third = build(c);
  EXPECT_EQ(third.data(), second_at);
  EXPECT_EQ(third.to_vector(), framed_by_hand(c));
}

TEST(WalSegmentFormat, EveryDamageIsReportedByTheFirstFailingCheck) {
  const std::vector<uint8_t> good = wal::encode_segment(sample_records()).to_vector();
  const size_t body = good.size() - 8;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  std::vector<Case> cases;
  // One byte less than the smallest possible segment, 20 + 8.
  cases.push_back({"27 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 27), "buffer too short (27 bytes)"});
  {
    auto b = good;
    // No reseal is needed: the magic is checked before the checksum, and the checksum does not
    // cover the footer.
    b[body] = 'X';
    cases.push_back({"footer magic", b, "footer magic mismatch"});
  }
  {
    auto b = good;
    b[0] = 'X';  // header magic too, but the footer CRC is checked first
    put_u32(b, body + 4, 0x1234);
    cases.push_back({"footer crc first", b,
                     fmt::format("footer crc mismatch: declared 0x1234, actual {:#x}",
                                 static_cast<uint32_t>(crc32_z(0, b.data(), body)))});
  }
  {
    auto b = good;
    b[1] = 'Y';
    reseal(b);
    cases.push_back({"header magic", b, "header magic mismatch"});
  }
  {
    auto b = good;
    b[4] = 2;
    reseal(b);
    cases.push_back({"version 2", b, "WAL format version 2 is newer than supported 1"});
  }
  {
    auto b = good;
    // Offset 8 is record_count. Two records are present, so the reader runs out of bytes when it
    // looks for index 2.
    put_u32(b, 8, 3);
    reseal(b);
    cases.push_back({"count beyond records", b, "truncated record at index 2"});
  }
  {
    auto b = good;
    put_u32(b, 8, 0xFFFFFFFF);  // absurd count: no huge reservation, same failure
    reseal(b);
    cases.push_back({"absurd count", b, "truncated record at index 2"});
  }
  {
    auto b = good;
    // The extra byte goes in just before the footer, so both records still decode and one byte is
    // left unclaimed.
    b.insert(b.begin() + static_cast<long>(body), 0);
    reseal(b);
    cases.push_back({"one trailing byte", b, "1 trailing bytes after records"});
  }
  {
    auto b = good;
    // Offset 41 is the second record's payload_len; 10 claimed less 2 present gives the 8 in the
    // message.
    put_u32(b, 20 + 16 + 5, 10);  // second record claims 10 bytes, 2 remain
    reseal(b);
    cases.push_back({"payload short", b, "payload short by 8 bytes at record 1"});
  }
  {
    auto b = good;
    b[20 + 16] ^= 0x01;  // first payload byte
    reseal(b);
    // Record 0 keeps its checksum at 24, its LSN at 28 and its payload at 36. The declared value
    // is still that of the undamaged payload, while the actual one is chained over the LSN and
    // then the altered bytes.
    uint32_t declared;
    std::memcpy(&declared, b.data() + 24, 4);
    uint8_t lsn[8];
    std::memcpy(lsn, b.data() + 28, 8);
    const auto actual = static_cast<uint32_t>(crc32_z(crc32_z(0, lsn, 8), b.data() + 36, 5));
    cases.push_back({"record crc", b, fmt::format("record 0 crc mismatch: declared {:#x}, actual {:#x}", declared, actual)});
  }
  {
    auto b = good;
    b[20 + 16] ^= 0x01;  // same damage without resealing: the footer speaks first
    cases.push_back({"record damage unsealed", b,
                     fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}",
                                 [&] { uint32_t v; std::memcpy(&v, b.data() + body + 4, 4); return v; }(),
                                 static_cast<uint32_t>(crc32_z(0, b.data(), body)))});
  }
  {
    auto b = good;
    // Version 0 has the same layout, so after resealing this is the one case in the table that
    // must succeed.
    b[4] = 0;
    reseal(b);
    cases.push_back({"version 0 reads", b, "decoded"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corruption_of(c.bytes), c.detail);
  }
}

TEST(WalSegmentFormat, CrcTextHasNoLeadingZeros) {
  auto b = wal::encode_segment({}).to_vector();
  // 0x00ab has to be printed as 0xab, without padding. Only the start of the text is compared,
  // since the actual checksum does not matter here.
  put_u32(b, 24, 0x00ab);
  EXPECT_TRUE(corruption_of(b).starts_with("footer crc mismatch: declared 0xab, actual 0x"));
}

TEST(WalSegmentFormat, FileNames) {
  struct Case {
    const char* name;
    std::optional<uint64_t> seq;  // none: skipped
    bool refused;
  };
  // The value is limited, not the number of digits: twenty digits with leading zeros read as 1,
  // while seventeen digits starting with 1 are 2^64 and overflow. A plus sign and upper-case
  // digits are accepted, so "+A" is 10. "wal" lacks the dot and is skipped, whereas ".wal" has an
  // empty stem and is refused.
  const Case cases[] = {
      {"0000000000000002.wal", 2, false}, {"+A.wal", 10, false},        {"1.wal", 1, false},
      {"ffffffffffffffff.wal", UINT64_MAX, false},                     {"notes.txt", std::nullopt, false},
      {"wal", std::nullopt, false},      {"xyz.wal", std::nullopt, true}, {".wal", std::nullopt, true},
      {"+.wal", std::nullopt, true},     {"-1.wal", std::nullopt, true},  {"10000000000000000.wal", std::nullopt, true},
      {"00000000000000000001.wal", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wal::parse_file_name(c.name, std::string("ns/wal/") + c.name);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      const auto* k = r.error().get_if<StorageError::Corrupted>();
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->path, std::string("ns/wal/") + c.name);
      EXPECT_EQ(k->detail, fmt::format("WAL filename '{}' is not a 16-hex-digit seq", c.name));
    } else {
      ASSERT_TRUE(r.has_value());
      // A skipped name is a success holding no seq, so it compares equal to the table's nullopt
      // rather than being an error.
      EXPECT_EQ(*r, c.seq);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
