// The tagged JSON form of property values: the one JSON form in which the engine stores a
// PropertyValue or a whole PropertyMap (write records, node-table overflow and Json columns,
// edge-table property streams).
//
// JSON shapes are reserved, one meaning each:
//   - a plain array is always a float vector (Vec), elements in the 32-bit float text;
//   - an object in value position is always a tag object with exactly one member whose key names
//     the variant: {"$date":<i32 days>}, {"$datetime":<i64 micros>}, {"$bytes":[0..255,...]},
//     {"$list":[values...]}, {"$map":{name:value,...}}; the empty object reads as Null;
//   - a plain object of named members stands only for a whole property map.
// Null, booleans, I64 (integer), F64 (float text, always with a point or exponent; NaN and the
// infinities as null) and strings are plain JSON.
//
// Output is compact (no whitespace), map entries in byte order of their names. Readers accept
// whitespace, nest at most 127 arrays and objects over the whole text (a tagged List, Map or
// Bytes costs two levels, a Vec one), and return no partial value after an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "platform/json/reader.h"
#include "storage/errors.h"

namespace velkor::storage::property_json {

// Appends the written form. Cannot fail.
void write_value(const core::PropertyValue& value, std::string& out);
// Appends the property-map text. Cannot fail.
void write_map(const core::PropertyMap& map, std::string& out);

// Consumes exactly one value.
platform::json::Result<core::PropertyValue> read_value(platform::json::Reader& reader);
platform::json::Result<core::PropertyMap> read_map(platform::json::Reader& reader);

// The value of a JSON number in value position: an integer that fits 64 signed bits is I64 (the
// literal -0 is the F64 -0.0), any other number F64.
core::PropertyValue number_value(const platform::json::Number& n);

// One whole value text with a fresh nesting budget; only whitespace may follow.
platform::json::Result<core::PropertyValue> decode_value_text(std::string_view text);
// One whole property-map text with a fresh nesting budget; only whitespace may follow.
platform::json::Result<core::PropertyMap> decode_map_text(std::string_view text);

// One declared property of an edge table: its name and one optional value text per row.
struct DeclaredPropertyStream {
  std::string name;
  std::vector<std::optional<std::string>> texts;
};

// The properties of one edge row: the overflow map text (if any), then each declared stream's
// value at `row` in the order given, replacing an overflow entry of the same name.
std::expected<core::PropertyMap, StorageError> decode_row_properties(const std::optional<std::string>& overflow,
                                                                     std::span<const DeclaredPropertyStream> streams,
                                                                     uint64_t row);

// "unknown field `{key}`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`" at the
// reader's position.
platform::json::JsonError unknown_tag_error(const platform::json::Reader& reader, std::string_view key);

// The number of nested arrays and objects the written form of `value` opens (0 for a scalar).
uint32_t nesting_depth(const core::PropertyValue& value);

// Why a property map written inside `enclosing_levels` open containers could not be read back:
// a float vector element that is NaN or infinite (it would be written as null, which the vector
// reader refuses), or nesting beyond what a reader accepts. None when the map is storable.
std::optional<std::string> unreadable_reason(const core::PropertyMap& map, uint32_t enclosing_levels);
// The same for one entry `name` = `value` of such a map: unreadable_reason gives the first
// entry's reason, in name order.
std::optional<std::string> unreadable_entry_reason(std::string_view name, const core::PropertyValue& value,
                                                   uint32_t enclosing_levels);

}  // namespace velkor::storage::property_json
