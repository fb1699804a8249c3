// NodeId: the 16-byte identifier of a node, holding a UUID in standard byte order.
//
// Any 16 bytes are a valid id (version and variant bits are not checked). Ids compare as 16
// unsigned big-endian bytes, which every sorted structure and binary search over ids relies on.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace velkor::core {

class NodeId {
 public:
  constexpr NodeId() = default;
  constexpr explicit NodeId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  static NodeId from_bytes(const uint8_t* bytes16) {
    NodeId id;
    std::memcpy(id.bytes_.data(), bytes16, 16);
    return id;
  }

  // The id of `halves()` (hi, lo).
  static NodeId from_halves(uint64_t hi, uint64_t lo) {
    if constexpr (std::endian::native == std::endian::little) {
      hi = std::byteswap(hi);
      lo = std::byteswap(lo);
    }
    NodeId id;
    std::memcpy(id.bytes_.data(), &hi, 8);
    std::memcpy(id.bytes_.data() + 8, &lo, 8);
    return id;
  }

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The id as two big-endian 64-bit words, high first: they order as the 16 bytes do, so a hot
  // search or intersection compares two integers instead of calling memcmp.
  std::pair<uint64_t, uint64_t> halves() const {
    uint64_t hi, lo;
    std::memcpy(&hi, bytes_.data(), 8);
    std::memcpy(&lo, bytes_.data() + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      hi = std::byteswap(hi);
      lo = std::byteswap(lo);
    }
    return {hi, lo};
  }

  // Lexicographic over unsigned bytes: the big-endian 128-bit order, taken as two integers
  // (sorts and searches by partner compare ids once per step).
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) { return a.halves() <=> b.halves(); }
  // As two words: the hot loops that find an id's rows or partners compare ids once per row.
  friend bool operator==(const NodeId& a, const NodeId& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes_.data(), 16);
    std::memcpy(y, b.bytes_.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }

  // Hyphenated lower-case UUID, 8-4-4-4-12.
  std::string to_string() const;
  // NodeId(<text form>)
  std::string debug_string() const;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace velkor::core

template <>
struct std::hash<velkor::core::NodeId> {
  size_t operator()(const velkor::core::NodeId& id) const noexcept;
};
