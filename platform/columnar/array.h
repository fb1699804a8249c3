// Arrow arrays: immutable, shared column data in the Arrow columnar layout.
//
// An `Array` holds its validity bitmap separately (empty when no value is null; bit i set, least
// significant bit first, when value i is valid) and the type's data buffers:
//   fixed-width types and Boolean   [values]            (Boolean values are a bitmap)
//   Utf8, Binary (i32), LargeUtf8 (i64)  [offsets, data] (length + 1 offsets)
//   List                            [offsets] (i32)     + child array
//   FixedSizeList                   []                  + child array (length * list_size slots)
// Arrays never carry an offset: slot 0 is the first value of every buffer. `Array::make`
// checks every buffer against the length and type, so a typed view may read any slot below
// length without further checks. Buffers may be unaligned; views read values with memcpy.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/columnar/data_type.h"
#include "platform/columnar/errors.h"

namespace velkor::platform::columnar {

class Array;
using ArrayPtr = std::shared_ptr<const Array>;

inline bool bit_is_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

class Array {
 public:
  // Checks the buffers against type and length (offsets in bounds and non-decreasing, child
  // lengths, child type) and counts the nulls.
  static std::expected<ArrayPtr, ColumnarError> make(DataType type, int64_t length, Bytes validity,
                                                     std::vector<Bytes> buffers,
                                                     std::vector<ArrayPtr> children = {});

  const DataType& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  bool is_null(int64_t i) const { return null_count_ > 0 && !bit_is_set(validity_.data(), i); }
  bool is_valid(int64_t i) const { return !is_null(i); }
  // Empty when no value is null.
  const Bytes& validity() const { return validity_; }
  const std::vector<Bytes>& buffers() const { return buffers_; }
  const Bytes& buffer(size_t i) const { return buffers_[i]; }
  const std::vector<ArrayPtr>& children() const { return children_; }

 private:
  Array() = default;
  DataType type_ = DataType::boolean();
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  Bytes validity_;
  std::vector<Bytes> buffers_;
  std::vector<ArrayPtr> children_;
};

// Typed read access. `from` fails with a type mismatch when the array is of another type.
template <typename T, TypeId Id>
class NumericArray {
 public:
  static std::expected<NumericArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  T value(int64_t i) const {
    T v;
    std::memcpy(&v, array_->buffer(0).data() + i * sizeof(T), sizeof(T));
    return v;
  }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit NumericArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

using UInt32Array = NumericArray<uint32_t, TypeId::UInt32>;
using UInt64Array = NumericArray<uint64_t, TypeId::UInt64>;
using Int32Array = NumericArray<int32_t, TypeId::Int32>;
using Int64Array = NumericArray<int64_t, TypeId::Int64>;
using Float32Array = NumericArray<float, TypeId::Float32>;
using Float64Array = NumericArray<double, TypeId::Float64>;
using Date32Array = NumericArray<int32_t, TypeId::Date32>;
using TimestampArray = NumericArray<int64_t, TypeId::Timestamp>;

class BooleanArray {
 public:
  static std::expected<BooleanArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  bool value(int64_t i) const { return bit_is_set(array_->buffer(0).data(), i); }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit BooleanArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

template <typename Offset, TypeId Id>
class VarBinaryArray {
 public:
  static std::expected<VarBinaryArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  Offset value_offset(int64_t i) const {
    Offset v;
    std::memcpy(&v, array_->buffer(0).data() + i * sizeof(Offset), sizeof(Offset));
    return v;
  }
  std::string_view value(int64_t i) const {
    Offset begin = value_offset(i);
    Offset end = value_offset(i + 1);
    return {reinterpret_cast<const char*>(array_->buffer(1).data()) + begin,
            static_cast<size_t>(end - begin)};
  }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit VarBinaryArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

using StringArray = VarBinaryArray<int32_t, TypeId::Utf8>;
using LargeStringArray = VarBinaryArray<int64_t, TypeId::LargeUtf8>;
using BinaryArray = VarBinaryArray<int32_t, TypeId::Binary>;

class FixedSizeBinaryArray {
 public:
  static std::expected<FixedSizeBinaryArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  int32_t byte_width() const { return array_->type().byte_width(); }
  std::span<const uint8_t> value(int64_t i) const {
    size_t w = static_cast<size_t>(byte_width());
    return {array_->buffer(0).data() + i * w, w};
  }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit FixedSizeBinaryArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

class ListArray {
 public:
  static std::expected<ListArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  int32_t value_offset(int64_t i) const {
    int32_t v;
    std::memcpy(&v, array_->buffer(0).data() + i * 4, 4);
    return v;
  }
  int32_t value_length(int64_t i) const { return value_offset(i + 1) - value_offset(i); }
  const ArrayPtr& values() const { return array_->children()[0]; }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit ListArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

class FixedSizeListArray {
 public:
  static std::expected<FixedSizeListArray, ColumnarError> from(const ArrayPtr& array);
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->is_null(i); }
  int32_t list_size() const { return array_->type().list_size(); }
  int64_t value_offset(int64_t i) const { return i * list_size(); }
  const ArrayPtr& values() const { return array_->children()[0]; }
  const ArrayPtr& array() const { return array_; }

 private:
  explicit FixedSizeListArray(ArrayPtr a) : array_(std::move(a)) {}
  ArrayPtr array_;
};

}  // namespace velkor::platform::columnar
