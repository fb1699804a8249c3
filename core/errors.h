// CoreError: the error of the core checks (schema rules, types, identifiers, invariants).
#pragma once

#include <cstdint>
#include <string>

namespace velkor::core {

class CoreError {
 public:
  // Stored discriminants; never renumber.
  enum class Kind : uint8_t { Schema = 0, Type = 1, InvalidId = 2, Invariant = 3 };

  static CoreError schema(std::string message) { return {Kind::Schema, std::move(message)}; }
  static CoreError type(std::string message) { return {Kind::Type, std::move(message)}; }
  static CoreError invalid_id(std::string message) { return {Kind::InvalidId, std::move(message)}; }
  static CoreError invariant(std::string message) { return {Kind::Invariant, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "schema error: {}", "type error: {}", "invalid identifier: {}", "invariant violation: {}".
  std::string to_string() const;
  // Variant name and the quoted message: Schema("...").
  std::string debug_string() const;
  // A core error never wraps another error.

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace velkor::core
