// The Thrift compact protocol, written by hand for the few structures Parquet's metadata uses.
// The reader checks every length against the bytes left and caps nesting, because footers are
// read from files of any origin; skipping an unknown field walks its value with the same checks,
// so a field we do not know is never a way around them.
#include "platform/parquet/thrift_compact.h"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::platform::parquet::thrift {

namespace {
constexpr int kMaxDepth = 64;
constexpr size_t kMaxStructDepth = 64;
}  // namespace

void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::field(int16_t id, uint8_t type) {
  int16_t& last = last_.back();
  int delta = id - last;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<uint8_t>(delta << 4 | type));
  } else {
    out_.push_back(type);
    varint(zigzag(id));
  }
  last = id;
}

void Writer::list_header(uint8_t elem_type, size_t size) {
  if (size < 15) {
    out_.push_back(static_cast<uint8_t>(size << 4 | elem_type));
  } else {
    out_.push_back(static_cast<uint8_t>(0xF0 | elem_type));
    varint(size);
  }
}

void Writer::binary(std::string_view v) {
  varint(v.size());
  // A value that needs new room gets it with some to spare for the small fields after it, so
  // that a large value (a statistic can hold one whole) does not make the buffer double again
  // right after. The room still at least doubles, so appending stays linear.
  if (v.size() > out_.capacity() - out_.size()) {
    constexpr size_t kSpare = 64 * 1024;
    out_.reserve(std::max(out_.size() + v.size() + kSpare, out_.capacity() * 2));
  }
  out_.insert(out_.end(), v.begin(), v.end());
}

std::expected<uint64_t, ParquetError> Reader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= in_.size()) return std::unexpected(ParquetError::corrupt("thrift varint past the end"));
    uint8_t b = in_[pos_++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::unexpected(ParquetError::corrupt("thrift varint too long"));
}

std::expected<Reader::FieldHeader, ParquetError> Reader::next_field() {
  if (pos_ >= in_.size()) return std::unexpected(ParquetError::corrupt("thrift struct past the end"));
  if (last_.size() > kMaxStructDepth) return std::unexpected(ParquetError::corrupt("thrift nesting too deep"));
  uint8_t b = in_[pos_++];
  uint8_t type = b & 0x0F;
  if (type == kStop) return FieldHeader{kStop, 0};
  int16_t& last = last_.back();
  int delta = b >> 4;
  int16_t id;
  if (delta != 0) {
    id = static_cast<int16_t>(last + delta);
  } else {
    auto v = varint();
    if (!v) return std::unexpected(v.error());
    int64_t z = static_cast<int64_t>(*v >> 1) ^ -static_cast<int64_t>(*v & 1);
    id = static_cast<int16_t>(z);
  }
  last = id;
  return FieldHeader{type, id};
}

std::expected<void, ParquetError> Reader::end_struct() {
  last_.pop_back();
  return {};
}

std::expected<int32_t, ParquetError> Reader::i32() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  int64_t z = static_cast<int64_t>(*v >> 1) ^ -static_cast<int64_t>(*v & 1);
  if (z < INT32_MIN || z > INT32_MAX) return std::unexpected(ParquetError::corrupt("thrift i32 out of range"));
  return static_cast<int32_t>(z);
}

std::expected<int64_t, ParquetError> Reader::i64() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  return static_cast<int64_t>(*v >> 1) ^ -static_cast<int64_t>(*v & 1);
}

std::expected<int8_t, ParquetError> Reader::i8() {
  if (pos_ >= in_.size()) return std::unexpected(ParquetError::corrupt("thrift byte past the end"));
  return static_cast<int8_t>(in_[pos_++]);
}

std::expected<std::string, ParquetError> Reader::binary() {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  if (*n > in_.size() - pos_) return std::unexpected(ParquetError::corrupt("thrift binary past the end"));
  std::string s(reinterpret_cast<const char*>(in_.data()) + pos_, static_cast<size_t>(*n));
  pos_ += static_cast<size_t>(*n);
  return s;
}

std::expected<Reader::ListHeader, ParquetError> Reader::list_header() {
  if (pos_ >= in_.size()) return std::unexpected(ParquetError::corrupt("thrift list past the end"));
  uint8_t b = in_[pos_++];
  uint64_t size = b >> 4;
  if (size == 15) {
    auto v = varint();
    if (!v) return std::unexpected(v.error());
    size = *v;
  }
  // Every element takes at least one byte, so a larger count cannot be genuine.
  if (size > in_.size() - pos_) return std::unexpected(ParquetError::corrupt("thrift list longer than its bytes"));
  return ListHeader{static_cast<uint8_t>(b & 0x0F), static_cast<uint32_t>(size)};
}

std::expected<void, ParquetError> Reader::expect(const FieldHeader& f, uint8_t type) {
  bool ok = f.type == type || ((type == kTrue || type == kFalse) && (f.type == kTrue || f.type == kFalse));
  if (!ok) {
    return std::unexpected(ParquetError::corrupt(
        fmt::format("thrift field {} has type {}, expected {}", f.id, f.type, type)));
  }
  return {};
}

std::expected<void, ParquetError> Reader::skip_element(uint8_t type, int depth) {
  // Inside a list, set or map a boolean is a byte of its own.
  if (type == kTrue || type == kFalse) {
    auto v = i8();
    if (!v) return std::unexpected(v.error());
    return {};
  }
  return skip_at(type, depth);
}

std::expected<void, ParquetError> Reader::skip_at(uint8_t type, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ParquetError::corrupt("thrift nesting too deep"));
  switch (type) {
    case kTrue:
    case kFalse: return {};
    case kByte: {
      auto v = i8();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case kI16:
    case kI32:
    case kI64: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case kDouble:
      if (in_.size() - pos_ < 8) return std::unexpected(ParquetError::corrupt("thrift double past the end"));
      pos_ += 8;
      return {};
    case kBinary: {
      auto v = binary();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case kList:
    case kSet: {
      auto h = list_header();
      if (!h) return std::unexpected(h.error());
      for (uint32_t i = 0; i < h->size; ++i) {
        if (auto r = skip_element(h->elem_type, depth + 1); !r) return r;
      }
      return {};
    }
    case kMap: {
      auto n = varint();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (*n > in_.size() - pos_) return std::unexpected(ParquetError::corrupt("thrift map longer than its bytes"));
      auto kinds = i8();
      if (!kinds) return std::unexpected(kinds.error());
      uint8_t kt = static_cast<uint8_t>(*kinds) >> 4, vt = static_cast<uint8_t>(*kinds) & 0x0F;
      for (uint64_t i = 0; i < *n; ++i) {
        if (auto r = skip_element(kt, depth + 1); !r) return r;
        if (auto r = skip_element(vt, depth + 1); !r) return r;
      }
      return {};
    }
    case kStruct: {
      begin_struct();
      for (;;) {
        auto f = next_field();
        if (!f) return std::unexpected(f.error());
        if (f->type == kStop) break;
        if (auto r = skip_at(f->type, depth + 1); !r) return r;
      }
      return end_struct();
    }
    default:
      return std::unexpected(ParquetError::corrupt(fmt::format("thrift type {} unknown", type)));
  }
}

}  // namespace velkor::platform::parquet::thrift
