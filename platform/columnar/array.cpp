// Array construction and typed views. `Array::make` checks every buffer against the length and
// the type before an array exists, so the typed views can read any slot without a bounds check
// and an array decoded from hostile bytes is either well-formed or an error. The null count is
// taken from the validity bitmap, never from what a producer claims.
#include "platform/columnar/array.h"

#include <bit>

#include <fmt/format.h>

namespace velkor::platform::columnar {

namespace {

// Set bits mark valid slots, so nulls are the length less the bits set. Whole bytes go through
// popcount and the last `length % 8` bits are read one by one, which keeps padding bits out of the
// count: for length 10 and bytes 0xff 0xff it finds 8 + 2 valid, not 16, hence no nulls. The
// bitmap must already be known to hold (length + 7) / 8 bytes.
int64_t count_nulls(const Bytes& validity, int64_t length) {
  int64_t valid = 0;
  const uint8_t* bits = validity.data();
  int64_t full = length / 8;
  for (int64_t i = 0; i < full; ++i) valid += std::popcount(static_cast<unsigned>(bits[i]));
  for (int64_t i = full * 8; i < length; ++i) valid += bit_is_set(bits, i);
  return length - valid;
}

// Checks the `length + 1` offsets that bound `length` slots and returns the last one. `limit` is
// what the offsets index into: bytes for strings and binary, elements for lists. Even an array of
// length 0 needs its one offset, so an empty buffer is refused.
template <typename Offset>
std::expected<Offset, ColumnarError> check_offsets(const Bytes& offsets, int64_t length,
                                                   uint64_t limit) {
  uint64_t need = static_cast<uint64_t>(length + 1) * sizeof(Offset);
  if (offsets.size() < need) {
    return std::unexpected(ColumnarError::invalid_array(
        fmt::format("offsets buffer of {} bytes, need {}", offsets.size(), need)));
  }
  Offset prev = 0;
  for (int64_t i = 0; i <= length; ++i) {
    Offset v;
    // Copied out rather than read through a cast pointer, since a buffer may be a slice that
    // starts at an address not aligned for Offset.
    std::memcpy(&v, offsets.data() + i * sizeof(Offset), sizeof(Offset));
    // The sign is tested first, so the cast to unsigned sees no negative value. With a limit of 7,
    // offsets 0, 3, 3, 7 pass (the repeat is an empty slot), while 0, 3, 2 fails at slot 2. The
    // first offset need not be 0.
    if (v < 0 || (i > 0 && v < prev) || static_cast<uint64_t>(v) > limit) {
      return std::unexpected(
          ColumnarError::invalid_array(fmt::format("offset {} at slot {} out of order or range", v, i)));
    }
    prev = v;
  }
  return prev;
}

// Only a shortage is an error; a buffer may be longer than needed, as padded ones are.
std::expected<void, ColumnarError> check_size(const Bytes& buffer, uint64_t need, const char* what) {
  if (buffer.size() < need) {
    return std::unexpected(ColumnarError::invalid_array(
        fmt::format("{} buffer of {} bytes, need {}", what, buffer.size(), need)));
  }
  return {};
}

// Checks the buffers and children against what the type requires. The counts are checked before
// anything is indexed, so each case must call `want_buffers` and `want_child` ahead of touching
// `buffers[0]` or `children[0]`.
std::expected<void, ColumnarError> check_layout(const DataType& type, int64_t length,
                                                const std::vector<Bytes>& buffers,
                                                const std::vector<ArrayPtr>& children) {
  auto want_buffers = [&](size_t n) -> std::expected<void, ColumnarError> {
    if (buffers.size() != n) {
      return std::unexpected(ColumnarError::invalid_array(
          fmt::format("{} takes {} buffers, got {}", type.to_string(), n, buffers.size())));
    }
    return {};
  };
  auto want_child = [&]() -> std::expected<void, ColumnarError> {
    if (children.size() != 1 || children[0] == nullptr) {
      return std::unexpected(ColumnarError::invalid_array(
          fmt::format("{} takes one child array", type.to_string())));
    }
    // The child must have exactly the element type the parent declares, or a reader trusting the
    // parent's type would misread the child's buffers.
    if (!(children[0]->type() == type.child().type)) {
      return std::unexpected(ColumnarError::invalid_array(fmt::format(
          "child of type {} in {}", children[0]->type().to_string(), type.to_string())));
    }
    return {};
  };
  const uint64_t n = static_cast<uint64_t>(length);
  switch (type.id()) {
    case TypeId::Boolean:
      if (auto r = want_buffers(1); !r) return r;
      // One bit per value, rounded up to whole bytes: 10 values need 2 bytes.
      return check_size(buffers[0], (n + 7) / 8, "values");
    case TypeId::Utf8:
    case TypeId::Binary: {
      if (auto r = want_buffers(2); !r) return r;
      auto last = check_offsets<int32_t>(buffers[0], length, buffers[1].size());
      if (!last) return std::unexpected(last.error());
      return {};
    }
    case TypeId::LargeUtf8: {
      if (auto r = want_buffers(2); !r) return r;
      auto last = check_offsets<int64_t>(buffers[0], length, buffers[1].size());
      if (!last) return std::unexpected(last.error());
      return {};
    }
    case TypeId::List: {
      if (auto r = want_buffers(1); !r) return r;
      if (auto r = want_child(); !r) return r;
      // The offsets count child elements here, so the limit is the child's length and not a size
      // in bytes.
      auto last = check_offsets<int32_t>(buffers[0], length,
                                         static_cast<uint64_t>(children[0]->length()));
      if (!last) return std::unexpected(last.error());
      return {};
    }
    case TypeId::FixedSizeList: {
      if (auto r = want_buffers(0); !r) return r;
      if (auto r = want_child(); !r) return r;
      const uint64_t size = static_cast<uint64_t>(type.list_size());
      const uint64_t child_len = static_cast<uint64_t>(children[0]->length());
      // Divides instead of multiplying `n * size`, which could overflow. With lists of 3 over a
      // child of 10, 10 / 3 allows 3 lists and a fourth is refused. Size 0 skips the division and
      // needs no child elements.
      if (type.list_size() < 0 || (size > 0 && n > child_len / size)) {
        return std::unexpected(ColumnarError::invalid_array("fixed-size list child too short"));
      }
      return {};
    }
    // The remaining types hold one buffer of fixed-width values. The width must be positive before
    // it is used as a divisor; a 10-byte buffer of 4-byte values then holds at most 2.
    default: {
      if (auto r = want_buffers(1); !r) return r;
      if (type.fixed_width() <= 0) {
        return std::unexpected(ColumnarError::invalid_array("non-positive value width"));
      }
      const uint64_t width = static_cast<uint64_t>(type.fixed_width());
      if (n > buffers[0].size() / width) {
        return std::unexpected(ColumnarError::invalid_array(
            fmt::format("values buffer of {} bytes for {} values of {} bytes", buffers[0].size(), n, width)));
      }
      return {};
    }
  }
}

}  // namespace

// Runs all checks before the array is allocated, so a failure leaves nothing half built. The
// length comes first because the size arithmetic in the later checks relies on its range.
std::expected<ArrayPtr, ColumnarError> Array::make(DataType type, int64_t length, Bytes validity,
                                                   std::vector<Bytes> buffers,
                                                   std::vector<ArrayPtr> children) {
  // The cap of 2^40 keeps `length + 1` and its product with an 8-byte offset far from overflow.
  if (length < 0 || length > (int64_t{1} << 40)) {
    return std::unexpected(ColumnarError::invalid_array(fmt::format("length {}", length)));
  }
  if (auto r = check_layout(type, length, buffers, children); !r) return std::unexpected(r.error());
  int64_t nulls = 0;
  // An empty bitmap means that no slot is null.
  if (!validity.empty()) {
    if (auto r = check_size(validity, (static_cast<uint64_t>(length) + 7) / 8, "validity"); !r) {
      return std::unexpected(r.error());
    }
    nulls = count_nulls(validity, length);
  }
  auto array = std::shared_ptr<Array>(new Array());
  array->type_ = std::move(type);
  array->length_ = length;
  array->null_count_ = nulls;
  // A bitmap without nulls is dropped, so a stored bitmap implies at least one null, and its
  // buffer is not kept alive for nothing.
  array->validity_ = nulls > 0 ? std::move(validity) : Bytes();
  array->buffers_ = std::move(buffers);
  array->children_ = std::move(children);
  return array;
}

namespace {

// Compares the type id alone; parameters such as a list size or a binary width are not part of the
// match.
std::expected<void, ColumnarError> expect_type(const ArrayPtr& array, TypeId id, const char* name) {
  if (array == nullptr) return std::unexpected(ColumnarError::type_mismatch(name, "no array"));
  if (array->type().id() != id) {
    return std::unexpected(ColumnarError::type_mismatch(name, array->type().to_string()));
  }
  return {};
}

// Names the expected type in mismatch errors. A TypeId without a case here falls through to "?".
const char* type_label(TypeId id) {
  switch (id) {
    case TypeId::FixedSizeBinary: return "fixed_size_binary";
    case TypeId::Boolean: return "bool";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Utf8: return "string";
    case TypeId::LargeUtf8: return "large_string";
    case TypeId::Binary: return "binary";
    case TypeId::Date32: return "date32";
    case TypeId::Timestamp: return "timestamp";
    case TypeId::List: return "list";
    case TypeId::FixedSizeList: return "fixed_size_list";
  }
  return "?";
}

}  // namespace

// The view is constructed only once the id matches. Buffers are not checked again, because
// `Array::make` did that for this type.
template <typename T, TypeId Id>
std::expected<NumericArray<T, Id>, ColumnarError> NumericArray<T, Id>::from(const ArrayPtr& array) {
  if (auto r = expect_type(array, Id, type_label(Id)); !r) return std::unexpected(r.error());
  return NumericArray(array);
}

// `from` is defined in this file, so other files can link only against the pairs instantiated
// here; a new element type needs its own line.
template class NumericArray<uint32_t, TypeId::UInt32>;
template class NumericArray<uint64_t, TypeId::UInt64>;
template class NumericArray<int32_t, TypeId::Int32>;
template class NumericArray<int64_t, TypeId::Int64>;
template class NumericArray<float, TypeId::Float32>;
template class NumericArray<double, TypeId::Float64>;
// Dates and timestamps share the storage of plain integers but keep their own id, so an Int32 view
// of a Date32 array is a type mismatch.
template class NumericArray<int32_t, TypeId::Date32>;
template class NumericArray<int64_t, TypeId::Timestamp>;

template <typename Offset, TypeId Id>
std::expected<VarBinaryArray<Offset, Id>, ColumnarError> VarBinaryArray<Offset, Id>::from(
    const ArrayPtr& array) {
  if (auto r = expect_type(array, Id, type_label(Id)); !r) return std::unexpected(r.error());
  return VarBinaryArray(array);
}

// The offset type must agree with the width `check_layout` verified for the id: 32 bits for Utf8
// and Binary, 64 for LargeUtf8. Another pairing would read offsets that were not checked.
template class VarBinaryArray<int32_t, TypeId::Utf8>;
template class VarBinaryArray<int64_t, TypeId::LargeUtf8>;
template class VarBinaryArray<int32_t, TypeId::Binary>;

std::expected<BooleanArray, ColumnarError> BooleanArray::from(const ArrayPtr& array) {
  if (auto r = expect_type(array, TypeId::Boolean, "bool"); !r) return std::unexpected(r.error());
  return BooleanArray(array);
}

std::expected<FixedSizeBinaryArray, ColumnarError> FixedSizeBinaryArray::from(const ArrayPtr& array) {
  if (auto r = expect_type(array, TypeId::FixedSizeBinary, "fixed_size_binary"); !r) {
    return std::unexpected(r.error());
  }
  return FixedSizeBinaryArray(array);
}

std::expected<ListArray, ColumnarError> ListArray::from(const ArrayPtr& array) {
  if (auto r = expect_type(array, TypeId::List, "list"); !r) return std::unexpected(r.error());
  return ListArray(array);
}

// The child may be longer than the lists need, since `Array::make` only sets a minimum; its length
// does not give the number of lists.
std::expected<FixedSizeListArray, ColumnarError> FixedSizeListArray::from(const ArrayPtr& array) {
  if (auto r = expect_type(array, TypeId::FixedSizeList, "fixed_size_list"); !r) {
    return std::unexpected(r.error());
  }
  return FixedSizeListArray(array);
}

}  // namespace velkor::platform::columnar
