/*
 * Checks that HllSketch registers depend only on the set of values inserted, and that they survive
 * encoding, decoding and merging. A value is first turned into bytes or canonical float bits, and
 * its hash can only raise a register. Most tests therefore compare whole register arrays, as equal
 * registers give equal estimates. The estimate tests set registers directly by building an encoded
 * sketch and decoding it.
 */
#include "storage/sst/hll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::storage {
namespace {

size_t nonzero(const HllSketch& s) {
  return static_cast<size_t>(std::count_if(s.registers().begin(), s.registers().end(), [](uint8_t r) { return r; }));
}

TEST(HllSketch, InsertIsIdempotentAndEncodesFixedLayout) {
  HllSketch s;
  EXPECT_FALSE(s.has_values());
  s.insert(StatScalar::utf8("alpha"));
  auto once = s.registers();
  for (int i = 0; i < 5; ++i) s.insert(StatScalar::utf8("alpha"));
  EXPECT_EQ(s.registers(), once);
  EXPECT_TRUE(s.has_values());
  EXPECT_EQ(nonzero(s), 1u);

  auto enc = s.encode();
  // An 8-byte header plus one byte for each of the 2^10 = 1024 registers.
  ASSERT_EQ(enc.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 8),
            (std::vector<uint8_t>{'H', 'L', 'L', '+', 1, 10, 0, 0}));
  auto back = HllSketch::decode(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->precision(), 10);
  EXPECT_EQ(back->registers(), s.registers());
}

TEST(HllSketch, HashBytesFollowTheStatisticsKind) {
  auto same = [](const StatScalar& a, const StatScalar& b) { return stat_hash_bytes(a) == stat_hash_bytes(b); };
  // Only the stored width and bits are hashed, not the logical type: both are the same 8-byte
  // integer. An int32 of 1 gives 4 bytes, so it counts as a different value from an int64 of 1.
  EXPECT_TRUE(same(StatScalar::int64(1), StatScalar::timestamp_micros_utc(1)));
  EXPECT_FALSE(same(StatScalar::int32(1), StatScalar::int64(1)));
  EXPECT_TRUE(same(StatScalar::int32(1), StatScalar::date32(1)));
  EXPECT_EQ(stat_hash_bytes(StatScalar::int32(-2)), (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff}));
  EXPECT_EQ(stat_hash_bytes(*StatScalar::float64(1.0)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // The two zeros compare equal as numbers but differ in the sign bit, so a sketch counts them as
  // two values.
  EXPECT_FALSE(same(*StatScalar::float64(0.0), *StatScalar::float64(-0.0)));
  EXPECT_TRUE(same(StatScalar::utf8("ab"), StatScalar::binary({'a', 'b'})));
  EXPECT_TRUE(stat_hash_bytes(StatScalar::binary({})).empty());

  // NaN cells (which no statistics value holds) hash as the canonical quiet NaN.
  double nan_a = std::numeric_limits<double>::quiet_NaN();
  // A NaN with the sign bit set and a payload of 0x123. Without one canonical form, each NaN
  // pattern in a column would count as a separate value.
  double nan_b = std::bit_cast<double>(uint64_t{0xfff0000000000123});
  EXPECT_EQ(float_hash_bits(nan_a), float_hash_bits(nan_b));
  EXPECT_EQ(float_hash_bits(nan_b), uint64_t{0x7ff8000000000000});
  EXPECT_EQ(float_hash_bits(-std::nanf("7")), uint32_t{0x7fc00000});
  HllSketch a, b;
  a.insert_float64(nan_a);
  b.insert_float64(nan_b);
  EXPECT_EQ(a.registers(), b.registers());
  HllSketch c;
  c.insert(*StatScalar::float32(2.5f));
  HllSketch d;
  d.insert_float32(2.5f);
  EXPECT_EQ(c.registers(), d.registers());
}

TEST(HllSketch, MergeTakesMaxAndRefusesOtherPrecision) {
  HllSketch a, b;
  for (int i = 0; i < 100; ++i) a.insert(StatScalar::int64(i));
  // The ranges share 50 to 99. Taking the larger register of each pair gives the sketch of the
  // union, 0 to 299, so shared values are not counted twice.
  for (int i = 50; i < 300; ++i) b.insert(StatScalar::int64(i));
  HllSketch both;
  for (int i = 0; i < 300; ++i) both.insert(StatScalar::int64(i));
  ASSERT_TRUE(a.merge(b).has_value());
  EXPECT_EQ(a.registers(), both.registers());

  HllSketch small(4);
  auto err = a.merge(small);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(), "invariant violation: HLL merge precision mismatch: 10 vs 4");
}

