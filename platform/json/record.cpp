// Records and typed scalars over the pull reader. The record helper implements the member rules
// once (any order, unknown members skipped, duplicates refused before their value is read,
// missing members named, the positional array form), so that every stored record of the engine
// reads with the same rules and the same messages; integer reads check their range so that a
// stored number never wraps into another value.
#include "platform/json/record.h"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <utility>

namespace velkor::platform::json {

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_length(uint64_t given, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", given, expected);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> variants) {
  std::string list;
  if (variants.empty()) {
    list = "there are no variants";
  } else if (variants.size() == 1) {
    list = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", given, list);
}

// The peek leaves the value in place, so the same reader can then be driven as an object, as an
// array or into the type error. `read_field` gets the index of the field in `spec.fields`, not its
// order of arrival, and has to consume exactly that member's value, because the next `next_key`
// expects a comma or the closing brace right after it.
Result<void> read_record(Reader& r, const RecordSpec& spec, const FieldReader& read_field) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  const auto& fields = spec.fields;
  assert(fields.size() <= 64);  // presence is tracked in one 64-bit mask
  if (*kind == ValueKind::Object) {
    if (auto b = r.begin_object(); !b) return b;
    uint64_t seen = 0;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      // A read error was handled above; an empty inner optional means the closing brace has been
      // consumed, which is the normal end.
      if (!*key) break;
      size_t i = 0;
      while (i < fields.size() && fields[i].name != **key) ++i;
      if (i == fields.size()) {
        // The value must be consumed although no field wants it, or `next_key` would start in the
        // middle of the member. No bit is set, so an unknown name may repeat.
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      // Bit i of `seen` stands for field i: after fields 0 and 2 it is 0b101, and a second member
      // for field 2 stops here, before its value could overwrite the first.
      if (seen & (uint64_t{1} << i)) return std::unexpected(r.error(duplicate_field(fields[i].name)));
      seen |= uint64_t{1} << i;
      if (auto f = read_field(r, i); !f) return f;
    }
    // Absence is known only once the closing brace is consumed, so the error is positioned at that
    // brace. An absent `OptionalInObject` field passes here, unlike in the array form.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (uint64_t{1} << i)) && fields[i].presence == Presence::Required) {
        return std::unexpected(r.error(missing_field(fields[i].name)));
      }
    }
    return {};
  }
  if (*kind == ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return b;
    return read_record_elements(r, spec, read_field);
  }
  return std::unexpected(r.invalid_type(spec.expecting));
}

Result<void> read_record_elements(Reader& r, const RecordSpec& spec, const FieldReader& read_field) {
  const auto& fields = spec.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The array ended before field i. With fields Required, Defaulted, Required and the input
      // `[1]`, i is 1, field 1 passes and field 2 gives "invalid length 2": the number is the
      // index of the refused field, not the count of elements read.
      for (size_t j = i; j < fields.size(); ++j) {
        if (fields[j].presence != Presence::Defaulted) {
          return std::unexpected(r.error(invalid_length(j, spec.length_expecting)));
        }
      }
      return {};
    }
    if (auto f = read_field(r, i); !f) return f;
  }
  // This call is needed even when every field has been read, because it is what consumes the
  // closing bracket. Without it the bracket would be left for whoever reads next.
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.error("trailing characters"));
  return {};
}

Result<size_t> read_variant(Reader& r, std::span<const std::string_view> variants) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return std::unexpected(r.invalid_type("variant identifier"));
  auto name = r.read_string();
  if (!name) return std::unexpected(name.error());
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *name) return i;
  }
  // The name has been consumed by now, so the error is positioned at its closing quote.
  return std::unexpected(r.error(unknown_variant(*name, variants)));
}

