// The in-memory range source: ranges are slices of the buffer (no copy), checked against its size
// because offsets come from a file's metadata.
#include "platform/parquet/range_reader.h"

#include <fmt/format.h>

namespace velkor::platform::parquet {

std::expected<Bytes, ParquetError> MemoryRangeReader::read_range(uint64_t offset, uint64_t length) {
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    return std::unexpected(ParquetError::external(
        fmt::format("range {}+{} beyond an object of {} bytes", offset, length, bytes_.size())));
  }
  return bytes_.slice(static_cast<size_t>(offset), static_cast<size_t>(length));
}

std::expected<std::vector<Bytes>, ParquetError> MemoryRangeReader::read_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (auto [offset, length] : ranges) {
    auto b = read_range(offset, length);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace velkor::platform::parquet
