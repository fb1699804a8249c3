// HllSketch: a HyperLogLog register array, the distinct-value sketch of table statistics.
//
// Encoded form (little-endian), stored as the `ndv_estimate` byte string of the statistics:
//
//   offset  size  field
//   0       4     magic "HLL+" (0x48 0x4C 0x4C 0x2B)
//   4       1     version, 1
//   5       1     precision p, 4..18
//   6       2     reserved, written 0, not checked when decoding
//   8       2^p   registers, register 0 first
//
// A value is inserted by hashing its statistics bytes with XXH3-64 (seed 0): the top p bits pick
// the register, and the register keeps the largest rank (leading zeros of the remaining bits
// plus one) seen. Sketches of equal precision merge register by register.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage/errors.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {

class HllSketch {
 public:
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;
  // The precision both table writers use (1024 registers).
  static constexpr uint8_t kWriterPrecision = 10;

  // A sketch with all 2^precision registers zero; precision must lie in [4, 18].
  explicit HllSketch(uint8_t precision = kWriterPrecision);

  // Inserts one value by its statistics bytes (see `stat_hash_bytes`).
  void insert(const StatScalar& value);
  // Float cells as the Float32 / Float64 kinds hash them. A statistics value holds no NaN, but
  // a column cell may: every NaN hashes as the canonical quiet NaN.
  void insert_float32(float v);
  void insert_float64(double v);
  // Inserts one value given the bytes that represent it.
  void insert_bytes(std::span<const uint8_t> bytes);

  // Folds `other` into this sketch (register-wise maximum).
  std::expected<void, StorageError> merge(const HllSketch& other);

  // The distinct-count estimate: with m registers, alpha 0.673 (m = 16), 0.697 (32), 0.709 (64),
  // else 0.7213 / (1 + 1.079 / m); E = alpha * m * m / sum of 2^-register, or m * ln(m / zero
  // registers) when E <= 2.5 m and some register is 0; rounded to the nearest integer, negative
  // or NaN as 0, saturating at the largest u64.
  uint64_t estimate() const;

  // True when some register is non-zero, i.e. something was inserted; only such a sketch is
  // published.
  bool has_values() const;

  std::vector<uint8_t> encode() const;
  static std::expected<HllSketch, StorageError> decode(std::span<const uint8_t> bytes);

  uint8_t precision() const { return precision_; }
  const std::vector<uint8_t>& registers() const { return registers_; }

 private:
  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

// The bytes by which a statistics value is hashed: Bool one byte; Int32/Date32 4 and
// Int64/TimestampMicrosUtc 8 little-endian bytes; floats their little-endian bit pattern with
// every NaN replaced by the canonical quiet NaN; texts their UTF-8 bytes; Binary itself.
std::vector<uint8_t> stat_hash_bytes(const StatScalar& value);
// The bit pattern a float is hashed by: its own, or the canonical quiet NaN for any NaN.
uint32_t float_hash_bits(float v);
uint64_t float_hash_bits(double v);

}  // namespace velkor::storage
