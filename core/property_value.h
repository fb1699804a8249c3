// PropertyValue: one stored property value; PropertyMap: the ordered map of a node's or an
// edge's properties.
//
// Values own their payloads (deep copies, no sharing, no cycles). Map entries iterate in
// ascending unsigned byte order of their names, which is also the order every format writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velkor::core {

class PropertyValue;

// Days since 1970-01-01.
struct Date {
  int32_t days = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
};
// Microseconds since 1970-01-01T00:00:00 UTC.
struct DateTime {
  int64_t micros = 0;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

class PropertyMap {
 public:
  using Entries = std::map<std::string, PropertyValue, std::less<>>;
  using const_iterator = Entries::const_iterator;

  PropertyMap() = default;
  PropertyMap(std::initializer_list<std::pair<const std::string, PropertyValue>> init);

  // Replaces the value of an existing name.
  void insert(std::string name, PropertyValue value);
  const PropertyValue* find(std::string_view name) const;
  bool erase(std::string_view name);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const PropertyMap&, const PropertyMap&);

 private:
  Entries entries_;
};

class PropertyValue {
 public:
  // Stored discriminants (the variant index); never renumber.
  enum class Kind : uint8_t { Null, Bool, I64, F64, Str, Bytes, Vec, Date, DateTime, List, Map };

  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string,
                               std::vector<uint8_t>, std::vector<float>, Date, DateTime,
                               std::vector<PropertyValue>, PropertyMap>;

  PropertyValue() = default;
  PropertyValue(bool v) : v_(v) {}
  PropertyValue(int64_t v) : v_(v) {}
  PropertyValue(double v) : v_(v) {}
  PropertyValue(std::string v) : v_(std::move(v)) {}
  PropertyValue(const char* v) : v_(std::string(v)) {}
  PropertyValue(std::vector<uint8_t> v) : v_(std::move(v)) {}
  PropertyValue(std::vector<float> v) : v_(std::move(v)) {}
  PropertyValue(Date v) : v_(v) {}
  PropertyValue(DateTime v) : v_(v) {}
  PropertyValue(std::vector<PropertyValue> v) : v_(std::move(v)) {}
  PropertyValue(PropertyMap v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Variant& variant() const { return v_; }

  // The payload when the value holds a T, else null.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // One line: Null, Bool(true), I64(-3), F64(1e16), Str("a\"b"), Bytes([1, 2]),
  // Vec([1.0, 0.5]), Date(19000), DateTime(0), List([I64(1), Null]), Map({"a": Null}).
  std::string debug_string() const;

  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  Variant v_;
};

// kind() is the variant's index, and the index is stored: the kinds must follow the alternatives.
template <PropertyValue::Kind K, class T>
inline constexpr bool property_kind_is =
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(K), PropertyValue::Variant>, T>;
static_assert(std::variant_size_v<PropertyValue::Variant> == static_cast<size_t>(PropertyValue::Kind::Map) + 1);
static_assert(property_kind_is<PropertyValue::Kind::Null, std::monostate> &&
                  property_kind_is<PropertyValue::Kind::Bool, bool> &&
                  property_kind_is<PropertyValue::Kind::I64, int64_t> &&
                  property_kind_is<PropertyValue::Kind::F64, double> &&
                  property_kind_is<PropertyValue::Kind::Str, std::string> &&
                  property_kind_is<PropertyValue::Kind::Bytes, std::vector<uint8_t>> &&
                  property_kind_is<PropertyValue::Kind::Vec, std::vector<float>> &&
                  property_kind_is<PropertyValue::Kind::Date, Date> &&
                  property_kind_is<PropertyValue::Kind::DateTime, DateTime> &&
                  property_kind_is<PropertyValue::Kind::List, std::vector<PropertyValue>> &&
                  property_kind_is<PropertyValue::Kind::Map, PropertyMap>,
              "PropertyValue::Kind must follow the order of PropertyValue::Variant");

using PropertyList = std::vector<PropertyValue>;

// The variant name as the debug text writes it ("Null", "I64", ...).
std::string_view kind_name(PropertyValue::Kind kind);

}  // namespace velkor::core
