// The tagged JSON writer and reader. The writer emits text directly into one string (no tree), as
// it runs for every staged record; the reader builds values as it goes and gives nothing back
// after an error. Nesting is counted against one budget across the whole text, because a value's
// depth is what a hostile record would grow. `unreadable_reason` holds the writer to what the
// reader accepts (nesting, finite vector elements), so no record is ever stored that could not be
// read back.
#include "storage/codec/tagged_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/float_text.h"
#include "platform/text/utf8.h"

namespace velkor::storage::property_json {

using core::PropertyMap;
using core::PropertyValue;
using platform::json::JsonError;
using platform::json::Number;
using platform::json::Reader;
using platform::json::Result;
using platform::json::ValueKind;

// Picks the stored type from the form of the literal: integers that fit int64_t stay integers,
// everything else becomes a double. 9223372036854775807 stays an integer, while
// 9223372036854775808 is read as a double.
PropertyValue number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::PosInt:
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
      // 2^63 to 2^64-1: the writer never emits these; read them as the nearest float.
      return static_cast<double>(n.u);
    case Number::Kind::NegInt:
      // An integer has no negative zero, so only a double keeps the sign.
      if (n.i == 0) return -0.0;  // the literal -0
      return n.i;
    case Number::Kind::Float:
      return n.f;
  }
  // Reached only if the kind is none of the enumerators above; gives Null.
  return PropertyValue();
}

namespace {

// The single key of a tagged object names a type that plain JSON cannot tell apart. write_value
// and read_tag_object share these constants, so both sides spell the tags alike.
constexpr std::string_view kDate = "$date";
constexpr std::string_view kDateTime = "$datetime";
constexpr std::string_view kBytes = "$bytes";
constexpr std::string_view kList = "$list";
constexpr std::string_view kMap = "$map";

// A reader starts with 128 levels and fails on taking the last one.
constexpr uint32_t kMaxNesting = platform::json::Reader::kDefaultNestingBudget - 1;

template <typename Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // always fits and the error code needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Leaves the object open: the caller appends the payload and then the closing brace.
void open_tag(std::string& out, std::string_view tag) {
  out += '{';
  platform::json::append_string(out, tag);
  out += ':';
}

// An untagged array is always a float vector, even when its elements are whole numbers: [1,2]
// gives two floats, and a list of integers has to come as {"$list":[1,2]}. An empty array gives an
// empty vector.
Result<PropertyValue> read_vector(Reader& r) {
  if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
  std::vector<float> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Looking at the kind first lets a wrong element, such as a string or null, fail with an error
    // that names the expected type.
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Number) return std::unexpected(r.invalid_type("f64"));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    double d = n->kind == Number::Kind::PosInt   ? static_cast<double>(n->u)
               : n->kind == Number::Kind::NegInt ? static_cast<double>(n->i)
                                                 : n->f;
    out.push_back(static_cast<float>(d));  // beyond the f32 range: an infinity
  }
  return PropertyValue(std::move(out));
}

