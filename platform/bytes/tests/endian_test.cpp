/*
 * Pins the exact byte order the little-endian helpers read and write, using literal bytes so that
 * a change to the stored layout fails here.
 */
#include <gtest/gtest.h>

#include "platform/bytes/endian.h"

namespace velkor::platform {
namespace {

TEST(LittleEndian, BytesAndValuesAgree) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(load_u16(bytes.data()), 0x0201u);
  EXPECT_EQ(load_u32(bytes.data()), 0x04030201u);
  EXPECT_EQ(load_u64(bytes.data()), 0x0807060504030201u);
  EXPECT_EQ(load_le(bytes.data(), 3), 0x030201u);  // zero-extended

  std::vector<uint8_t> out = {0xff};
  append_le<uint32_t>(out, 0x04030201u);
  // Takes only the low three bytes; the leading 0xff shows that appending keeps earlier content.
  append_le(out, 0x0807060504030201u, 3);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xff, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03}));

  uint8_t at[2] = {};
  store_le<uint16_t>(at, 0xbeef);
  EXPECT_EQ(at[0], 0xef);
  EXPECT_EQ(at[1], 0xbe);
}

}  // namespace
}  // namespace velkor::platform
