// Decoding of one column chunk (pages to levels and values) and its assembly into an Arrow
// array. Every count and length taken from the file is checked against the bytes present.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/parquet/schema.h"
#include "platform/parquet/values.h"

namespace velkor::platform::parquet {

// Reader limits: a page may hold at most this many values and decompress to at most this many
// bytes; a chunk at most kMaxChunkValues level entries (and slots of fixed-size lists).
inline constexpr int64_t kMaxPageValues = int64_t{1} << 24;
inline constexpr int64_t kMaxPageBytes = int64_t{1} << 28;
inline constexpr int64_t kMaxChunkValues = int64_t{1} << 27;
// Decoded values of one chunk may take at most this many bytes (dictionaries expand).
inline constexpr size_t kMaxChunkBytes = size_t{1} << 31;

// Decodes the chunk's pages (`chunk` holds the bytes from its first page on) and assembles the
// column of a row group of `rows` rows with the Arrow type of `field`.
std::expected<columnar::ArrayPtr, ParquetError> read_column_chunk(std::span<const uint8_t> chunk,
                                                                  const ColumnMetaData& meta,
                                                                  const LeafColumn& leaf,
                                                                  const TopColumn& top,
                                                                  const columnar::Field& field,
                                                                  int64_t rows);

}  // namespace velkor::platform::parquet
