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
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(Uuid, V4SetsVersionAndVariant) {
  auto a = uuid_v4();
  auto b = uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
}

}  // namespace
}  // namespace velkor::platform::text
