// zstd compression and bounded decompression, the one place the codec is called.
//
// Decompression never trusts the input: every frame of it is decoded (concatenated frames count
// together), the output may not pass `cap` bytes, and memory grows with the output actually
// produced. When every frame states its content size, the sum is checked against the cap before
// anything is allocated and the output is reserved once; a frame without a stated size is decoded
// in a streaming loop that stops as soon as the output would pass the cap.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"

namespace velkor::platform::zstd {

struct ZstdError {
  enum class Kind {
    Corrupt,    // not zstd, a damaged frame or a truncated one
    OverCap,    // the output (stated or produced) passes the cap
    Exhausted,  // memory ran out: a context could not be made, or an allocation of the codec or
                // of the output failed; nothing about the data, so the same call may succeed later
    Refused,    // the encoder refused its request for another reason than memory (a fault of the
                // caller's settings, never of the data)
  };
  Kind kind;
  std::string text;
};

// Compresses `in` into one frame that states its content size.
std::expected<std::vector<uint8_t>, ZstdError> compress(std::span<const uint8_t> in, int level);

// The same with one encoder context kept across calls (made on first use), for writers that
// compress many pages. The output is sized for the worst case without being zero-filled, so only
// the compressed bytes are ever touched.
class Compressor {
 public:
  explicit Compressor(int level);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::expected<ByteBuffer, ZstdError> compress(std::span<const uint8_t> in);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  int level_;
};

// Decodes all frames of `in`, at most `cap` bytes in total.
std::expected<std::vector<uint8_t>, ZstdError> decompress(std::span<const uint8_t> in, uint64_t cap);

// The same with one decoder context kept across calls (made on first use), for readers that
// decompress many small pages.
class Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  std::expected<std::vector<uint8_t>, ZstdError> decompress(std::span<const uint8_t> in, uint64_t cap);

  // The same into `buffer`, which a caller reuses from call to call: it grows to the output
  // when smaller (without zero-filling what the output overwrites) and is never shrunk, so a reader decoding page after page touches its memory
  // once. The returned span views the output at the start of `buffer` and lives until the next
  // change to it. Same checks, errors and cap as `decompress`.
  std::expected<std::span<const uint8_t>, ZstdError> decompress_into(std::span<const uint8_t> in, uint64_t cap,
                                                                     ByteBuffer& buffer);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace velkor::platform::zstd
