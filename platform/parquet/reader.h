// Parquet file reader: footer metadata (shared, cacheable), per-chunk statistics, row-group
// selection and column projection, over bytes held in memory or a byte-range source.
//
// Footer: the last 8 bytes are the metadata length (u32 little-endian) and "PAR1"; the
// metadata lies directly before them. Opening checks the magics, that the length fits the
// file, that the metadata decodes, and that every column chunk's byte range lies inside the
// file before the footer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/columnar/record_batch.h"
#include "platform/parquet/column_reader.h"
#include "platform/parquet/errors.h"
#include "platform/parquet/format.h"
#include "platform/parquet/range_reader.h"
#include "platform/parquet/schema.h"

namespace velkor::platform::parquet {

// A column chunk's statistics; values in their PLAIN form, in the column's sort order.
struct ColumnStatistics {
  std::optional<std::string> min, max;
  std::optional<int64_t> null_count;
};

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Every call below returns errors as values, never throws: memory running out while reading is
// `ParquetError::exhausted`.
class FileMetadata {
 public:
  // Decodes the metadata bytes of a file of `file_size` bytes.
  static std::expected<std::shared_ptr<const FileMetadata>, ParquetError> parse(std::span<const uint8_t> metadata,
                                                                                uint64_t file_size);

  const FileMetaData& thrift() const { return md_; }
  const ParquetSchema& schema() const { return schema_; }
  const columnar::SchemaPtr& arrow_schema() const { return schema_.arrow; }
  int64_t num_rows() const { return md_.num_rows; }
  size_t num_row_groups() const { return md_.row_groups.size(); }
  int64_t row_group_rows(size_t group) const { return md_.row_groups[group].num_rows; }
  size_t num_leaves() const { return schema_.leaves.size(); }
  const LeafColumn& leaf(size_t i) const { return schema_.leaves[i]; }
  // The first leaf column whose own name equals `name`.
  std::optional<size_t> find_leaf(std::string_view name) const;
  // Statistics of a chunk, when it carries any.
  std::optional<ColumnStatistics> statistics(size_t group, size_t leaf) const;
  // Bytes of a column chunk (dictionary page included).
  ByteRange chunk_range(size_t group, size_t leaf) const;
  // The footer value of a key.
  std::optional<std::string_view> key_value(std::string_view key) const;

 private:
  static std::expected<std::shared_ptr<const FileMetadata>, ParquetError> parse_unguarded(
      std::span<const uint8_t> metadata, uint64_t file_size);
  FileMetaData md_;
  ParquetSchema schema_;
};

using MetadataPtr = std::shared_ptr<const FileMetadata>;

// What one read call may decode into, across all its row groups, columns, pages and dictionary
// references (see DecodeBudget): far above a real table's row group, far below what a damaged or
// hostile file could otherwise make a reader allocate.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{2} << 30;

// Selection of what to read; absent means everything. Leaf indices select the top-level
// columns they belong to, in schema order. `rows` reads a window of one row group: exactly one
// group must be selected (`row_groups` naming one, or a file of one group), the window must lie
// inside it, and the one batch returned holds the window's rows alone, only the pages holding
// them being decoded (read_column_chunk). A ranged read still fetches the kept chunks whole.
// `lanes`, when set, decompresses the pages of each column read whole ahead, side by side
// (read_column_chunk); the batches and errors are the same.
struct ReadOptions {
  std::optional<std::vector<size_t>> row_groups;
  std::optional<std::vector<size_t>> leaves;
  std::optional<RowWindow> rows;
  uint64_t max_decoded_bytes = kMaxDecodedBytes;
  PageLanes lanes;
};

// Metadata of a whole file held in memory.
std::expected<MetadataPtr, ParquetError> read_metadata(std::span<const uint8_t> file);

// Reads the selected row groups of a file in memory, one record batch per row group.
std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches(const Bytes& file,
                                                                             const MetadataPtr& metadata,
                                                                             const ReadOptions& options = {});

// Reads the rows of one row group that the pages holding row `row` share: for every selected
// column the data page that holds the row, and of those pages the rows they all hold (the
// columns' pages need not start at the same rows). Such windows of one selection never overlap:
// they are the cells of the pages' common bounds. A column whose page headers do not tell their
// rows (data_page_rows) keeps the window to the row itself. `options` as for a row window
// (exactly one row group, `row` inside it), without `rows` of its own; only the pages of the
// window are decoded, with every check of a window read. `whole_window`, when given, is told
// the window before anything is decoded and says whether to read it whole; when it says no,
// the batch holds row `row` alone (from the same pages).
struct PageWindowBatch {
  columnar::RecordBatch batch;
  RowWindow window;  // the rows of the group the batch holds
  RowWindow pages;   // the rows the pages holding `row` share
};
using WholeWindow = std::function<bool(RowWindow)>;
std::expected<PageWindowBatch, ParquetError> read_page_window(const Bytes& file, const MetadataPtr& metadata,
                                                              const ReadOptions& options, int64_t row,
                                                              const WholeWindow& whole_window = {});

// The rows of `options.rows` of one column of byte arrays that does not repeat, visited in row
// order without building an array (visit_byte_array_window): `options` select exactly one row
// group and one column and carry the window. The same chunk is fetched and the same pages
// decoded, with the same checks and errors, as read_batches with those options.
std::expected<void, ParquetError> visit_byte_arrays(const Bytes& file, const MetadataPtr& metadata,
                                                    const ReadOptions& options, const ByteArrayVisitor& visit);
std::expected<void, ParquetError> visit_byte_arrays_ranged(RangeReader& source, const MetadataPtr& metadata,
                                                           const ReadOptions& options, const ByteArrayVisitor& visit);

// The row boundaries of the data pages of one column chunk of a file in memory, as
// data_page_rows gives them (`group` and `leaf` must exist).
std::expected<std::optional<std::vector<int64_t>>, ParquetError> chunk_page_rows(const Bytes& file,
                                                                                const FileMetadata& metadata,
                                                                                size_t group, size_t leaf);

// Ranged reads. `load_metadata` fetches the last min(size, prefetch) bytes in one request and
// a second range only when the metadata is longer than that. `read_batches_ranged` fetches
// the kept column chunks in one multi-range request.
inline constexpr uint64_t kFooterPrefetch = 262144;
std::expected<MetadataPtr, ParquetError> load_metadata(RangeReader& source, uint64_t prefetch = kFooterPrefetch);
std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches_ranged(RangeReader& source,
                                                                                    const MetadataPtr& metadata,
                                                                                    const ReadOptions& options = {});
// read_page_window over a ranged source: the kept chunks in one multi-range request.
std::expected<PageWindowBatch, ParquetError> read_page_window_ranged(RangeReader& source, const MetadataPtr& metadata,
                                                                     const ReadOptions& options, int64_t row,
                                                                     const WholeWindow& whole_window = {});

}  // namespace velkor::platform::parquet
