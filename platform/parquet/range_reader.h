// A source of byte ranges of one object (a file, an object-store object, a buffer).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/parquet/errors.h"

namespace velkor::platform::parquet {

// Implementations wrap their own failures with ParquetError::external so that the source's
// text stays in the message. Calls may block; an implementation is used by one reader at a
// time unless it says otherwise.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // The object's length in bytes.
  virtual uint64_t size() const = 0;
  // Exactly the bytes [offset, offset + length).
  virtual std::expected<Bytes, ParquetError> read_range(uint64_t offset, uint64_t length) = 0;
  // Several ranges (offset, length) in one request; results in the same order.
  virtual std::expected<std::vector<Bytes>, ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) = 0;
};

// A RangeReader over bytes in memory; slices share the buffer.
class MemoryRangeReader : public RangeReader {
 public:
  explicit MemoryRangeReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  std::expected<Bytes, ParquetError> read_range(uint64_t offset, uint64_t length) override;
  std::expected<std::vector<Bytes>, ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) override;

 private:
  Bytes bytes_;
};

}  // namespace velkor::platform::parquet
