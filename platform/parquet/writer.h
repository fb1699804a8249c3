// Parquet file writer over an in-memory buffer.
//
// Rows are handed over as record batches of the writer's schema and fill row groups of at most
// `row_group_rows` rows in row order; `close` writes the last (partial) group and the footer.
// Every column chunk gets statistics (min, max, null count; a byte array longer than
// `statistics_bound_bytes` as a short inexact bound, statistics.h) and data pages of
// format version 2: RLE/bit-packed levels, then PLAIN or dictionary (RLE_DICTIONARY) values,
// compressed with the codec. A dictionary is used for a chunk when its page fits the limit and
// the dictionary form is smaller than PLAIN. Every page carries the CRC-32 of its stored bytes
// (the optional `crc` of its header). No page or chunk passes the readers' limits
// (column_reader.h): a value too large for a page is refused, never written. The Arrow schema
// is embedded under the footer key "ARROW:schema" (base64 of its IPC schema message).
//
// A row group may also be encoded apart from the file (`encode_row_group`, which touches no
// writer state, so several may run at once on different threads) and then appended in order
// (`append_row_group`): the file's bytes are those `write` and `end_row_group` give for the same
// batches.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/columnar/record_batch.h"
#include "platform/parquet/errors.h"
#include "platform/parquet/format.h"
#include "platform/parquet/schema.h"

namespace velkor::platform::parquet {

struct WriterOptions {
  Codec codec = Codec::Zstd;  // Zstd or Uncompressed
  int zstd_level = 6;
  bool dictionary = true;
  int64_t dictionary_page_bytes = 1 << 20;
  int64_t data_page_bytes = 1 << 20;
  int64_t data_page_rows = 20000;
  int64_t row_group_rows = 131072;
  bool embed_arrow_schema = true;
  // The longest byte-array minimum or maximum stored as it is; a longer one becomes a prefix
  // (minimum) or a raised prefix (maximum), marked inexact. Readers still skip row groups by
  // them, and a large value no longer sits in the footer whole.
  int64_t statistics_bound_bytes = 64;
  std::string created_by = "velkor version 0.16.0";
};

// One row group encoded apart from the file: each column chunk's pages, in column order, with
// every offset counted from the group's first byte until append_row_group places it.
struct EncodedRowGroup {
  RowGroup group;
  std::vector<std::vector<uint8_t>> chunks;
};

class FileWriter {
 public:
  static std::expected<FileWriter, ParquetError> open(columnar::SchemaPtr schema, WriterOptions options = {});

  // The batch's schema must have the writer's fields (names, types, nullability).
  std::expected<void, ParquetError> write(const columnar::RecordBatch& batch);
  // Ends the current row group early: the rows written so far and not yet in a row group become
  // one (nothing happens when there are none). Lets a caller bound row groups by bytes as well.
  std::expected<void, ParquetError> end_row_group();
  // Encodes `batch` (the writer's fields, at most row_group_rows rows, at least one) as one row
  // group without changing the writer; safe to call from several threads at once.
  std::expected<EncodedRowGroup, ParquetError> encode_row_group(const columnar::RecordBatch& batch) const;
  // Appends a group from encode_row_group as the file's next row group. Refused while rows
  // handed to `write` are waiting for a row group.
  std::expected<void, ParquetError> append_row_group(EncodedRowGroup encoded);
  // Writes what is left and the footer; the writer is spent afterwards.
  std::expected<Bytes, ParquetError> close();

 private:
  FileWriter(ParquetSchema schema, WriterOptions options);
  std::expected<void, ParquetError> check_fields(const columnar::RecordBatch& batch) const;
  // The `rows` rows of `batches` from row `first` of the first one, as one row group.
  std::expected<EncodedRowGroup, ParquetError> encode_group(const std::vector<columnar::RecordBatch>& batches,
                                                            int64_t first, int64_t rows) const;
  void append_group(EncodedRowGroup encoded);
  std::expected<void, ParquetError> flush_row_group(int64_t rows);

  ParquetSchema schema_;
  WriterOptions options_;
  std::vector<uint8_t> out_;
  std::vector<RowGroup> row_groups_;
  int64_t total_rows_ = 0;
  // Rows written by the caller but not yet in a row group: whole batches, the first one
  // starting at pending_offset_.
  std::vector<columnar::RecordBatch> pending_;
  int64_t pending_offset_ = 0;
  int64_t pending_rows_ = 0;
  bool closed_ = false;
};

}  // namespace velkor::platform::parquet