Result<std::vector<uint8_t>> read_bytes_payload(Reader& r) {
  std::vector<uint8_t> out;
  auto ok = platform::json::read_sequence(r, [&](Reader& er) -> Result<void> {
    auto b = platform::json::read_u8(er);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Elements go back through read_value, so a list may mix types and hold further lists or maps; the
// shared reader counts the nesting over the whole recursion.
Result<std::vector<PropertyValue>> read_list_payload(Reader& r) {
  std::vector<PropertyValue> out;
  auto ok = platform::json::read_sequence(r, [&](Reader& er) -> Result<void> {
    auto v = read_value(er);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The caller has already checked that the tag is one of the five, which is why the last case is
// taken as $map without a test.
Result<PropertyValue> read_tag_payload(Reader& r, std::string_view tag) {
  if (tag == kDate) {
    auto v = platform::json::read_i32(r);
    if (!v) return std::unexpected(v.error());
    return PropertyValue(core::Date{*v});
  }
  if (tag == kDateTime) {
    auto v = platform::json::read_i64(r);
    if (!v) return std::unexpected(v.error());
    return PropertyValue(core::DateTime{*v});
  }
  if (tag == kBytes) {
    auto v = read_bytes_payload(r);
    if (!v) return std::unexpected(v.error());
    return PropertyValue(std::move(*v));
  }
  if (tag == kList) {
    auto v = read_list_payload(r);
    if (!v) return std::unexpected(v.error());
    return PropertyValue(std::move(*v));
  }
  auto v = read_map(r);
  if (!v) return std::unexpected(v.error());
  return PropertyValue(std::move(*v));
}

// An object in value position is always a tag wrapper with one key. A nested map therefore needs
// its own $map wrapper, and {"a":1} fails here as an unknown tag.
Result<PropertyValue> read_tag_object(Reader& r) {
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!key->has_value()) return PropertyValue();  // {} reads as Null
  // Refers into key, which has to stay alive and unchanged until the last error message below; the
  // second lookup therefore goes into a variable of its own.
  const std::string& tag = **key;
  if (tag != kDate && tag != kDateTime && tag != kBytes && tag != kList && tag != kMap) {
    return std::unexpected(unknown_tag_error(r, tag));
  }
  auto value = read_tag_payload(r, tag);
  if (!value) return std::unexpected(value.error());
  // Does two jobs: it steps past the closing brace when the object ends, and it finds a second key
  // when there is one. A repeat of the same tag is refused too.
  auto further = r.next_key();
  if (!further) return std::unexpected(further.error());
  if (further->has_value()) return std::unexpected(r.error(fmt::format("{} map must have exactly one key", tag)));
  return value;
}

// Where a stored value would be refused by the reader, for the caller's message.
std::optional<std::string> unreadable_value(const PropertyValue& v) {
  // Returns the first fault found, as a phrase that unreadable_entry_reason puts after the
  // property's name. Nested lists and maps pass the phrase up unchanged, so a fault deep inside is
  // reported against the outermost property.
  if (const auto* s = v.get_if<std::string>()) {
    if (!platform::text::is_valid_utf8(*s)) return std::string("holds a string that is not valid UTF-8");
  } else if (const auto* vec = v.get_if<std::vector<float>>()) {
    for (size_t i = 0; i < vec->size(); ++i) {
      if (!std::isfinite((*vec)[i])) {
        return fmt::format("holds a float vector whose element {} is {}; only finite elements can be stored", i,
                           platform::text::float_debug_text((*vec)[i]));
      }
    }
  } else if (const auto* list = v.get_if<std::vector<PropertyValue>>()) {
    for (const auto& e : *list) {
      if (auto why = unreadable_value(e)) return why;
    }
  } else if (const auto* map = v.get_if<PropertyMap>()) {
    for (const auto& [name, e] : *map) {
      if (!platform::text::is_valid_utf8(name)) return std::string("holds a map key that is not valid UTF-8");
      if (auto why = unreadable_value(e)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace

// Null, booleans, numbers, strings and float vectors are written as bare JSON; the other types get
// a tag so that read_value can tell them apart. A date of 19000 days becomes {"$date":19000}, and
// a list of 1 and true becomes {"$list":[1,true]}.
void write_value(const PropertyValue& value, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          append_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += platform::text::float_json_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          platform::json::append_string(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          open_tag(out, kBytes);
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            append_int(out, static_cast<unsigned>(v[i]));
          }
          out += "]}";
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += platform::text::float_json_text(v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, core::Date>) {
          open_tag(out, kDate);
          append_int(out, v.days);
          out += '}';
        } else if constexpr (std::is_same_v<T, core::DateTime>) {
          open_tag(out, kDateTime);
          append_int(out, v.micros);
          out += '}';
        } else if constexpr (std::is_same_v<T, std::vector<PropertyValue>>) {
          open_tag(out, kList);
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            write_value(v[i], out);
          }
          out += "]}";
        } else {
          // A type newly added to the variant stops the build here instead of being written as a
          // map.
          static_assert(std::is_same_v<T, PropertyMap>);
          open_tag(out, kMap);
          write_map(v, out);
          out += '}';
        }
      },
      value.variant());
}

// Writes the bare object without a $map wrapper, the form decode_map_text reads for a whole
// property map. write_value adds the wrapper when a map is itself a value.
void write_map(const PropertyMap& map, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ',';
    first = false;
    platform::json::append_string(out, name);
    out += ':';
    write_value(value, out);
  }
  out += '}';
}

// The kind of the next token alone decides the type: an array goes to read_vector and an object to
// read_tag_object, which calls back here for the elements of lists and maps.
Result<PropertyValue> read_value(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null: {
      if (auto ok = r.read_null(); !ok) return std::unexpected(ok.error());
      return PropertyValue();
    }
    case ValueKind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      return PropertyValue(*b);
    }
    case ValueKind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      return number_value(*n);
    }
    case ValueKind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      return PropertyValue(std::move(*s));
    }
    case ValueKind::Array:
      return read_vector(r);
    case ValueKind::Object:
      return read_tag_object(r);
  }
  return std::unexpected(r.error("expected value"));
}

// Keys here are property names, not tags. {"$date":5} read by this function is a map with a
// property called $date, while read_value turns the same text into a date.
Result<PropertyMap> read_map(Reader& r) {
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  PropertyMap map;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!key->has_value()) break;
    auto value = read_value(r);
    if (!value) return std::unexpected(value.error());
    map.insert(std::move(**key), std::move(*value));  // a repeated name keeps its last value
  }
  return map;
}

