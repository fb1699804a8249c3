// The RLE / bit-packing hybrid. The decoder produces exactly the number of values asked for and
// fails on a run that ends early, a header past the input or a value wider than the bit width,
// since its output indexes dictionaries and places values; the encoder prefers RLE for runs of
// eight or more, where it is always the smaller form.
#include "platform/parquet/rle.h"

#include <bit>

namespace velkor::platform::parquet::rle {

// Converts small unsigned integers to hybrid runs and back. The encoder measures the run at its
// current position, then hands either that run to put_rle or a stretch of groups to put_packed,
// each of which writes its varint header first. Decoding is one template behind two overloads that
// differ in output element type: it reads a header, branches on its low bit and appends until the
// count is met. The bit width is not stored in the bytes, so both sides must be given the same
// one.
int bit_width(uint64_t max_value) { return max_value == 0 ? 0 : 64 - std::countl_zero(max_value); }

namespace {

// Low seven bits go first, and the top bit marks that another byte follows: 200 becomes 0xC8 0x01.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_rle(std::vector<uint8_t>& out, uint32_t value, size_t count, int bw) {
  put_varint(out, static_cast<uint64_t>(count) << 1);
  // At bw 0 no value bytes are written, and the run is its header alone.
  for (int i = 0; i < (bw + 7) / 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_packed(std::vector<uint8_t>& out, std::span<const uint32_t> values, int bw) {
  size_t groups = (values.size() + 7) / 8;
  put_varint(out, (static_cast<uint64_t>(groups) << 1) | 1);
  size_t start = out.size();
  // The zero fill is needed because the loop below only sets bits, and unused slots of a partial
  // group stay zero. Values 1, 2, 3 at bw 2 give header 3 and bytes 0x39 0x00.
  out.resize(start + groups * static_cast<size_t>(bw), 0);
  uint64_t bit = 0;
  for (uint32_t v : values) {
    for (int b = 0; b < bw; ++b, ++bit) {
      if ((v >> b) & 1) out[start + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
}

size_t run_at(std::span<const uint32_t> v, size_t i) {
  size_t j = i + 1;
  while (j < v.size() && v[j] == v[i]) ++j;
  return j - i;
}

}  // namespace

void encode(std::span<const uint32_t> values, int bw, std::vector<uint8_t>& out) {
  size_t i = 0;
  const size_t n = values.size();
  while (i < n) {
    size_t run = run_at(values, i);
    if (run >= 8 || bw == 0) {
      put_rle(out, values[i], run, bw);
      i += run;
      continue;
    }
    // Bit-pack whole groups of 8 until a long run starts at a group boundary.
    size_t start = i;
    size_t groups = 0;
    // Stopping at 63 groups keeps the header at 127 or less, one varint byte. As i moves by 8
    // except at the end of the input, only the final run can be padded.
    while (i < n && groups < 63) {
      // The first group is packed untested, because the run at start is already known to be
      // shorter than 8; this guarantees progress.
      if (i > start && run_at(values, i) >= 8) break;
      i = std::min(n, i + 8);
      ++groups;
    }
    put_packed(out, values.subspan(start, i - start), bw);
  }
}

namespace {

template <typename T>
std::expected<void, ParquetError> decode_into(std::span<const uint8_t> in, int bw, size_t count, std::vector<T>& out) {
  if (bw < 0 || bw > 32) return std::unexpected(ParquetError::corrupt("RLE bit width above 32"));
  if (bw > static_cast<int>(8 * sizeof(T))) return std::unexpected(ParquetError::corrupt("RLE levels wider than 8 bits"));
  size_t pos = 0;
  size_t done = 0;
  const uint64_t max_value = bw == 32 ? 0xFFFFFFFFull : (1ull << bw) - 1;
  while (done < count) {
    uint64_t h = 0;
    for (int shift = 0;; shift += 7) {
      // A shift of 63 is the tenth byte, the last a 64-bit varint can use.
      if (pos >= in.size() || shift > 63) return std::unexpected(ParquetError::corrupt("RLE run header past the end"));
      uint8_t b = in[pos++];
      h |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    if ((h & 1) == 0) {
      uint64_t n = h >> 1;
      size_t bytes = static_cast<size_t>((bw + 7) / 8);
      if (in.size() - pos < bytes) return std::unexpected(ParquetError::corrupt("RLE value past the end"));
      uint64_t v = 0;
      for (size_t k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(in[pos + k]) << (8 * k);
      pos += bytes;
      if (v > max_value) return std::unexpected(ParquetError::corrupt("RLE value wider than its bit width"));
      if (n == 0) return std::unexpected(ParquetError::corrupt("empty RLE run"));
      // The final run may hold more than is wanted, so a huge count in the header appends no more
      // than count - done.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, count - done));
      out.insert(out.end(), take, static_cast<T>(v));
      done += take;
    } else {
      uint64_t groups = h >> 1;
      if (groups == 0) return std::unexpected(ParquetError::corrupt("empty bit-packed run"));
      uint64_t bytes = groups * static_cast<uint64_t>(bw);
      // The group count is tested as well because groups * bw can wrap for a huge header; once
      // groups is within the input size the product is exact.
      if (groups > in.size() || bytes > in.size() - pos) {
        return std::unexpected(ParquetError::corrupt("bit-packed run past the end"));
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(groups * 8, count - done));
      const uint8_t* p = in.data() + pos;
      uint64_t bit = 0;
      for (size_t k = 0; k < take; ++k) {
        uint32_t v = 0;
        for (int b = 0; b < bw; ++b, ++bit) v |= static_cast<uint32_t>((p[bit >> 3] >> (bit & 7)) & 1) << b;
        out.push_back(static_cast<T>(v));
      }
      pos += static_cast<size_t>(bytes);
      done += take;
    }
  }
  return {};
}

}  // namespace

std::expected<void, ParquetError> decode(std::span<const uint8_t> in, int bit_width, size_t count,
                                         std::vector<uint32_t>& out) {
  return decode_into(in, bit_width, count, out);
}

std::expected<void, ParquetError> decode(std::span<const uint8_t> in, int bit_width, size_t count,
                                         std::vector<uint8_t>& out) {
  return decode_into(in, bit_width, count, out);
}

}  // namespace velkor::platform::parquet::rle
