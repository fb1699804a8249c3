// The compact binary serialiser of the engine's own record formats (log entries, the memtable
// checkpoint): fixed-width little-endian integers, enums as a u32 variant index followed by the
// variant's fields, byte strings and texts as a u64 length followed by the bytes, lists as a u64
// element count followed by the elements. No padding, no alignment, no trailer.
//
// The writer fills a buffer whose size the caller computed beforehand, either its own or a region
// of a larger buffer that it borrows; the reader works over a borrowed span and reports the first
// fault as text (the caller wraps it in its own error).
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "platform/bytes/endian.h"

namespace velkor::storage::compact {

class Writer {
 public:
  explicit Writer(size_t capacity) { buf_.reserve(capacity); }
  // Fills `region` from its start instead of a buffer of its own: a payload written straight into
  // the buffer that frames it. The caller sized the region exactly and never calls finish().
  explicit Writer(std::span<uint8_t> region)
      : at_(region.data()), end_(region.data() + region.size()), borrowed_(true) {}

  void u32(uint32_t v) { fixed(v); }
  void u64(uint64_t v) { fixed(v); }
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    raw(b.data(), b.size());
  }
  void text(std::string_view s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  void node_id(const core::NodeId& id) { bytes(id.bytes()); }
  // The id's 16 bytes with no length prefix (the index side-cars' form).
  void raw_node_id(const core::NodeId& id) { raw(id.bytes().data(), 16); }

  size_t size() const { return buf_.size(); }
  // Bytes of the borrowed region not yet written.
  size_t region_left() const { return static_cast<size_t>(end_ - at_); }
  std::vector<uint8_t> finish() && { return std::move(buf_); }

 private:
  template <typename T>
  void fixed(T v) {
    if (!borrowed_) {
      platform::append_le(buf_, v);
      return;
    }
    assert(region_left() >= sizeof v);
    platform::store_le(at_, v);
    at_ += sizeof v;
  }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (!borrowed_) {
      buf_.insert(buf_.end(), b, b + n);
      return;
    }
    assert(region_left() >= n);
    if (n != 0) std::memcpy(at_, b, n);
    at_ += n;
  }
  std::vector<uint8_t> buf_;
  // The borrowed region's next byte and end (unused for a buffer of the writer's own).
  uint8_t* at_ = nullptr;
  uint8_t* end_ = nullptr;
  bool borrowed_ = false;
};

// Encoded sizes, for sizing a Writer exactly.
inline constexpr size_t kU32 = 4;
inline constexpr size_t kU64 = 8;
inline constexpr size_t kNodeId = 8 + 16;
inline constexpr size_t bytes_size(size_t n) { return 8 + n; }

class Reader {
 public:
  template <typename T>
  using Result = std::expected<T, std::string>;

  explicit Reader(std::span<const uint8_t> input) : in_(input) {}

  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  // The offset and length of a length-prefixed byte string inside the input.
  Result<std::span<const uint8_t>> bytes();
  Result<std::string> text();
  Result<core::NodeId> node_id();
  // 16 bytes with no length prefix.
  Result<core::NodeId> raw_node_id();
  // Bytes not yet read.
  size_t remaining() const { return in_.size() - pos_; }

  size_t position() const { return pos_; }

 private:
  template <typename T>
  Result<T> fixed() {
    if (in_.size() - pos_ < sizeof(T)) return std::unexpected(eof(sizeof(T)));
    T v = platform::load_le<T>(in_.data() + pos_);
    pos_ += sizeof v;
    return v;
  }
  std::string eof(uint64_t wanted) const;

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace velkor::storage::compact
