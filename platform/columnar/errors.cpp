// The columnar layer's error constructors: one per kind, so that callers can tell a malformed
// array or IPC message from an unsupported feature or memory running out.
#include "platform/columnar/errors.h"

#include <fmt/format.h>

namespace velkor::platform::columnar {

ColumnarError ColumnarError::invalid_argument(std::string_view detail) {
  return {Kind::InvalidArgument, fmt::format("invalid argument: {}", detail)};
}

ColumnarError ColumnarError::type_mismatch(std::string_view expected, std::string_view actual) {
  return {Kind::TypeMismatch, fmt::format("expected {} array, got {}", expected, actual)};
}

ColumnarError ColumnarError::invalid_array(std::string_view detail) {
  return {Kind::Invalid, fmt::format("invalid array: {}", detail)};
}

ColumnarError ColumnarError::ipc(std::string_view detail) {
  return {Kind::Ipc, fmt::format("invalid IPC data: {}", detail)};
}

ColumnarError ColumnarError::unsupported(std::string_view detail) {
  return {Kind::Unsupported, fmt::format("unsupported: {}", detail)};
}

ColumnarError ColumnarError::exhausted(std::string_view detail) {
  return {Kind::Exhausted, fmt::format("resources exhausted: {}", detail)};
}

}  // namespace velkor::platform::columnar
