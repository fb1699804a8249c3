// A streaming pull reader over one JSON text.
//
// The caller drives the reader value by value: `peek` says what comes next, the typed reads
// consume one scalar, `begin_object`/`next_key` and `begin_array`/`next_element` walk a
// container, `skip_value` consumes any well-formed value. Nothing is built that the caller
// does not ask for, so records are read straight into their own types (see record.h).
//
// Positions: every error carries the 1-based line and the column (in bytes) of the last byte
// the reader had consumed, or of the offending byte when the fault is the next byte itself.
//
// Nesting: a reader starts with a budget of nesting levels (128 by default, so at most 127
// arrays and objects may be open at once, counted over the whole text, skipped values
// included); opening one more fails with "recursion limit exceeded".
//
// A Reader is a small value over a borrowed text: copying it makes an independent cursor at
// the same place, which is how a record holds a member back until another member is known.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace velkor::platform::json {

template <typename T>
using Result = std::expected<T, JsonError>;

enum class ValueKind : uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as read: an integer literal is an integer when it fits (non-negative in u64,
// negative in i64) and otherwise a float, like any literal with a fraction or exponent.
struct Number {
  enum class Kind : uint8_t { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  uint64_t u = 0;  // PosInt
  int64_t i = 0;   // NegInt
  double f = 0;    // Float

  bool is_integer() const { return kind != Kind::Float; }
  // The value as found, for messages: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

// The value of a well-formed JSON number literal (nothing around it) as Reader::read_number reads
// it; none when it is out of range (a float literal that overflows), where read_number fails with
// "number out of range". A literal that underflows reads as zero of its sign.
std::optional<Number> number_from_literal(std::string_view literal);

class Reader {
 public:
  static constexpr uint32_t kDefaultNestingBudget = 128;

  explicit Reader(std::string_view text, uint32_t nesting_budget = kDefaultNestingBudget)
      : text_(text), remaining_depth_(nesting_budget) {}

  // Skips whitespace and says which kind of value starts there. At the end of the text:
  // "EOF while parsing a value"; at a byte that starts no value: "expected value".
  Result<ValueKind> peek();

  // Consumes '{' (after whitespace); counts one nesting level.
  Result<void> begin_object();
  // The next member's name with escapes decoded, leaving the reader at its value; none once
  // the closing '}' has been consumed.
  Result<std::optional<std::string>> next_key();

  // Consumes '['; counts one nesting level.
  Result<void> begin_array();
  // True when another element follows (the reader is at it); false once ']' is consumed.
  Result<bool> next_element();

  Result<std::string> read_string();
  Result<Number> read_number();
  Result<bool> read_bool();
  Result<void> read_null();
  // Consumes one well-formed value of any kind.
  Result<void> skip_value();

  // Only whitespace may follow; anything else fails with "trailing characters".
  Result<void> finish();

  // An error at the current position (the last consumed byte).
  JsonError error(std::string message) const;
  // "invalid type: {found}, expected {expected}": a scalar found is consumed and described
  // ("string \"x\"", "integer `5`", "boolean `true`", "null"); a container is named
  // ("sequence", "map") and left in place.
  JsonError invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}".
  JsonError invalid_value(std::string_view found, std::string_view expected) const;

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  void advance();
  void skip_whitespace();
  // An error positioned at the next (not yet consumed) byte.
  JsonError peek_error(std::string message) const;
  Result<void> expect_literal(std::string_view rest);
  Result<uint32_t> read_hex4();
  Result<void> enter();

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  uint32_t remaining_depth_;
  // True right after a container opened: its first member or element needs no comma.
  bool first_ = false;
};

}  // namespace velkor::platform::json
