// The error of the JSON reader and writer.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::platform::json {

struct JsonError {
  std::string message;
  uint64_t line = 0;    // 1-based; 0 when the error has no position (writer errors)
  uint64_t column = 0;  // 1-based

  // "{message} at line {line} column {column}", or the bare message without a position.
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace velkor::platform::json
