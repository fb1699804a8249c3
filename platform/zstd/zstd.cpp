// The zstd calls. Decompression is bounded by the caller's cap before and while it runs: stated
// frame sizes are summed and checked before anything is allocated, and frames without a size are
// streamed, stopping as soon as the output would pass the cap, so a small hostile input cannot
// expand into a large allocation.
#include "platform/zstd/zstd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <new>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace velkor::platform::zstd {

namespace {

using Err = std::unexpected<ZstdError>;

Err corrupt(std::string text) { return Err(ZstdError{ZstdError::Kind::Corrupt, std::move(text)}); }
// A failed codec call: a failed allocation inside the codec is memory running out, whichever call
// met it (a decoder allocates its window on a frame's first block); any other error is `otherwise`.
Err codec_error(size_t code, ZstdError::Kind otherwise) {
  const bool memory = ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation;
  return Err(ZstdError{memory ? ZstdError::Kind::Exhausted : otherwise, ZSTD_getErrorName(code)});
}
Err out_of_memory() { return Err(ZstdError{ZstdError::Kind::Exhausted, "out of memory"}); }
Err over_cap(uint64_t size, uint64_t cap) {
  return Err(ZstdError{ZstdError::Kind::OverCap, fmt::format("zstd output of {} bytes passes the cap of {} bytes", size, cap)});
}

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The content sizes of all frames added up (saturating); nullopt when a frame states none.
std::expected<std::optional<uint64_t>, ZstdError> stated_size(std::span<const uint8_t> in) {
  uint64_t total = 0;
  bool unknown = false;
  while (!in.empty()) {
    size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
    if (ZSTD_isError(frame)) return corrupt(ZSTD_getErrorName(frame));
    unsigned long long size = ZSTD_getFrameContentSize(in.data(), frame);
    if (size == ZSTD_CONTENTSIZE_ERROR) return corrupt("bad zstd frame header");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) unknown = true;
    else total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    in = in.subspan(frame);
  }
  if (unknown) return std::nullopt;
  return total;
}

// Decodes frames whose stated sizes add up to `size` into `out`. The decoder fails a frame whose
// content differs from its stated size, and the whole input when the frames hold more than the
// buffer.
std::expected<void, ZstdError> decode_stated(ZSTD_DCtx* ctx, std::span<const uint8_t> in, uint8_t* out, size_t size) {
  size_t n = ZSTD_decompressDCtx(ctx, out, size, in.data(), in.size());
  if (ZSTD_isError(n)) return codec_error(n, ZstdError::Kind::Corrupt);
  if (n != size) return corrupt("zstd frames decode to a size other than they state");
  return {};
}

// Decodes frames of which some state no size, appending to `out` through a window of its own
// (`chunk`, made on first use and kept by the caller), stopping as soon as the output would pass
// `cap`.
template <typename Buffer>
std::expected<void, ZstdError> decode_streaming(ZSTD_DCtx* ctx, std::span<const uint8_t> in, uint64_t cap,
                                                std::unique_ptr<uint8_t[]>& window, Buffer& out) {
  const size_t chunk_size = ZSTD_DStreamOutSize();
  if (!window) window = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
  const uint8_t* chunk = window.get();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  while (true) {
    ZSTD_outBuffer output{window.get(), chunk_size, 0};
    size_t left = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(left)) return codec_error(left, ZstdError::Kind::Corrupt);
    if (output.pos > cap - out.size()) return over_cap(out.size() + output.pos, cap);
    if (out.capacity() - out.size() < output.pos) {
      // Grow geometrically, never past the cap.
      reserve_trivial(out, static_cast<size_t>(std::min<uint64_t>(cap, std::max(out.size() * 2, out.size() + output.pos))));
    }
    const size_t at = out.size();
    out.resize(at + output.pos);
    if (output.pos > 0) std::memcpy(out.data() + at, chunk, output.pos);
    const bool input_done = input.pos == input.size;
    // 0: a frame ended and is flushed; the next frame, if any, starts with the remaining input.
    if (left == 0) {
      if (input_done) break;
      continue;
    }
    // More is owed but the input is used up and the last call had room: the frame is cut short.
    if (input_done && output.pos < output.size) return corrupt("truncated zstd frame");
  }
  return {};
}

// Compresses `in` into `out`, which is resized to the worst case first and then to the frame.
template <typename Buffer>
std::expected<void, ZstdError> compress_with(ZSTD_CCtx* ctx, std::span<const uint8_t> in, int level, Buffer& out) {
  out.resize(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), in.data(), in.size(), level);
  if (ZSTD_isError(n)) return codec_error(n, ZstdError::Kind::Refused);
  out.resize(n);
  return {};
}

Err no_encoder() { return Err(ZstdError{ZstdError::Kind::Exhausted, "cannot create a zstd encoder"}); }

}  // namespace

