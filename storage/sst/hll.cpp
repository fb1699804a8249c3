// The HyperLogLog sketch. Values are hashed from the same bytes the statistics store them as, and
// floats by their bits with every NaN as one pattern, so that a value counts once however it
// arrived; sketches of different precision refuse to merge rather than give a quietly wrong
// estimate. Decoding checks the magic, version, precision and register count before anything is
// kept, as the sketch comes from a stored manifest.
#include "storage/sst/hll.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/bytes/endian.h"
#include "storage/sst/errors.h"

namespace velkor::storage {

using platform::append_le;

namespace {

// Reduces each inserted value to a byte string, hashes it, and raises at most one register. Typed
// values go through stat_hash_bytes and raw float cells through float_hash_bits, so both routes
// reach insert_bytes with the same bytes for the same value. Registers only ever grow, which makes
// insertion order and repeats irrelevant and lets merge be a plain maximum. Estimating and
// encoding read the registers without changing them.
constexpr uint8_t kMagic[4] = {'H', 'L', 'L', '+'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderLen = 8;

}  // namespace

namespace {

size_t register_count(uint8_t precision) {
  assert(precision >= HllSketch::kMinPrecision && precision <= HllSketch::kMaxPrecision);
  return size_t{1} << precision;
}

}  // namespace

HllSketch::HllSketch(uint8_t precision) : precision_(precision), registers_(register_count(precision), 0) {}

std::vector<uint8_t> stat_hash_bytes(const StatScalar& value) {
  std::vector<uint8_t> out;
  using K = StatScalar::Kind;
  switch (value.kind()) {
    case K::Bool:
      out.push_back(value.as_bool() ? 1 : 0);
      break;
    case K::Int32:
    case K::Date32:
      // Equal Int32 and Date32 numbers give the same four bytes, but an Int64 of that number gives
      // eight and so hashes as a different value.
      append_le(out, static_cast<uint32_t>(value.as_i32()));
      break;
    case K::Int64:
    case K::TimestampMicrosUtc:
      append_le(out, static_cast<uint64_t>(value.as_i64()));
      break;
    case K::Float32:
      append_le(out, float_hash_bits(value.as_f32()));
      break;
    case K::Float64:
      append_le(out, float_hash_bits(value.as_f64()));
      break;
    case K::Utf8:
    case K::LargeUtf8:
    case K::Binary: {
      std::string_view b = value.as_bytes();
      out.assign(b.begin(), b.end());
      break;
    }
  }
  return out;
}

// Only NaNs are folded together: 0.0 and -0.0 differ in their sign bit and count as two values.
uint32_t float_hash_bits(float v) { return std::isnan(v) ? uint32_t{0x7fc00000} : std::bit_cast<uint32_t>(v); }
uint64_t float_hash_bits(double v) {
  return std::isnan(v) ? uint64_t{0x7ff8000000000000} : std::bit_cast<uint64_t>(v);
}

void HllSketch::insert(const StatScalar& value) { insert_bytes(stat_hash_bytes(value)); }

void HllSketch::insert_float32(float v) {
  std::vector<uint8_t> b;
  append_le(b, float_hash_bits(v));
  insert_bytes(b);
}

void HllSketch::insert_float64(double v) {
  std::vector<uint8_t> b;
  append_le(b, float_hash_bits(v));
  insert_bytes(b);
}

void HllSketch::insert_bytes(std::span<const uint8_t> bytes) {
  uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
  size_t index = static_cast<size_t>(h >> (64 - precision_));
  // Clears the index bits, so a non-zero w has at least precision_ leading zeros and the
  // subtraction below cannot wrap.
  uint64_t w = h & (~uint64_t{0} >> precision_);
  // At precision 10, a w with bit 53 set has 10 leading zeros and rank 1, w = 1 has 63 and rank
  // 54, and w = 0 takes the top rank, 55. A rank is never 0, which leaves 0 to mean an untouched
  // register.
  unsigned rank = w == 0 ? 65u - precision_ : static_cast<unsigned>(std::countl_zero(w)) - precision_ + 1u;
  uint8_t r = static_cast<uint8_t>(std::min(rank, 255u));
  registers_[index] = std::max(registers_[index], r);
}

std::expected<void, StorageError> HllSketch::merge(const HllSketch& other) {
  // Refused before any register changes; equal precision also means equal lengths, which the
  // shared index below relies on.
  if (other.precision_ != precision_) return std::unexpected(sst_errors::hll_merge_precision(precision_, other.precision_));
  for (size_t i = 0; i < registers_.size(); ++i) registers_[i] = std::max(registers_[i], other.registers_[i]);
  return {};
}

uint64_t HllSketch::estimate() const {
  const double m = static_cast<double>(registers_.size());
  double alpha = 0.7213 / (1.0 + 1.079 / m);
  if (precision_ == 4) alpha = 0.673;
  if (precision_ == 5) alpha = 0.697;
  if (precision_ == 6) alpha = 0.709;
  double z = 0.0;
  double zeros = 0.0;
  for (uint8_t r : registers_) {
    z += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) zeros += 1.0;
  }
  double e = alpha * m * m / z;
  // Small counts are read from the share of untouched registers. With 1024 registers and one of
  // them at rank 1, the raw estimate is about 738, below 2560, so 1024 * ln(1024 / 1023) replaces
  // it and rounds to 1. An empty sketch gives ln(1) = 0.
  if (e <= 2.5 * m && zeros > 0.0) e = m * std::log(m / zeros);
  e = std::round(e);
  // Written as a negation so that NaN also lands here. Both bounds must precede the cast, because
  // converting a double outside the u64 range is undefined.
  if (!(e > 0.0)) return 0;
  if (e >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(e);
}

bool HllSketch::has_values() const {
  return std::any_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r != 0; });
}

std::vector<uint8_t> HllSketch::encode() const {
  // The zero fill also supplies the two reserved header bytes, which nothing below writes.
  std::vector<uint8_t> out(kHeaderLen + registers_.size(), 0);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  out[5] = precision_;
  std::memcpy(out.data() + kHeaderLen, registers_.data(), registers_.size());
  return out;
}

std::expected<HllSketch, StorageError> HllSketch::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return std::unexpected(sst_errors::hll_too_short(bytes.size()));
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return std::unexpected(sst_errors::hll_bad_magic());
  if (bytes[4] != kVersion) return std::unexpected(sst_errors::hll_version(bytes[4]));
  uint8_t p = bytes[5];
  if (p < kMinPrecision || p > kMaxPrecision) return std::unexpected(sst_errors::hll_precision(p));
  size_t declared = size_t{1} << p;
  // The length check above keeps this subtraction from wrapping. The match is exact: precision 4
  // needs 16 registers, so 24 bytes in all.
  if (bytes.size() - kHeaderLen != declared) {
    return std::unexpected(sst_errors::hll_register_count(declared, bytes.size() - kHeaderLen));
  }
  HllSketch sketch(p);
  std::copy(bytes.begin() + kHeaderLen, bytes.end(), sketch.registers_.begin());
  return sketch;
}

}  // namespace velkor::storage