Result<size_t> read_enum(Reader& r, std::span<const std::string_view> variants,
                         const std::function<bool(size_t)>& is_unit,
                         const std::function<Result<void>(size_t, Reader&)>& read_payload) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::String) {
    auto v = read_variant(r, variants);
    if (!v) return v;
    if (!is_unit(*v)) return std::unexpected(r.error("invalid type: unit variant, expected struct variant"));
    return v;
  }
  if (*kind != ValueKind::Object) {
    return std::unexpected(r.error("expected value"));
  }
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object has no member to name the variant, so `{}` is refused once its brace is
  // consumed.
  if (!*key) return std::unexpected(r.error("expected value"));
  size_t index = 0;
  while (index < variants.size() && variants[index] != **key) ++index;
  // The name is settled before the value is touched, since the index decides how the value is
  // read.
  if (index == variants.size()) return std::unexpected(r.error(unknown_variant(**key, variants)));
  if (is_unit(index)) {
    // `take_null` leaves anything but a null unread, which lets `invalid_type` below still
    // describe the value it finds there.
    auto null = take_null(r);
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(r.invalid_type("unit"));
  } else if (auto p = read_payload(index, r); !p) {
    return std::unexpected(p.error());
  }
  // The payload reader stops after its own value, so the enclosing brace is still unread. This
  // call consumes it, or finds a second member.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error("expected value"));
  return index;
}

namespace {

// Reads an integer within [lo, hi]; `name` is the type's name in messages ("u32").
template <typename T>
Result<T> read_integer(Reader& r, std::string_view name) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Number) return std::unexpected(r.invalid_type(name));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  switch (n->kind) {
    case Number::Kind::PosInt:
      // `hi` is positive for each integer type, so widening it to 64 bits keeps its value. For
      // i32, 2147483647 passes and 2147483648 falls through to the range error.
      if (n->u <= static_cast<uint64_t>(hi)) return static_cast<T>(n->u);
      break;
    case Number::Kind::NegInt:
      // The `std::cmp` functions compare by mathematical value. A plain comparison of -1 with an
      // unsigned 64-bit bound would convert it to 18446744073709551615; here -1 is below 0 and is
      // refused for unsigned types.
      if (std::cmp_greater_equal(n->i, lo) && std::cmp_less_equal(n->i, hi)) return static_cast<T>(n->i);
      break;
    case Number::Kind::Float:
      // The form of the literal counts, not its value: `1e2` is refused as "floating point
      // `100.0`" although it is whole.
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", n->describe(), name)));
  }
  return std::unexpected(r.invalid_value(n->describe(), name));
}

}  // namespace

Result<uint64_t> read_u64(Reader& r) { return read_integer<uint64_t>(r, "u64"); }
Result<uint32_t> read_u32(Reader& r) { return read_integer<uint32_t>(r, "u32"); }
Result<uint8_t> read_u8(Reader& r) { return read_integer<uint8_t>(r, "u8"); }
Result<int64_t> read_i64(Reader& r) { return read_integer<int64_t>(r, "i64"); }
Result<int32_t> read_i32(Reader& r) { return read_integer<int32_t>(r, "i32"); }

Result<double> read_f64(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Number) return std::unexpected(r.invalid_type("f64"));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Number::Kind::PosInt: return static_cast<double>(n->u);
    case Number::Kind::NegInt: return static_cast<double>(n->i);
    case Number::Kind::Float: return n->f;
  }
  return 0.0;
}

Result<float> read_f32(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Number) return std::unexpected(r.invalid_type("f32"));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Converting straight from the integer rounds once; going through double first could round
    // twice. 16777217 has no exact 32-bit form and becomes 16777216.
    case Number::Kind::PosInt: return static_cast<float>(n->u);
    case Number::Kind::NegInt: return static_cast<float>(n->i);
    case Number::Kind::Float: return static_cast<float>(n->f);
  }
  return 0.0f;
}

Result<std::string> read_text(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return std::unexpected(r.invalid_type("a string"));
  return r.read_string();
}

Result<bool> read_boolean(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Bool) return std::unexpected(r.invalid_type("a boolean"));
  return r.read_bool();
}

// One element outside 0 to 255 fails the whole read, and the bytes collected before it are dropped
// with the list.
Result<std::vector<uint8_t>> read_byte_array(Reader& r) { return read_list<uint8_t>(r, read_u8); }

Result<void> read_sequence(Reader& r, const std::function<Result<void>(Reader&)>& element) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Array) return std::unexpected(r.invalid_type("a sequence"));
  if (auto b = r.begin_array(); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // `element` must consume exactly one value, as `next_element` looks for a comma or bracket
    // after it. Its first error ends the walk with the reader still inside the array; for an empty
    // array it is not called.
    if (auto e = element(r); !e) return e;
  }
}

// The three outcomes are an error, true with the null consumed, and false with the value still to
// be read, so a caller can go on with another typed read.
Result<bool> take_null(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Null) return false;
  if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  return true;
}

}  // namespace velkor::platform::json