std::expected<std::vector<uint8_t>, ZstdError> compress(std::span<const uint8_t> in, int level) {
  try {
    std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
    if (!ctx) return no_encoder();
    std::vector<uint8_t> out;
    if (auto ok = compress_with(ctx.get(), in, level, out); !ok) return Err(ok.error());
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

struct Compressor::Context {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx;
};

Compressor::Compressor(int level) : level_(level) {}
Compressor::~Compressor() = default;

std::expected<ByteBuffer, ZstdError> Compressor::compress(std::span<const uint8_t> in) {
  try {
    if (!ctx_) ctx_ = std::make_unique<Context>();
    if (!ctx_->cctx) ctx_->cctx.reset(ZSTD_createCCtx());
    if (!ctx_->cctx) return no_encoder();
    ByteBuffer out;
    if (auto ok = compress_with(ctx_->cctx.get(), in, level_, out); !ok) return Err(ok.error());
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

struct Decompressor::Context {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  // Output window of the streaming path, made once per decompressor: a fresh zero-filled block
  // per call costs more than the decoding of a small page (at 128 KiB, each one is a mapping
  // of its own that is faulted in and unmapped again).
  std::unique_ptr<uint8_t[]> chunk;
};

Decompressor::Decompressor() = default;
Decompressor::~Decompressor() = default;

std::expected<std::vector<uint8_t>, ZstdError> decompress(std::span<const uint8_t> in, uint64_t cap) {
  Decompressor d;
  return d.decompress(in, cap);
}

std::expected<std::vector<uint8_t>, ZstdError> Decompressor::decompress(std::span<const uint8_t> in, uint64_t cap) {
  // The stated sizes of all frames, when every frame states one: checked before allocating.
  auto sizes = stated_size(in);
  if (!sizes) return Err(sizes.error());
  const bool known = sizes->has_value();
  const uint64_t stated = sizes->value_or(0);
  if (known && stated > cap) return over_cap(stated, cap);
  try {
    if (!ctx_) ctx_ = std::make_unique<Context>(Context{std::unique_ptr<ZSTD_DCtx, DctxFree>(ZSTD_createDCtx()), nullptr});
    if (!ctx_->dctx) return Err(ZstdError{ZstdError::Kind::Exhausted, "cannot create a zstd decoder"});
    ZSTD_DCtx* ctx = ctx_->dctx.get();
    // A call that failed midway leaves the context inside a frame: start clean.
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
    std::vector<uint8_t> out;
    if (known) {
      if (in.empty()) return corrupt("truncated zstd frame");
      // Every frame states its size and the total is within the cap: decode straight into the
      // result.
      out.resize(static_cast<size_t>(stated));
      if (auto ok = decode_stated(ctx, in, out.data(), out.size()); !ok) return Err(ok.error());
      return out;
    }
    if (auto ok = decode_streaming(ctx, in, cap, ctx_->chunk, out); !ok) return Err(ok.error());
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

std::expected<std::span<const uint8_t>, ZstdError> Decompressor::decompress_into(std::span<const uint8_t> in,
                                                                                 uint64_t cap, ByteBuffer& buffer) {
  auto sizes = stated_size(in);
  if (!sizes) return Err(sizes.error());
  const bool known = sizes->has_value();
  const uint64_t stated = sizes->value_or(0);
  if (known && stated > cap) return over_cap(stated, cap);
  if (known && in.empty()) return corrupt("truncated zstd frame");
  try {
    if (!ctx_) ctx_ = std::make_unique<Context>(Context{std::unique_ptr<ZSTD_DCtx, DctxFree>(ZSTD_createDCtx()), nullptr});
    if (!ctx_->dctx) return Err(ZstdError{ZstdError::Kind::Exhausted, "cannot create a zstd decoder"});
    ZSTD_DCtx* ctx = ctx_->dctx.get();
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
    if (!known) {
      // Frames without a stated size take the streaming path of `decompress`, into the buffer.
      buffer.clear();
      if (auto ok = decode_streaming(ctx, in, cap, ctx_->chunk, buffer); !ok) return Err(ok.error());
      return std::span<const uint8_t>(buffer);
    }
    // Grown without zero-filling: the decoder writes all `stated` bytes or fails. Nothing the
    // buffer holds is kept, so a buffer too small is let go rather than regrown.
    if (buffer.size() < stated) {
      if (buffer.capacity() < stated) ByteBuffer().swap(buffer);
      buffer.resize(static_cast<size_t>(stated));
    }
    if (auto ok = decode_stated(ctx, in, buffer.data(), static_cast<size_t>(stated)); !ok) return Err(ok.error());
    return std::span<const uint8_t>(buffer.data(), static_cast<size_t>(stated));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace velkor::platform::zstd
