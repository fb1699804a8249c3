// Hand-made zstd frames for tests of bounded decompression: a frame of `size` zero bytes built
// from RLE blocks (4 input bytes per 128 KiB of output), so a test can hold a frame that expands
// to gigabytes in a few dozen kilobytes.
//
// Frame: magic FD2FB528 (LE); header descriptor (content-size flag 3 = 8-byte size, or 0 = none;
// not single-segment); window descriptor 0x38 (128 KiB window); the size (u64 LE) when stated;
// then blocks: 3-byte LE header (bit 0 last block, bits 1-2 type 1 = RLE, bits 3.. size) and the
// repeated byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velkor::platform::zstd::testing {

// `stated_size`, when given, is written in place of the true size (a frame that lies).
std::vector<uint8_t> zero_frame(uint64_t size, bool state_size, uint64_t stated_size = UINT64_MAX);
// `head` (at most 128 KiB, one raw block) followed by `zeros` zero bytes.
std::vector<uint8_t> frame_of(std::span<const uint8_t> head, uint64_t zeros, bool state_size);

}  // namespace velkor::platform::zstd::testing
