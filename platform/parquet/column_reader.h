// Decoding of one column chunk (pages to levels and values) and its assembly into an Arrow
// array. Every count and length taken from the file is checked against the bytes present.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/parquet/schema.h"
#include "platform/parquet/values.h"
#include "platform/zstd/zstd.h"

namespace velkor::platform::parquet {

// Reader limits: a page may hold at most this many values and decompress to at most this many
// bytes; a chunk at most kMaxChunkValues level entries (and slots of fixed-size lists). The
// writer refuses to write a page or chunk past them. The page limit leaves room for one byte
// array of half its size (a BYTE_ARRAY value cannot span pages) with its levels; what a read
// decodes in all stays capped by its DecodeBudget, so a larger page is no larger allocation.
inline constexpr int64_t kMaxPageValues = int64_t{1} << 24;
inline constexpr int64_t kMaxPageBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxChunkValues = int64_t{1} << 27;

// The bytes one read may still decode into, across all its row groups, columns, pages and
// dictionary references: decompressed pages while they are in use, levels, values (a dictionary
// entry once per reference) and the arrays built from them are taken from it before they are
// allocated. Passing the cap is `ParquetError::exhausted`.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t cap) : cap_(cap), left_(cap) {}
  std::expected<void, ParquetError> take(uint64_t bytes);
  // `count` items of `size` bytes each, the product checked for overflow.
  std::expected<void, ParquetError> take(uint64_t count, uint64_t size);
  // Returns bytes taken for memory that has been freed (a page once decoded).
  void give_back(uint64_t bytes) { left_ = std::min(cap_, left_ + bytes); }
  uint64_t left() const { return left_; }

 private:
  uint64_t cap_;
  uint64_t left_;
};

// Rows [first, first + count) of one row group.
struct RowWindow {
  int64_t first = 0;
  int64_t count = 0;
};

// What decoding a chunk needs for a moment and a read may share from chunk to chunk: the zstd
// decoder and the buffer each page is decompressed into. Every value is copied out of a page
// before the next is decompressed, so one buffer serves all the pages of a read and is faulted
// in once; only a large value alone in its page takes the page's buffer as its own (the next
// page then gets a fresh one). One read (one thread) at a time.
struct PageScratch {
  zstd::Decompressor zstd;
  ByteBuffer page;
  // The levels and values of the last window visit_byte_array_window decoded, kept for the next.
  std::vector<uint8_t> levels;
  Values values{PhysicalType::ByteArray, 0};
};

// Decodes the chunk's pages (`chunk` holds the bytes from its first page on) and assembles the
// column of a row group of `rows` rows with the Arrow type of `field`. `scratch`, when given,
// is used for the pages (else a scratch of the call's own).
//
// With a `window` (inside [0, rows)) the array holds the window's rows alone, and only the pages
// that hold them are decompressed and decoded (and the dictionary page), the values of a column
// that does not repeat copied out for the window's rows alone: a data page wholly
// before the window is passed over by its header, where the header tells its rows (a version 2
// page's num_rows; a version 1 page of a column that does not repeat holds num_values rows), and
// decoding stops at the first page after it. From a page whose rows its header does not tell
// (a version 1 page of a list column) on, every page is decoded, as a whole read does. The
// decoded pages meet every check of a whole read; a page passed over is not read past its
// header (neither its checksum nor its body).
//
// `lanes`, when given to a read of the whole chunk, decompresses its data pages ahead, side by
// side (up to kPagesAheadBytes of them): the pages are then decoded in order as without it, each
// from its bytes decompressed ahead, with every check and charge in the same order, so that the
// array and any error are the same. A page not decompressed ahead (past the bound, or failing)
// is decompressed in its turn and meets its error there.
using PageLanes = std::function<void(size_t count, const std::function<void(size_t)>& run)>;
inline constexpr uint64_t kPagesAheadBytes = uint64_t{32} << 20;
std::expected<columnar::ArrayPtr, ParquetError> read_column_chunk(std::span<const uint8_t> chunk,
                                                                  const ColumnMetaData& meta,
                                                                  const LeafColumn& leaf,
                                                                  const TopColumn& top,
                                                                  const columnar::Field& field,
                                                                  int64_t rows, DecodeBudget& budget,
                                                                  std::optional<RowWindow> window = std::nullopt,
                                                                  PageScratch* scratch = nullptr,
                                                                  const PageLanes* lanes = nullptr);

// Visits the rows of `window` of a column of byte arrays that does not repeat (Utf8, Binary or
// LargeUtf8), in row order: `visit(i, value)` for the window's row i, with its bytes or none for
// a null; a visit that returns false ends it. The same pages are decoded as by read_column_chunk
// with that window, with every check it makes on them; the values are decoded into buffers the
// scratch keeps from visit to visit (so a walk over many windows of a thread reuses memory
// already faulted in) and handed to `visit` from there, no array being built. The bytes handed
// to `visit` live until the visit returns.
using ByteArrayVisitor = std::function<bool(int64_t, std::optional<std::string_view>)>;
std::expected<void, ParquetError> visit_byte_array_window(std::span<const uint8_t> chunk, const ColumnMetaData& meta,
                                                          const LeafColumn& leaf, const TopColumn& top,
                                                          const columnar::Field& field, int64_t rows,
                                                          DecodeBudget& budget, RowWindow window,
                                                          PageScratch& scratch, const ByteArrayVisitor& visit);

// The first row of every data page of a chunk, in page order, followed by the chunk's row count
// as its headers tell it: the pages' row boundaries, for a caller that reads a column a page at
// a time through row windows. None when some page's header does not tell its rows (see above).
// Only the headers are read; a header that does not decode or a page that passes the chunk's
// end is the whole read's error.
std::expected<std::optional<std::vector<int64_t>>, ParquetError> data_page_rows(std::span<const uint8_t> chunk,
                                                                               const ColumnMetaData& meta,
                                                                               const LeafColumn& leaf);

}  // namespace velkor::platform::parquet
