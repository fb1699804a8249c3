/*
 * Covers writing, parsing and generating UUIDs around one sample value. Each accepted spelling
 * must parse back to the sample's bytes, and the strict parser's diagnostics are compared word for
 * word, so a change to their text or to the order of its tests fails here.
 */
#include "platform/text/uuid.h"

#include <gtest/gtest.h>

namespace velkor::platform::text {
namespace {

const UuidBytes kSample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                           0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(Uuid, TextForm) {
  EXPECT_EQ(uuid_text(kSample), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(uuid_text(UuidBytes{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesEveryStandardForm) {
  // The two hyphenated spellings take the one-pass parser; the simple, braced and URN ones fall
  // through to the general path of `parse_uuid`.
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, kSample);
  }
}

TEST(Uuid, RejectsMalformedText) {
  for (const char* text : {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                           "67e55044+10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8x"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_uuid(text);
    // Must be an ASSERT: reading `error()` from a result that holds a value is undefined.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

// The strict parse takes the four forms the Python API documents and nothing else; the lenient one
// (stored JSON, Cypher values) also takes what other UUID parsers write, such as an upper-case URN.
TEST(Uuid, StrictParseTakesOnlyTheFourForms) {
  struct Case {
    const char* text;
    // Whether `parse_uuid` accepts the text.
    bool lenient;
    const char* strict_error;  // empty when the strict parse accepts it
  };
  // Positions count characters from 1 and include a set-aside prefix, so the two-byte C3 A9 is one
  // character, at 36. Braces around 32 bare digits leave no hyphen, hence one group. In the last
  // row the final group has 11 digits, but the message reports the text's length minus 24: 44 - 24
  // = 20.
  const Case cases[] = {
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true, ""},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true, ""},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true, ""},
      {"67e5504410b1426f9247bb680e5fe0c8", true, ""},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", true, "invalid character: found `U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", false, "invalid character: found `\xc3\xa9` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false, "invalid character: found `g` at 36"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", false, "invalid character: found `g` at 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", false, "invalid group length in group 0: expected 8, found 7"},
      {"67e5504410b1426f9247bb680e5fe0c", false, "invalid length: expected length 32 for simple format, found 31"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false, "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", false, "invalid group length in group 4: expected 12, found 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_uuid(c.text).has_value(), c.lenient);
    auto strict = parse_uuid_strict(c.text);
    if (*c.strict_error == '\0') {
      ASSERT_TRUE(strict.has_value()) << strict.error();
      EXPECT_EQ(*strict, kSample);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error(), c.strict_error);
    }
  }
}

TEST(Uuid, V4SetsVersionAndVariant) {
  auto a = uuid_v4();
  auto b = uuid_v4();
  // 122 bits stay random, so equal values would point to a broken random source, not to chance.
  EXPECT_NE(a, b);
  // The top four bits of byte 6 hold the version: a random 0xAB is stored as 0x4B, which shifts
  // down to 4.
  EXPECT_EQ(a[6] >> 4, 4);
  // The top two bits of byte 8 hold the variant, binary 10: 0xFF is stored as 0xBF, which gives 2.
  EXPECT_EQ(a[8] >> 6, 2);
}

}  // namespace
}  // namespace velkor::platform::text
