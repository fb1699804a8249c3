// Field-by-field mapping of JSON records, and the typed scalar reads the records are built of.
//
// A record is read from either of two forms:
//   - an object: members in any order, matched by their unescaped names exactly; a member that
//     names no field is skipped with its value; a field met twice fails with
//     "duplicate field `{}`" before its value is read; at the closing brace the first absent
//     field (in field order) that may not be absent fails with "missing field `{}`";
//   - an array of the field values in field order: it may stop early only where every
//     remaining field is `Defaulted`; otherwise "invalid length {}, expected {}" names the
//     position of the first field that may not be absent and the record's length text. A
//     value beyond the last field fails with "trailing characters".
// Any other value fails with "invalid type: {}, expected {}" naming the record.
//
// Defaults are the caller's: it initialises the target before reading, and absent fields keep
// what it put there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"

namespace velkor::platform::json {

enum class Presence : uint8_t {
  Required,          // absent member or missing position: refused
  Defaulted,         // absent member or missing trailing position: the default stays
  OptionalInObject,  // absent member: the default stays; missing position: refused
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

struct RecordSpec {
  std::string_view expecting;         // e.g. "struct Manifest"
  std::string_view length_expecting;  // e.g. "struct Manifest with 8 elements"
  std::span<const FieldSpec> fields;  // at most 64
};

// Reads one field's value at the reader's position; called once per field present.
using FieldReader = std::function<Result<void>(Reader&, size_t field)>;

Result<void> read_record(Reader& r, const RecordSpec& spec, const FieldReader& read_field);
// The positional form inside an array that is already open (its leading elements, such as a
// variant tag, consumed by the caller): the fields' values, then the closing bracket.
Result<void> read_record_elements(Reader& r, const RecordSpec& spec, const FieldReader& read_field);

// A variant name: a JSON string equal to one of `variants` (its index is returned). A
// non-string fails with the invalid-type error expecting "variant identifier", another name
// with the unknown-variant error.
Result<size_t> read_variant(Reader& r, std::span<const std::string_view> variants);

// An externally tagged enum: a unit variant as its bare name, or any variant as an object of
// exactly one member named after it. In the object form a unit variant's value must be null
// (invalid type expecting "unit"); another variant's value is read by `read_payload`. A
// non-unit variant given as a bare name fails with "invalid type: unit variant, expected
// struct variant". Anything but a string or an object fails with "expected value", and so
// does a second member. Returns the variant's index.
Result<size_t> read_enum(Reader& r, std::span<const std::string_view> variants,
                         const std::function<bool(size_t)>& is_unit,
                         const std::function<Result<void>(size_t, Reader&)>& read_payload);

// Texts of the common reader errors.
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string invalid_length(uint64_t given, std::string_view expected);
// "unknown variant `{}`, expected {}" with the variants written as the one-of list:
// "`A`" for one, "`A` or `B`" for two, "one of `A`, `B`, `C`" for more.
std::string unknown_variant(std::string_view given, std::span<const std::string_view> variants);

// Integers: a JSON integer inside the type's range. A float fails with the invalid-type error,
// an integer out of range with "invalid value: integer `{}`, expected u32" (and so on).
Result<uint64_t> read_u64(Reader& r);
Result<uint32_t> read_u32(Reader& r);
Result<uint8_t> read_u8(Reader& r);
Result<int64_t> read_i64(Reader& r);
Result<int32_t> read_i32(Reader& r);
// Any JSON number; a 32-bit value is the nearest to the integer, or to the 64-bit value of a
// literal with a fraction or exponent.
Result<double> read_f64(Reader& r);
Result<float> read_f32(Reader& r);
// A JSON string ("a string") or true/false ("a boolean").
Result<std::string> read_text(Reader& r);
Result<bool> read_boolean(Reader& r);
// An array of integers 0 to 255.
Result<std::vector<uint8_t>> read_byte_array(Reader& r);

// A JSON array ("a sequence" otherwise), `element` called at each element in order.
Result<void> read_sequence(Reader& r, const std::function<Result<void>(Reader&)>& element);

// A JSON array read into a list, each element by `read_element` (Reader& -> Result<T>).
template <typename T, typename F>
Result<std::vector<T>> read_list(Reader& r, F&& read_element) {
  std::vector<T> out;
  auto s = read_sequence(r, [&](Reader& in) -> Result<void> {
    auto v = read_element(in);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Consumes a null and says so; leaves any other value in place.
Result<bool> take_null(Reader& r);

// An optional value: null gives none, any other value is read by `read` (Reader& -> Result<T>).
template <typename T, typename F>
Result<std::optional<T>> read_nullable(Reader& r, F&& read) {
  auto null = take_null(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<T>{};
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Moves a successfully read value into its field; passes the error on.
template <typename T, typename U>
Result<void> assign_to(T& field, Result<U> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

}  // namespace velkor::platform::json
