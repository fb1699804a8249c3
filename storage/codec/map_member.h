// Finding one member of a property-map text (the tagged JSON object of tagged_value.h) without
// decoding the others: a label column reads one property out of every row's overflow object,
// and building every other member's value (or even its name as a string) is most of that work.
//
// The scan walks the object's top level, compares member names as raw bytes and steps over
// values by their JSON structure, checking on the way everything the JSON reader would check
// (string bytes and escapes, UTF-8, number syntax and range, literals, commas, nesting, trailing
// bytes). It answers only for texts it can settle with certainty; for anything else (a member
// name with an escape, a `\u` escape of a surrogate, a number that needs its value computed to
// be judged, deep nesting, or any text the reader would refuse) it says `Unsure`, and the caller
// decodes the text with the reader. So an answer of `Found` or `Absent` is exactly what the
// reader gives, and the reader alone words errors.
#pragma once

#include <optional>
#include <string_view>

#include "core/property_value.h"

namespace velkor::storage::property_json {

struct MapMember {
  enum class Kind { Found, Absent, Unsure };
  Kind kind = Kind::Unsure;
  // Found: the text of the last member with that name's value (no surrounding whitespace), a
  // well-formed JSON value of at most kMaxScanDepth levels.
  std::string_view value;
};

// Nesting the scan follows (the object itself included); deeper texts are `Unsure`. Far inside
// the reader's budget, so a value found here decodes on its own exactly as it does in place.
inline constexpr int kMaxScanDepth = 32;

// Where the member `name` of the property-map text `text` is: the last one so named, or none.
MapMember find_map_member(std::string_view text, std::string_view name);

// The value of a `Found` member that is a number, as decoding its text gives it (I64 or F64);
// none for a member of any other kind or outcome, which the caller decodes as usual. Spares a
// caller that only compares numbers the reader and value building for each row.
std::optional<core::PropertyValue> found_number(const MapMember& member);

}  // namespace velkor::storage::property_json
