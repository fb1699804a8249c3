/*
 * Pins the exact base64 and RFC 3339 texts, the exact refusal messages of both readers, and the
 * bit layout of version 7 UUIDs. The codec tests loop over tables of cases, with SCOPED_TRACE
 * naming the row in a failure. In those loops an ASSERT comes before a result is dereferenced,
 * because reading the absent side of a std::expected is undefined; a failed ASSERT also ends that
 * test, leaving later rows unchecked.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/text/base64.h"
#include "platform/text/rfc3339.h"
#include "platform/text/uuid.h"

namespace velkor::platform::text {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  // Lengths 0 to 4 cover each padding case. The bytes FB FF split into the six-bit values 62, 63
  // and 60, so that row reaches both "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(coded);
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
  // 16 bytes are 128 bits, which need 22 symbols, then two "=" to fill the last group of four.
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(16, 0)), std::string(22, 'A') + "==");
}

TEST(Base64, StrictDecodingRefusals) {
  const std::string zeros = std::string(22, 'A');
  // The rows also fix which refusal wins when several could apply. In "Zm9=" three symbols carry
  // 18 bits for two bytes, so the low two bits of "9" (61, binary 111101) should be zero but are
  // 01.
  const std::pair<std::string, std::string> cases[] = {
      {zeros, "Invalid padding"},
      {zeros + "=", "Invalid padding"},
      {zeros + "===", "Invalid symbol 61, offset 22."},
      {std::string(21, 'A') + "B==", "Invalid last symbol 66, offset 21."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid symbol 61, offset 5."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }
}

TEST(Rfc3339, WritesFractionByPrecision) {
  // Seconds round down and nanos count forward, so {-1, 999'999'999} is one nanosecond before the
  // epoch.
  const std::pair<UtcTimestamp, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 120'000'000}, "2023-11-14T22:13:20.120Z"},
      {{1700000000, 1'000}, "2023-11-14T22:13:20.000001Z"},
      {{1700000000, 7}, "2023-11-14T22:13:20.000000007Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rfc3339_text(t), text);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, t);
  }
}

TEST(Rfc3339, ReadsAnyOffsetAndRefusesBadTexts) {
  struct Case {
    std::string text;
    std::string error;
    // Read only when `error` is empty, so refusal rows leave it out.
    UtcTimestamp t{};
  };
  // The offset is subtracted: 17:43:20-04:30 becomes 22:13:20 UTC. In the last two range rows, it
  // moves the instant 30 minutes before year 0000 or into year 10000.
  const Case cases[] = {
      {"2023-11-14T23:13:20.12+01:00", "", {1700000000, 120'000'000}},
      {"2023-11-14t17:43:20-04:30", "", {1700000000, 0}},
      {"2023-11-14 22:13:20.1234567891234z", "", {1700000000, 123'456'789}},
      {"2016-12-31T23:59:60Z", "", {1483228800, 0}},
      {"2023-11-14", "premature end of input"},
      {"2023-11-14T22:13:20", "premature end of input"},
      {"2023-11-14T22:13:20.Z", "input contains invalid characters"},
      {"2023-11-14X22:13:20Z", "input contains invalid characters"},
      {"2023-11-14T22:13:20Zjunk", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2023-13-01T00:00:00Z", "input is out of range"},
      {"2023-01-01T24:00:00Z", "input is out of range"},
      {"2023-01-01T00:00:00+24:00", "input is out of range"},
      // The first and last instants with a written form, and offsets that move past them.
      {"0000-01-01T00:00:00Z", "", {-62167219200, 0}},
      {"9999-12-31T23:59:59.999999999Z", "", {253402300799, 999'999'999}},
      {"0000-01-01T00:30:00+01:00", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.t);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(UuidV7, CarriesTimeVersionAndVariant) {
  auto before = UtcTimestamp::now();
  auto u = uuid_v7();
  uint64_t ms = 0;
  // The first six bytes hold the Unix time in milliseconds, most significant byte first.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u[i];
  EXPECT_GE(ms, static_cast<uint64_t>(before.seconds) * 1000);
  // The five seconds leave room for the dropped fraction of `before` and for a slow run.
  EXPECT_LE(ms, static_cast<uint64_t>(before.seconds + 5) * 1000);
  EXPECT_EQ(u[6] >> 4, 7);
  // The top two bits are the variant, binary 10.
  EXPECT_EQ(u[8] >> 6, 2);
  std::set<UuidBytes> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(uuid_v7());
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(parse_uuid(uuid_text(u)).value(), u);
}

}  // namespace
}  // namespace velkor::platform::text
