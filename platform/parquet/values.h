// Leaf values of one column chunk in their Parquet physical form, shared by the encoder and
// the decoder: fixed-width values back to back (booleans one byte each), byte arrays as
// offsets into one data buffer. The buffers grow without zero-filling: the decoder sizes them
// and then writes every byte it sized.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/parquet/format.h"

namespace velkor::platform::parquet {

struct Values {
  PhysicalType type = PhysicalType::Boolean;
  size_t width = 1;                 // bytes per fixed-width value
  ByteBuffer fixed;                                       // fixed-width values
  ByteBuffer data;                                        // byte array contents
  std::vector<int64_t, UninitAllocator<int64_t>> offsets{0};  // byte arrays: count + 1 offsets into data
  size_t count = 0;
  // Byte arrays may instead lie in a buffer that the caller keeps alive while these values are
  // read (`borrow`): the encoder reads a column's values where its array holds them back to
  // back, so that a large value is not copied. Borrowed values take no `push`.
  const uint8_t* borrowed = nullptr;
  // The buffer borrowed values lie in when they keep it alive themselves (the decoder leaves a
  // large value in its decompressed page): `borrowed` is its start. Empty when the caller keeps
  // the buffer alive.
  Bytes borrowed_owner;

  static size_t width_of(PhysicalType t, int32_t type_length) {
    switch (t) {
      case PhysicalType::Boolean: return 1;
      case PhysicalType::Int32:
      case PhysicalType::Float: return 4;
      case PhysicalType::Int64:
      case PhysicalType::Double: return 8;
      case PhysicalType::Int96: return 12;
      case PhysicalType::FixedLenByteArray: return static_cast<size_t>(type_length);
      default: return 0;
    }
  }
  Values(PhysicalType t, int32_t type_length) : type(t), width(width_of(t, type_length)) {}

  bool is_byte_array() const { return type == PhysicalType::ByteArray; }
  std::string_view at(size_t i) const {
    if (is_byte_array()) {
      const uint8_t* base = borrowed != nullptr ? borrowed : data.data();
      return {reinterpret_cast<const char*>(base) + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
    }
    return {reinterpret_cast<const char*>(fixed.data()) + i * width, width};
  }
  void push(std::string_view v) {
    ByteBuffer& dst = is_byte_array() ? data : fixed;
    const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());  // one block move, not one per character
    // Regrown here, geometrically, and copied as one block: the vector's own growth and range
    // insert would move bytes one by one.
    if (dst.capacity() - dst.size() < v.size()) reserve_trivial(dst, std::max(dst.size() + v.size(), 2 * dst.capacity()));
    const size_t at = dst.size();
    dst.resize(at + v.size());
    if (!v.empty()) std::memcpy(dst.data() + at, bytes, v.size());
    if (is_byte_array()) {
      if (offsets.size() == offsets.capacity()) reserve_trivial(offsets, 2 * offsets.capacity() + 1);
      offsets.push_back(static_cast<int64_t>(dst.size()));
    }
    ++count;
  }
  // Byte arrays only, before any value: the values are read from `base` onwards.
  void borrow(const uint8_t* base) { borrowed = base; }
  // Byte arrays only, before any value: the values are read from `owner`, which they keep.
  void borrow(Bytes owner) {
    borrowed = owner.data();
    borrowed_owner = std::move(owner);
  }
  // Appends the borrowed value that ends `end` bytes past the base.
  void push_borrowed(int64_t end) {
    offsets.push_back(end);
    ++count;
  }
  void reserve(size_t values, size_t data_bytes) {
    if (is_byte_array()) {
      offsets.reserve(values + 1);
      data.reserve(data_bytes);
    } else {
      fixed.reserve(values * width);
    }
  }
  // Bytes of the PLAIN encoding of values [begin, end).
  size_t plain_size(size_t begin, size_t end) const {
    if (is_byte_array()) return static_cast<size_t>(offsets[end] - offsets[begin]) + 4 * (end - begin);
    if (type == PhysicalType::Boolean) return (end - begin + 7) / 8;
    return (end - begin) * width;
  }
};

}  // namespace velkor::platform::parquet
