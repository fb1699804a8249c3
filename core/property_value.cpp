// PropertyMap's operations and the debug text of values. The map is kept ordered by name so that
// every format writes properties in one order and equal maps encode to equal bytes; the debug
// text names each variant, so that an error message shows exactly which kind of value it met.
#include "core/property_value.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"
#include "platform/text/float_text.h"

namespace velkor::core {

using platform::text::float_debug_text;
using platform::text::quoted_debug_text;

// Pairs go in one at a time through `insert`, so a repeated name keeps its last value: {"a", 1},
// {"a", 2} leaves "a" at 2.
PropertyMap::PropertyMap(std::initializer_list<std::pair<const std::string, PropertyValue>> init) {
  for (const auto& [k, v] : init) insert(k, v);
}

void PropertyMap::insert(std::string name, PropertyValue value) {
  // Assigning to an existing name reuses its map node, so a pointer from an earlier `find` stays
  // valid and sees the new value.
  entries_.insert_or_assign(std::move(name), std::move(value));
}

const PropertyValue* PropertyMap::find(std::string_view name) const {
  auto it = entries_.find(name);
  // The pointer refers into the map itself: it survives inserts and erasures of other names, but
  // not the erasure of this one.
  return it == entries_.end() ? nullptr : &it->second;
}

bool PropertyMap::erase(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Values compare by variant and payload, so I64(1) differs from F64(1.0), and a map holding a NaN
// is unequal even to itself.
bool operator==(const PropertyMap& a, const PropertyMap& b) { return a.entries_ == b.entries_; }

std::string_view kind_name(PropertyValue::Kind kind) {
  // Indexed by the kind's numeric value, so a new kind needs its text at the same position here.
  static constexpr std::string_view kNames[] = {"Null", "Bool", "I64",      "F64",  "Str", "Bytes",
                                                "Vec",  "Date", "DateTime", "List", "Map"};
  return kNames[static_cast<size_t>(kind)];
}

namespace {

// `element` appends to `out` itself; this adds only the brackets and separators, so an empty
// sequence gives "[]".
template <typename Seq, typename Fn>
void append_bracketed(std::string& out, const Seq& items, Fn&& element) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    element(item);
  }
  out += ']';
}

void append_debug(std::string& out, const PropertyValue& value) {
  out += kind_name(value.kind());
  // Null carries no payload and ends here without parentheses, which is why the visitor below has
  // no branch for std::monostate.
  if (value.is_null()) return;
  out += '(';
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(p);
        } else if constexpr (std::is_same_v<T, double>) {
          out += float_debug_text(p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += quoted_debug_text(p);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // std::to_string takes the byte as an integer, so 65 prints as "65" and not as the
          // character "A".
          append_bracketed(out, p, [&out](uint8_t b) { out += std::to_string(b); });
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          append_bracketed(out, p, [&out](float f) { out += float_debug_text(f); });
        } else if constexpr (std::is_same_v<T, Date>) {
          out += std::to_string(p.days);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out += std::to_string(p.micros);
        } else if constexpr (std::is_same_v<T, std::vector<PropertyValue>>) {
          // Elements recurse with their own kind names, so a list of 1 and null gives
          // List([I64(1), Null]).
          append_bracketed(out, p, [&out](const PropertyValue& v) { append_debug(out, v); });
        } else if constexpr (std::is_same_v<T, PropertyMap>) {
          out += '{';
          bool first = true;
          for (const auto& [name, v] : p) {
            if (!first) out += ", ";
            first = false;
            out += quoted_debug_text(name);
            out += ": ";
            append_debug(out, v);
          }
          out += '}';
        }
      },
      value.variant());
  out += ')';
}

}  // namespace

std::string PropertyValue::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

}  // namespace velkor::core
