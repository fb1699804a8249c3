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

// Consumes a null and says so; leaves any other value in place.
Result<bool> take_null(Reader& r);

}  // namespace velkor::platform::json
