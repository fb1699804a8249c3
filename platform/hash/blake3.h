// BLAKE3 in its default (unkeyed) hashing mode, with output of any length.
//
// The input is split into 1024-byte chunks of 64-byte blocks; each chunk is compressed to an
// 8-word chaining value and the chunks are combined as a binary tree whose left subtrees are
// always complete powers of two. The root node is compressed with the ROOT flag, and its output
// is extended by re-compressing it with a rising output-block counter (extendable output).
//
// `Blake3Hasher` is incremental: `update` may be called any number of times with pieces of any
// size, and `finalize` may be called at any point without disturbing later updates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkor::platform::hash {

class Blake3Hasher {
 public:
  static constexpr size_t kOutLen = 32;

  Blake3Hasher();

  void update(std::span<const uint8_t> input);
  void update(std::string_view input);

  // Writes out.size() bytes of output; the first 32 are the standard hash.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t len() const { return size_t{blocks_compressed} * 64 + block_len; }
  };
  struct Output;

  void chunk_update(std::span<const uint8_t> input);
  Output chunk_output() const;
  static Output parent_output(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right);
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  // Chaining values of complete subtrees, largest (leftmost) first; at most 54 for 2^64 bytes.
  std::vector<std::array<uint32_t, 8>> cv_stack_;
};

// One-shot helpers.
std::array<uint8_t, 32> blake3(std::span<const uint8_t> input);
std::array<uint8_t, 32> blake3(std::string_view input);
std::vector<uint8_t> blake3_xof(std::span<const uint8_t> input, size_t out_len);

}  // namespace velkor::platform::hash
