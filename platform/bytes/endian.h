// The little-endian codec of every stored integer: the engine's own formats (WAL segments, log
// entries, the memtable snapshot, edge tables, bloom and HLL side-cars) write fixed-width
// integers little-endian, and read them back only through these helpers.
//
// The helpers copy the host's representation, so the host must be little-endian; that is
// asserted here, once, for the whole engine.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velkor::platform {

static_assert(std::endian::native == std::endian::little, "stored formats assume a little-endian host");

// The unsigned integer of T's width at `p`.
template <std::unsigned_integral T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t load_u16(const uint8_t* p) { return load_le<uint16_t>(p); }
inline uint32_t load_u32(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return load_le<uint64_t>(p); }

// The integer in the `n` (at most 8) bytes at `p`, zero-extended.
inline uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// Writes `v` at `p`, sizeof(T) bytes.
template <std::unsigned_integral T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Appends `v` to `out`, sizeof(T) bytes.
template <std::unsigned_integral T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Appends the low `n` (at most 8) bytes of `v` to `out`.
inline void append_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, &v, n);
}

}  // namespace velkor::platform
