// Encoding of one column chunk: levels and values of a top-level column over a run of rows,
// split into data pages, with its dictionary page and statistics.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/parquet/schema.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {

// Rows [start, start + length) of one column array.
struct Segment {
  columnar::ArrayPtr array;
  int64_t start = 0;
  int64_t length = 0;
};

struct EncodedChunk {
  ColumnChunk chunk;           // offsets already absolute (chunk starts at `file_offset`)
  std::vector<uint8_t> bytes;  // pages, to be appended at file_offset
};

std::expected<EncodedChunk, ParquetError> encode_column_chunk(const LeafColumn& leaf, const TopColumn& top,
                                                              std::span<const Segment> segments,
                                                              const WriterOptions& options,
                                                              int64_t file_offset);

}  // namespace velkor::platform::parquet
