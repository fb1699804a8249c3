// Builders. They grow flat buffers and hand them to `Array::make` on finish, so a built array is
// checked exactly like a decoded one; a variable-width builder refuses a value that would
// overflow its offset type rather than wrapping it, since a wrapped offset would silently point
// into other values' bytes.
#include "platform/columnar/builder.h"

#include <limits>

#include <fmt/format.h>

namespace velkor::platform::columnar {

// A single null is enough to keep the bitmap; with none, the collected bits are dropped and an
// empty buffer stands for all valid. `Array::is_null` tests the null count first, so it never
// reads that empty buffer.
Bytes ValidityBuilder::finish() {
  Bytes out = null_count_ > 0 ? Bytes(std::move(bits_)) : Bytes();
  bits_ = {};
  // Must return to 0 together with the bits: `append` opens a new byte only when the length is a
  // multiple of 8, so a stale length of 3 would make it write into an empty vector.
  length_ = 0;
  null_count_ = 0;
  return out;
}

std::expected<ArrayPtr, ColumnarError> BooleanBuilder::finish() {
  int64_t n = length_;
  Bytes bits(std::move(bits_));
  bits_ = {};
  length_ = 0;
  return Array::make(DataType::boolean(), n, validity_.finish(), {std::move(bits)});
}

template <typename T>
std::expected<ArrayPtr, ColumnarError> NumericBuilder<T>::finish() {
  // Nulls push a zero `T{}`, so the value count is also the slot count.
  int64_t n = static_cast<int64_t>(values_.size());
  std::vector<uint8_t> raw(values_.size() * sizeof(T));
  // An empty vector may return a null `data()`, which memcpy must not be given even for zero
  // bytes.
  if (!raw.empty()) std::memcpy(raw.data(), values_.data(), raw.size());
  values_ = {};
  return Array::make(type_, n, validity_.finish(), {Bytes(std::move(raw))});
}

// The template bodies live in this file, so other files can link only against the types listed
// here. Date32 and timestamp builders use the int32_t and int64_t instances.
template class NumericBuilder<uint32_t>;
template class NumericBuilder<uint64_t>;
template class NumericBuilder<int32_t>;
template class NumericBuilder<int64_t>;
template class NumericBuilder<float>;
template class NumericBuilder<double>;

template <typename Offset>
std::expected<void, ColumnarError> VarBinaryBuilder<Offset>::append(std::string_view v) {
  // Comparing with the room left avoids overflow in the check itself, and the subtraction cannot
  // go below zero because this check bounds every growth of `data_`. With int32_t offsets and
  // 2147483640 bytes held, 7 more bytes fit and 8 are refused, leaving the builder unchanged.
  if (v.size() > static_cast<uint64_t>(std::numeric_limits<Offset>::max()) - data_.size()) {
    return std::unexpected(ColumnarError::invalid_argument(
        fmt::format("{} data exceeds its offset range", type_.to_string())));
  }
  // As bytes, so that the copy is one block move rather than a conversion per character.
  const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
  data_.insert(data_.end(), bytes, bytes + v.size());
  offsets_.push_back(static_cast<Offset>(data_.size()));
  validity_.append(true);
  return {};
}

template <typename Offset>
std::expected<ArrayPtr, ColumnarError> VarBinaryBuilder<Offset>::finish() {
  int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
  std::vector<uint8_t> offsets(offsets_.size() * sizeof(Offset));
  std::memcpy(offsets.data(), offsets_.data(), offsets.size());
  // The leading 0 has to come back, since `append_null` repeats the last offset and slot i reads
  // offsets i and i + 1.
  offsets_ = {0};
  auto out = Array::make(type_, n, validity_.finish(), {Bytes(std::move(offsets)), Bytes(std::move(data_))});
  data_ = {};
  return out;
}

template class VarBinaryBuilder<int32_t>;
template class VarBinaryBuilder<int64_t>;

std::expected<void, ColumnarError> FixedSizeBinaryBuilder::append(std::span<const uint8_t> v) {
  // Slot i is read at i * width, so one value of another length would shift all the values after
  // it.
  if (v.size() != static_cast<size_t>(width_)) {
    return std::unexpected(ColumnarError::invalid_argument(
        fmt::format("value of {} bytes for fixed_size_binary[{}]", v.size(), width_)));
  }
  data_.insert(data_.end(), v.begin(), v.end());
  validity_.append(true);
  return {};
}

std::expected<ArrayPtr, ColumnarError> FixedSizeBinaryBuilder::finish() {
  // Read before `validity_.finish()`, which resets the count.
  int64_t n = validity_.length();
  auto out = Array::make(DataType::fixed_size_binary(width_), n, validity_.finish(),
                         {Bytes(std::move(data_))});
  data_ = {};
  return out;
}

std::expected<void, ColumnarError> ListBuilder::append(int64_t count) {
  // Counts 3, null, 2 give offsets 0, 3, 3, 5: a null list takes no child values. The last offset
  // is never negative, so the subtraction cannot overflow.
  if (count < 0 || count > std::numeric_limits<int32_t>::max() - offsets_.back()) {
    return std::unexpected(ColumnarError::invalid_argument("list exceeds its offset range"));
  }
  offsets_.push_back(offsets_.back() + static_cast<int32_t>(count));
  validity_.append(true);
  return {};
}

std::expected<ArrayPtr, ColumnarError> ListBuilder::finish(ArrayPtr values) {
  int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
  std::vector<uint8_t> offsets(offsets_.size() * 4);
  std::memcpy(offsets.data(), offsets_.data(), offsets.size());
  offsets_ = {0};
  return Array::make(type_, n, validity_.finish(), {Bytes(std::move(offsets))}, {std::move(values)});
}

std::expected<ArrayPtr, ColumnarError> FixedSizeListBuilder::finish(ArrayPtr values) {
  int64_t n = validity_.length();
  // There are no offsets to store, so null slots need child values too: 3 slots of list size 4
  // take 12.
  return Array::make(type_, n, validity_.finish(), {}, {std::move(values)});
}

}  // namespace velkor::platform::columnar
