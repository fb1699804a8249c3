#include "platform/zstd/testing/crafted_frames.h"

#include <algorithm>

namespace velkor::platform::zstd::testing {

std::vector<uint8_t> zero_frame(uint64_t size, bool state_size, uint64_t stated_size) {
  constexpr uint64_t kBlock = 128 * 1024;
  std::vector<uint8_t> out{0x28, 0xB5, 0x2F, 0xFD};
  out.push_back(state_size ? 0xC0 : 0x00);
  out.push_back(0x38);
  if (state_size) {
    uint64_t s = stated_size == UINT64_MAX ? size : stated_size;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
  }
  uint64_t left = size;
  do {
    uint64_t n = std::min(left, kBlock);
    left -= n;
    uint32_t header = static_cast<uint32_t>(n << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header >> 16));
    out.push_back(0);
  } while (left > 0);
  return out;
}

}  // namespace velkor::platform::zstd::testing