TEST(HllSketch, DecodeRejectsWithExactTexts) {
  auto header = [](uint8_t version, uint8_t p, size_t regs) {
    // The last two header bytes are set to nonzero values on purpose: the rows that decode show
    // that they are ignored.
    std::vector<uint8_t> v = {'H', 'L', 'L', '+', version, p, 0xAB, 0xCD};
    v.resize(8 + regs, 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: decodes
  };
  // Precisions 4 to 18 are accepted, with 2^p registers: 16 for 4 and 262144 for 18. The precision
  // 3 row has its matching 8 registers, so only the range check can refuse it.
  std::vector<Case> cases = {
      {"seven bytes", {'H', 'L', 'L', '+', 1, 10, 0}, "HLL sketch too short: 7 bytes"},
      {"magic", [] { auto v = std::vector<uint8_t>(1032, 0); v[0] = 'X'; return v; }(), "HLL sketch has invalid magic"},
      {"version", header(2, 10, 1024), "HLL sketch unsupported version 2"},
      {"precision 3 with matching length", header(1, 3, 8), "HLL sketch precision 3 out of range"},
      {"precision 19", header(1, 19, 0), "HLL sketch precision 19 out of range"},
      {"register count", header(1, 10, 1023), "HLL sketch register count mismatch: declared 1024 bytes, got 1023"},
      {"precision 4, 24 bytes, reserved bytes set", header(1, 4, 16), nullptr},
      {"precision 18", header(1, 18, 262144), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HllSketch::decode(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
      EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + c.error);
    }
  }
}

// A decoded sketch of precision p with the given registers.
HllSketch with_registers(uint8_t p, const std::vector<uint8_t>& registers) {
  // The register count has to be 2^p, or decode fails and value() throws.
  std::vector<uint8_t> b = {'H', 'L', 'L', '+', 1, p, 0, 0};
  b.insert(b.end(), registers.begin(), registers.end());
  return HllSketch::decode(b).value();
}

TEST(HllSketch, Estimate) {
  // p = 4, all registers 1: E = 0.673 * 16 * 16 / 8 = 21.536, no small-range correction.
  EXPECT_EQ(with_registers(4, std::vector<uint8_t>(16, 1)).estimate(), 22u);
  // Half the registers zero: E = 16 ln 2 = 11.09.
  std::vector<uint8_t> half(16, 0);
  // The raw estimate, 0.673 * 256 / 12 = 14.4, is below 2.5 * 16 = 40 and some registers are zero,
  // so the zero count is used instead: 16 * ln(16 / 8).
  for (int i = 0; i < 8; ++i) half[i] = 1;
  EXPECT_EQ(with_registers(4, half).estimate(), 11u);
  // Writers' precision, all registers 0.
  EXPECT_EQ(HllSketch().estimate(), 0u);
  // p = 10, all registers 2: alpha = 0.7213 / (1 + 1.079 / 1024), E = alpha * 1024 * 4.
  double alpha = 0.7213 / (1.0 + 1.079 / 1024.0);
  EXPECT_EQ(with_registers(10, std::vector<uint8_t>(1024, 2)).estimate(),
            static_cast<uint64_t>(std::round(alpha * 1024.0 * 4.0)));
  // The raw estimate is far beyond 64 bits, so it has to be capped before the conversion to an
  // integer.
  EXPECT_EQ(with_registers(4, std::vector<uint8_t>(16, 255)).estimate(), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace velkor::storage
