// JsonError's display and debug texts, with the position, so that a fault in a stored record
// points at the line and column where reading stopped.
#include "platform/json/error.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"

namespace velkor::platform::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug_string() const {
  return fmt::format("JsonError {{ message: {}, line: {}, column: {} }}",
                     text::quoted_debug_text(message), line, column);
}

}  // namespace velkor::platform::json
