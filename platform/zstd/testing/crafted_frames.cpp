/*
 * Builds zstd frames byte by byte, without calling the codec. Both builders write a frame header,
 * then cut the zeros into RLE blocks of at most `kBlock` bytes, with the last-block bit set on the
 * block that leaves nothing over.
 */
#include "platform/zstd/testing/crafted_frames.h"

#include <algorithm>

namespace velkor::platform::zstd::testing {

namespace {

constexpr uint64_t kBlock = 128 * 1024;

std::vector<uint8_t> header(bool state_size, uint64_t stated) {
  std::vector<uint8_t> out{0x28, 0xB5, 0x2F, 0xFD};
  out.push_back(state_size ? 0xC0 : 0x00);
  out.push_back(0x38);
  if (state_size) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(stated >> (8 * i)));
  }
  return out;
}

void put_block_header(std::vector<uint8_t>& out, uint64_t size, uint32_t type, bool last) {
  uint32_t h = static_cast<uint32_t>(size << 3) | (type << 1) | (last ? 1u : 0u);
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(static_cast<uint8_t>(h >> 8));
  out.push_back(static_cast<uint8_t>(h >> 16));
}

}  // namespace

std::vector<uint8_t> frame_of(std::span<const uint8_t> head, uint64_t zeros, bool state_size) {
  std::vector<uint8_t> out = header(state_size, head.size() + zeros);
  // With no zeros to follow, the loop below never runs, so the raw block itself must carry the
  // last-block bit.
  put_block_header(out, head.size(), 0, zeros == 0);
  out.insert(out.end(), head.begin(), head.end());
  for (uint64_t left = zeros; left > 0;) {
    uint64_t n = std::min(left, kBlock);
    left -= n;
    put_block_header(out, n, 1, left == 0);
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> zero_frame(uint64_t size, bool state_size, uint64_t stated_size) {
  std::vector<uint8_t> out = header(state_size, stated_size == UINT64_MAX ? size : stated_size);
  uint64_t left = size;
  // Runs at least once, so size 0 still yields one empty last block and the frame is complete.
  do {
    uint64_t n = std::min(left, kBlock);
    left -= n;
    // A full last block gives 131072 << 3 | 2 | 1 = 0x100003, written as 03 00 10.
    uint32_t header = static_cast<uint32_t>(n << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header >> 16));
    out.push_back(0);
  } while (left > 0);
  return out;
}

}  // namespace velkor::platform::zstd::testing
