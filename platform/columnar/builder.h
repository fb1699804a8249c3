// Builders that assemble arrays value by value. Each `finish` hands back a checked array and
// leaves the builder empty; sizes are reserved up front when the row count is known.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"

namespace velkor::platform::columnar {

// Validity bits of a builder; finishes to an empty buffer when no slot is null.
class ValidityBuilder {
 public:
  void reserve(int64_t n) { bits_.reserve(static_cast<size_t>((n + 7) / 8)); }
  void append(bool valid) {
    if ((length_ & 7) == 0) bits_.push_back(0);
    if (valid) bits_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
    else ++null_count_;
    ++length_;
  }
  int64_t length() const { return length_; }
  Bytes finish();

 private:
  std::vector<uint8_t> bits_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

class BooleanBuilder {
 public:
  void reserve(int64_t n) { bits_.reserve(static_cast<size_t>((n + 7) / 8)); validity_.reserve(n); }
  void append(bool v) { validity_.append(true); push(v); }
  void append_null() { validity_.append(false); push(false); }
  std::expected<ArrayPtr, ColumnarError> finish();

 private:
  void push(bool v) {
    if ((length_ & 7) == 0) bits_.push_back(0);
    if (v) bits_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
    ++length_;
  }
  std::vector<uint8_t> bits_;
  int64_t length_ = 0;
  ValidityBuilder validity_;
};

// Fixed-width numeric values; `type` must be a fixed-width type of the size of T
// (a timestamp builder is given its unit and zone there).
template <typename T>
class NumericBuilder {
 public:
  explicit NumericBuilder(DataType type) : type_(std::move(type)) {}
  void reserve(int64_t n) { values_.reserve(static_cast<size_t>(n)); validity_.reserve(n); }
  void append(T v) { validity_.append(true); values_.push_back(v); }
  void append_null() { validity_.append(false); values_.push_back(T{}); }
  std::expected<ArrayPtr, ColumnarError> finish();

 private:
  DataType type_;
  std::vector<T> values_;
  ValidityBuilder validity_;
};

// Utf8 and Binary (Offset = int32_t) or LargeUtf8 (Offset = int64_t).
template <typename Offset>
class VarBinaryBuilder {
 public:
  explicit VarBinaryBuilder(DataType type) : type_(std::move(type)) { offsets_.push_back(0); }
  void reserve(int64_t n, int64_t data_bytes) {
    offsets_.reserve(static_cast<size_t>(n + 1));
    data_.reserve(static_cast<size_t>(data_bytes));
    validity_.reserve(n);
  }
  // Fails when the data would outgrow the offset type.
  std::expected<void, ColumnarError> append(std::string_view v);
  std::expected<void, ColumnarError> append(std::span<const uint8_t> v) {
    return append(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void append_null() { validity_.append(false); offsets_.push_back(offsets_.back()); }
  std::expected<ArrayPtr, ColumnarError> finish();

 private:
  DataType type_;
  std::vector<Offset> offsets_;
  std::vector<uint8_t> data_;
  ValidityBuilder validity_;
};

using StringBuilder = VarBinaryBuilder<int32_t>;
using LargeStringBuilder = VarBinaryBuilder<int64_t>;

class FixedSizeBinaryBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t byte_width) : width_(byte_width) {}
  void reserve(int64_t n) { data_.reserve(static_cast<size_t>(n * width_)); validity_.reserve(n); }
  // Fails when the value is not exactly byte_width bytes long.
  std::expected<void, ColumnarError> append(std::span<const uint8_t> v);
  void append_null() { validity_.append(false); data_.resize(data_.size() + width_, 0); }
  std::expected<ArrayPtr, ColumnarError> finish();

 private:
  int32_t width_;
  std::vector<uint8_t> data_;
  ValidityBuilder validity_;
};

// List offsets and validity; the child values are built separately and handed to `finish`.
class ListBuilder {
 public:
  explicit ListBuilder(DataType list_type) : type_(std::move(list_type)) { offsets_.push_back(0); }
  void reserve(int64_t n) { offsets_.reserve(static_cast<size_t>(n + 1)); validity_.reserve(n); }
  // A list of the next `count` child values.
  std::expected<void, ColumnarError> append(int64_t count);
  void append_null() { validity_.append(false); offsets_.push_back(offsets_.back()); }
  std::expected<ArrayPtr, ColumnarError> finish(ArrayPtr values);

 private:
  DataType type_;
  std::vector<int32_t> offsets_;
  ValidityBuilder validity_;
};

// Validity of a fixed-size list; every slot, null or not, owns list_size child values.
class FixedSizeListBuilder {
 public:
  explicit FixedSizeListBuilder(DataType list_type) : type_(std::move(list_type)) {}
  void reserve(int64_t n) { validity_.reserve(n); }
  void append() { validity_.append(true); }
  void append_null() { validity_.append(false); }
  std::expected<ArrayPtr, ColumnarError> finish(ArrayPtr values);

 private:
  DataType type_;
  ValidityBuilder validity_;
};

}  // namespace velkor::platform::columnar