// read_value stops after one value, so finish is needed to refuse text that goes on after it, such
// as "1 2".
Result<PropertyValue> decode_value_text(std::string_view text) {
  Reader r(text);
  auto v = read_value(r);
  if (!v) return v;
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return v;
}

Result<PropertyMap> decode_map_text(std::string_view text) {
  Reader r(text);
  auto m = read_map(r);
  if (!m) return m;
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return m;
}

// Builds one row's properties from two sources: first the overflow object, then each declared
// stream. Streams are inserted later, so a stream's value replaces an overflow member of the same
// name. The first text that fails to decode fails the whole row.
std::expected<PropertyMap, StorageError> decode_row_properties(const std::optional<std::string>& overflow,
                                                               std::span<const DeclaredPropertyStream> streams,
                                                               uint64_t row) {
  PropertyMap map;
  if (overflow) {
    auto m = decode_map_text(*overflow);
    if (!m) return std::unexpected(StorageError(m.error()));
    map = std::move(*m);
  }
  for (const auto& stream : streams) {
    // A stream that is shorter than the row number, or has no text at the row, adds nothing and
    // leaves an overflow value of that name in place. A stored text of null is different: it
    // decodes to Null and is inserted.
    if (row >= stream.texts.size() || !stream.texts[row]) continue;
    auto v = decode_value_text(*stream.texts[row]);
    if (!v) {
      return std::unexpected(codec_errors::edge_property_decode(stream.name, row, v.error().to_string()));
    }
    map.insert(stream.name, std::move(*v));
  }
  return map;
}

JsonError unknown_tag_error(const Reader& reader, std::string_view key) {
  // The tags are spelled out in the message and not taken from the constants, so a new tag has to
  // be added here as well.
  return reader.error(
      fmt::format("unknown field `{}`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`", key));
}

// Counts the arrays and objects write_value opens around the deepest point of a value, and has to
// change together with it. Bytes take two, the tag object and its array. A list holding a date
// takes 2 + 1 = 3, as in {"$list":[{"$date":1}]}. Bare scalars take none.
uint32_t nesting_depth(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyValue::Kind::Vec:
    case PropertyValue::Kind::Date:
    case PropertyValue::Kind::DateTime:
      return 1;
    case PropertyValue::Kind::Bytes:
      return 2;
    case PropertyValue::Kind::List: {
      // Stays 0 for an empty list, which still counts its own two levels. Siblings do not add up;
      // only the deepest one matters.
      uint32_t inner = 0;
      for (const auto& e : *value.get_if<std::vector<PropertyValue>>()) inner = std::max(inner, nesting_depth(e));
      return 2 + inner;
    }
    case PropertyValue::Kind::Map: {
      uint32_t inner = 0;
      for (const auto& [name, e] : *value.get_if<PropertyMap>()) inner = std::max(inner, nesting_depth(e));
      return 2 + inner;
    }
    default:
      return 0;
  }
}

std::optional<std::string> unreadable_entry_reason(std::string_view name, const PropertyValue& value,
                                                   uint32_t enclosing_levels) {
  // With 127 usable levels and two enclosing ones, 127 - 3 = 124 are left for the value. The min
  // keeps the unsigned subtraction from wrapping: too many enclosing levels leave a budget of 0,
  // which only values without arrays or objects meet.
  const uint32_t budget = kMaxNesting - std::min(kMaxNesting, enclosing_levels + 1);  // +1: the map itself
  // Checked before the rest because the later messages quote the name; this one leaves it out.
  if (!platform::text::is_valid_utf8(name)) return std::string("a property name is not valid UTF-8");
  if (auto why = unreadable_value(value)) return fmt::format("property `{}` {}", name, *why);
  const uint32_t depth = nesting_depth(value);
  if (depth > budget) {
    return fmt::format("property `{}` nests {} arrays and objects; inside its record at most {} can be read back",
                       name, depth, budget);
  }
  return std::nullopt;
}

// Reports the first entry that could not be read back, or nothing for an empty map. Each entry is
// measured against the same budget, since neighbours in a map do not deepen each other.
std::optional<std::string> unreadable_reason(const PropertyMap& map, uint32_t enclosing_levels) {
  for (const auto& [name, value] : map) {
    if (auto why = unreadable_entry_reason(name, value, enclosing_levels)) return why;
  }
  return std::nullopt;
}

}  // namespace velkor::storage::property_json
