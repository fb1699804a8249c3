// Type construction, widths, structural equality and the display text used in schema-mismatch
// messages. Equality compares child fields whole (nullability and metadata included), because a
// reader that accepted a structurally different schema would read the wrong buffers.
#include "platform/columnar/data_type.h"

#include <fmt/format.h>

namespace velkor::platform::columnar {

DataType DataType::fixed_size_binary(int32_t byte_width) {
  DataType t(TypeId::FixedSizeBinary);
  // `param_` is read according to the type id: a byte width here, the unit number for a timestamp,
  // the element count for a fixed-size list. The accessors do not check the id, so callers must
  // look at it first.
  t.param_ = byte_width;
  return t;
}

DataType DataType::timestamp(TimeUnit unit, std::string timezone) {
  DataType t(TypeId::Timestamp);
  t.param_ = static_cast<int32_t>(unit);
  t.timezone_ = std::move(timezone);
  return t;
}

DataType DataType::list(Field child) {
  DataType t(TypeId::List);
  // `Field` holds a `DataType` by value, so the child has to sit behind a pointer. Copies of the
  // type share this one const child.
  t.child_ = std::make_shared<const Field>(std::move(child));
  return t;
}

DataType DataType::fixed_size_list(Field child, int32_t list_size) {
  DataType t(TypeId::FixedSizeList);
  t.param_ = list_size;
  t.child_ = std::make_shared<const Field>(std::move(child));
  return t;
}

// Booleans, variable-width types and lists fall to the default and give 0, which callers must not
// take for a usable stride.
int32_t DataType::fixed_width() const {
  switch (id_) {
    case TypeId::FixedSizeBinary: return param_;
    case TypeId::UInt32:
    case TypeId::Int32:
    case TypeId::Float32:
    case TypeId::Date32: return 4;
    case TypeId::UInt64:
    case TypeId::Int64:
    case TypeId::Float64:
    case TypeId::Timestamp: return 8;
    default: return 0;
  }
}

bool operator==(const DataType& a, const DataType& b) {
  // Types that use no parameter or time zone keep the defaults 0 and empty, so comparing them for
  // every id is harmless. Int32 and Date32 differ by id despite their equal width.
  if (a.id_ != b.id_ || a.param_ != b.param_ || a.timezone_ != b.timezone_) return false;
  // With at least one child missing, the pointers are equal only if both are null.
  if (a.child_ == nullptr || b.child_ == nullptr) return a.child_ == b.child_;
  // Recurses through `Field`'s defaulted comparison, which also covers the field name. Metadata is
  // a vector of pairs, so the same entries in another order compare unequal.
  return *a.child_ == *b.child_;
}

namespace {

const char* unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "us";
    case TimeUnit::Nanosecond: return "ns";
  }
  // Reached only by a value outside the four enumerators, which the cast in `time_unit()` would
  // let through.
  return "?";
}

}  // namespace

std::string DataType::to_string() const {
  switch (id_) {
    case TypeId::FixedSizeBinary: return fmt::format("fixed_size_binary[{}]", param_);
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
    case TypeId::Date32: return "date32[day]";
    case TypeId::Timestamp:
      // Gives `timestamp[us]` without a zone and `timestamp[us, tz=UTC]` with one.
      return timezone_.empty() ? fmt::format("timestamp[{}]", unit_name(time_unit()))
                               : fmt::format("timestamp[{}, tz={}]", unit_name(time_unit()), timezone_);
    // The child prints as a whole field, so nested types recurse and differences in nullability
    // stay visible, as in `list<item: int32 not null>`.
    case TypeId::List: return fmt::format("list<{}>", child_->to_string());
    case TypeId::FixedSizeList:
      return fmt::format("fixed_size_list<{}>[{}]", child_->to_string(), param_);
  }
  return "?";
}

std::string Field::to_string() const {
  std::string out = fmt::format("{}: {}{}", name, type.to_string(), nullable ? "" : " not null");
  // Doubled braces are literal in fmt, so an entry prints as ` {k: v}`.
  for (const auto& [k, v] : metadata) out += fmt::format(" {{{}: {}}}", k, v);
  return out;
}

std::optional<size_t> Schema::field_index(std::string_view name) const {
  // A linear scan with exact, case-sensitive matching; a later field with a duplicate name can be
  // reached only by index.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return std::nullopt;
}

std::string Schema::to_string() const {
  std::string out = "schema(";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields_[i].to_string();
  }
  // Schema metadata follows the last field, as in `schema(id: int64 not null, {k: v})`.
  for (const auto& [k, v] : metadata_) out += fmt::format(", {{{}: {}}}", k, v);
  return out + ")";
}

}  // namespace velkor::platform::columnar
