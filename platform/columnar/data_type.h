// Arrow data types, fields and schemas of the subset this system stores.
//
// Types are small values (a list type owns its child field through a shared pointer), compared
// structurally: two list types are equal only when their child fields are equal, nullability and
// metadata included. Schemas are shared read-only as `SchemaPtr`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::platform::columnar {

enum class TypeId : uint8_t {
  FixedSizeBinary,
  Boolean,
  UInt32,
  UInt64,
  Int32,
  Int64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  Date32,
  Timestamp,
  List,
  FixedSizeList,
};

// The numbers are Arrow's stored time-unit codes: an IPC schema message carries the unit as its
// number (`ipc_message.cpp` writes and reads it by cast). Stored; never renumber.
enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
static_assert(static_cast<int>(TimeUnit::Second) == 0 && static_cast<int>(TimeUnit::Millisecond) == 1 &&
                  static_cast<int>(TimeUnit::Microsecond) == 2 && static_cast<int>(TimeUnit::Nanosecond) == 3,
              "TimeUnit must keep Arrow's stored unit codes");

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct Field;

class DataType {
 public:
  static DataType fixed_size_binary(int32_t byte_width);
  static DataType boolean() { return DataType(TypeId::Boolean); }
  static DataType uint32() { return DataType(TypeId::UInt32); }
  static DataType uint64() { return DataType(TypeId::UInt64); }
  static DataType int32() { return DataType(TypeId::Int32); }
  static DataType int64() { return DataType(TypeId::Int64); }
  static DataType float32() { return DataType(TypeId::Float32); }
  static DataType float64() { return DataType(TypeId::Float64); }
  static DataType utf8() { return DataType(TypeId::Utf8); }
  static DataType large_utf8() { return DataType(TypeId::LargeUtf8); }
  static DataType binary() { return DataType(TypeId::Binary); }
  static DataType date32() { return DataType(TypeId::Date32); }
  // An empty time zone means a timestamp without zone.
  static DataType timestamp(TimeUnit unit, std::string timezone);
  static DataType list(Field child);
  static DataType fixed_size_list(Field child, int32_t list_size);

  TypeId id() const { return id_; }
  // Width of a fixed-size binary value.
  int32_t byte_width() const { return param_; }
  // Element count of a fixed-size list.
  int32_t list_size() const { return param_; }
  TimeUnit time_unit() const { return static_cast<TimeUnit>(param_); }
  const std::string& timezone() const { return timezone_; }
  // The child field of a list or fixed-size list; must not be called on other types.
  const Field& child() const { return *child_; }

  bool is_nested() const { return id_ == TypeId::List || id_ == TypeId::FixedSizeList; }
  // Bytes per value of a fixed-width type (booleans are bits and give 0); 0 for others.
  int32_t fixed_width() const;

  friend bool operator==(const DataType& a, const DataType& b);
  std::string to_string() const;

 private:
  explicit DataType(TypeId id) : id_(id) {}
  TypeId id_;
  int32_t param_ = 0;
  std::string timezone_;
  std::shared_ptr<const Field> child_;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  KeyValueMetadata metadata;

  Field(std::string name_, DataType type_, bool nullable_ = true, KeyValueMetadata metadata_ = {})
      : name(std::move(name_)), type(std::move(type_)), nullable(nullable_),
        metadata(std::move(metadata_)) {}

  friend bool operator==(const Field& a, const Field& b) = default;
  std::string to_string() const;
};

class Schema {
 public:
  explicit Schema(std::vector<Field> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const std::vector<Field>& fields() const { return fields_; }
  size_t num_fields() const { return fields_.size(); }
  const Field& field(size_t i) const { return fields_[i]; }
  const KeyValueMetadata& metadata() const { return metadata_; }
  // Index of the first field with this name.
  std::optional<size_t> field_index(std::string_view name) const;

  friend bool operator==(const Schema& a, const Schema& b) = default;
  std::string to_string() const;

 private:
  std::vector<Field> fields_;
  KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

}  // namespace velkor::platform::columnar
