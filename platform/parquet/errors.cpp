// The Parquet layer's error constructors. A damaged file, an unsupported feature, a caller's
// mistake, a failure of the byte source and memory running out are kept apart, so that storage
// can report damage as corruption and running out as a resource error.
#include "platform/parquet/errors.h"

#include <fmt/format.h>

namespace velkor::platform::parquet {

ParquetError ParquetError::corrupt(std::string_view detail) {
  return {Kind::Corrupt, fmt::format("corrupt parquet file: {}", detail)};
}

ParquetError ParquetError::unsupported(std::string_view detail) {
  return {Kind::Unsupported, fmt::format("unsupported parquet feature: {}", detail)};
}

ParquetError ParquetError::invalid_argument(std::string_view detail) {
  return {Kind::InvalidArgument, fmt::format("invalid parquet request: {}", detail)};
}

ParquetError ParquetError::external(std::string_view source_text) {
  return {Kind::External, fmt::format("external error: {}", source_text)};
}

ParquetError ParquetError::exhausted(std::string_view detail) {
  return {Kind::Exhausted, fmt::format("parquet read exhausted its resources: {}", detail)};
}

ParquetError ParquetError::out_of_memory(std::string_view detail) {
  return {Kind::Exhausted, fmt::format("parquet write ran out of memory: {}", detail)};
}

}  // namespace velkor::platform::parquet
