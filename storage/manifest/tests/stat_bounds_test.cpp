// Long texts and byte strings in table statistics become short bounds: a lower bound no greater
// than the value, an upper bound no smaller (or none), both at most kMaxBoundBytes long.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf8.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {
namespace {

constexpr size_t kMax = StatScalar::kMaxBoundBytes;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StatBounds, KeepShortValuesAndBoundLongOnes) {
  struct Row {
    const char* name;
    StatScalar value;
    std::optional<StatScalar> lower;  // expected; none means "a prefix of the value" only checked
    std::optional<StatScalar> upper;  // expected upper bound
    bool upper_exists = true;
  };
  const std::string a64 = repeat("a", kMax);
  const std::string a65 = repeat("a", kMax + 1);
  // "é" is two bytes: a prefix of at most 64 bytes holds 32 of them.
  const std::string e40 = repeat("\xC3\xA9", 40);
  const std::string max_chars = repeat("\xF4\x8F\xBF\xBF", 20);  // U+10FFFF, no character above
  Row rows[] = {
      {"short text stays", StatScalar::utf8("abc"), StatScalar::utf8("abc"), StatScalar::utf8("abc")},
      {"text of exactly the limit stays", StatScalar::utf8(a64), StatScalar::utf8(a64), StatScalar::utf8(a64)},
      {"long text: prefix and raised prefix", StatScalar::utf8(a65), StatScalar::utf8(a64),
       StatScalar::utf8(repeat("a", kMax - 4) + "b")},
      {"large text keeps its kind", StatScalar::large_utf8(a65), StatScalar::large_utf8(a64),
       StatScalar::large_utf8(repeat("a", kMax - 4) + "b")},
      {"cut at a character boundary", StatScalar::utf8(e40), StatScalar::utf8(repeat("\xC3\xA9", 32)),
       StatScalar::utf8(repeat("\xC3\xA9", 29) + "\xC3\xAA")},
      {"raised character grows a byte", StatScalar::utf8(repeat("\x7F", 100)), StatScalar::utf8(repeat("\x7F", kMax)),
       StatScalar::utf8(repeat("\x7F", kMax - 4) + "\xC2\x80")},
      {"raise skips the surrogates", StatScalar::utf8(repeat("\xED\x9F\xBF", 30)), std::nullopt,
       StatScalar::utf8(repeat("\xED\x9F\xBF", 19) + "\xEE\x80\x80")},
      {"trailing U+10FFFF are dropped", StatScalar::utf8("a" + max_chars), std::nullopt, StatScalar::utf8("b")},
      {"only U+10FFFF: no upper bound", StatScalar::utf8(max_chars), std::nullopt, std::nullopt, false},
      {"short bytes stay", StatScalar::binary({0xFF, 0}), StatScalar::binary({0xFF, 0}), StatScalar::binary({0xFF, 0})},
      {"long bytes", StatScalar::binary(bytes_of(repeat("\x01", 100))), StatScalar::binary(bytes_of(repeat("\x01", kMax))),
       StatScalar::binary(bytes_of(repeat("\x01", kMax - 1) + "\x02"))},
      {"trailing 0xFF bytes are dropped", StatScalar::binary(bytes_of("\x05" + repeat("\xFF", 100))), std::nullopt,
       StatScalar::binary({0x06})},
      {"only 0xFF: no upper bound", StatScalar::binary(bytes_of(repeat("\xFF", 100))), std::nullopt, std::nullopt, false},
      {"numbers stay", StatScalar::int64(-7), StatScalar::int64(-7), StatScalar::int64(-7)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StatScalar low = StatScalar::lower_bound(r.value);
    std::optional<StatScalar> high = StatScalar::upper_bound(r.value);
    if (r.lower) {
      EXPECT_EQ(low, *r.lower);
    }
    EXPECT_EQ(low.kind(), r.value.kind());
    EXPECT_FALSE(StatScalar::less_than(r.value, low));
    ASSERT_EQ(high.has_value(), r.upper_exists);
    if (!high) continue;
    EXPECT_EQ(*high, *r.upper);
    EXPECT_FALSE(StatScalar::less_than(*high, r.value));
    for (const StatScalar* b : {&low, &*high}) {
      if (b->kind() == StatScalar::Kind::Binary) {
        EXPECT_LE(b->as_bytes().size(), kMax);
      }
      if (b->kind() == StatScalar::Kind::Utf8 || b->kind() == StatScalar::Kind::LargeUtf8) {
        EXPECT_LE(b->as_bytes().size(), kMax);
        EXPECT_TRUE(platform::text::is_valid_utf8(b->as_bytes()));
      }
      // A bound is bounded again to itself, so a rewritten manifest keeps it unchanged.
      EXPECT_EQ(StatScalar::lower_bound(*b), *b);
      EXPECT_EQ(StatScalar::upper_bound(*b), *b);
    }
  }
}

// A statistic read from an older manifest may hold a whole long value; writing it again keeps
// the bounds only.
TEST(StatBounds, WritingBoundsWholeValuesOfOlderManifests) {
  const std::string long_text = repeat("m", 10'000);
  PropertyColumnStats old{"prop_x", 0, StatScalar::utf8(long_text), StatScalar::binary(bytes_of(repeat("\xFF", 5000))),
                          std::nullopt};
  platform::json::Writer w;
  old.write_json(w);
  std::string text = w.take();
  EXPECT_LT(text.size(), 400u) << text;
  platform::json::Reader r(text);
  auto back = PropertyColumnStats::read_json(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->min, StatScalar::utf8(repeat("m", kMax)));
  EXPECT_FALSE(back->max.has_value());  // bytes 0xFF only have no short upper bound
}

}  // namespace
}  // namespace velkor::storage
