// The little JSON the GCS back end reads (object metadata, listings, token answers, service-
// account keys) and writes (JWT claims): a value tree read with the project's JSON reader.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::objstore::gcs_json {

struct Value {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // Member lookup; a shared null for absent members or non-objects.
  const Value& operator[](std::string_view name) const;
  // The text of a string, or the literal of a number; nullopt otherwise.
  std::optional<std::string> str() const;
  std::optional<uint64_t> u64() const;  // from a number or a decimal string
};

// Parses one JSON text. The error names the line and column, never the text.
std::expected<Value, std::string> parse(std::string_view text);

// A JSON string literal of `text` (quotes included).
std::string quote(std::string_view text);

}  // namespace velkor::platform::objstore::gcs_json
