// Span and Identifier: the two small values every token, syntax node and diagnostic carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkor::query {

// A half-open byte range [start, end) of the query text. Offsets count UTF-8 bytes, not
// characters. An empty span marks a position (for example the end of the text).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  // The smallest span covering both.
  static Span cover(Span a, Span b) {
    return {a.start < b.start ? a.start : b.start, a.end > b.end ? a.end : b.end};
  }
  // "[start..end)", the form messages of every layer print.
  std::string to_string() const;

  friend bool operator==(const Span&, const Span&) = default;
};

// A name as written in the query: variables, labels, relationship types, property and map keys,
// function-name parts, aliases. `quoted` records that it was written in backticks; the text form
// of expressions keeps that quoting, and equality compares it.
struct Identifier {
  std::string name;
  Span span;
  bool quoted = false;

  friend bool operator==(const Identifier&, const Identifier&) = default;
};

}  // namespace velkor::query

template <>
struct fmt::formatter<velkor::query::Span> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velkor::query::Span& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
