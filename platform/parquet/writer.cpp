// The file writer. Batches are kept (shared, not copied) until they fill a row group, then each
// column's chunk of that group is encoded straight into the file buffer, so the writer holds at
// most one group's batches besides the file so far. The footer is encoded once and handed over
// without a copy, and the Arrow schema is embedded so that our own reader gets exact types back.
#include "platform/parquet/writer.h"

#include <fmt/format.h>

#include "platform/columnar/ipc_message.h"
#include "platform/text/base64.h"
#include "platform/parquet/column_writer.h"

namespace velkor::platform::parquet {

namespace {
// Appends the four magic bytes, which a Parquet file carries at both ends: the constructor writes
// the leading ones and `close` the trailing ones.
void append_magic(std::vector<uint8_t>& out) {
  size_t p = out.size();
  out.resize(p + 4);
  std::memcpy(out.data() + p, kMagic, 4);
}
}  // namespace

FileWriter::FileWriter(ParquetSchema schema, WriterOptions options)
    : schema_(std::move(schema)), options_(std::move(options)) {
  // The buffer thus holds 4 bytes before any group, so the first row group is placed at offset 4.
  append_magic(out_);
}

std::expected<FileWriter, ParquetError> FileWriter::open(columnar::SchemaPtr schema, WriterOptions options) {
  if (schema == nullptr) return std::unexpected(ParquetError::invalid_argument("no schema"));
  if (options.codec != Codec::Zstd && options.codec != Codec::Uncompressed) {
    return std::unexpected(ParquetError::unsupported("codec other than ZSTD or uncompressed"));
  }
  // `write` relies on a positive group size: with 0 its flush loop would take no rows and never
  // end.
  if (options.row_group_rows <= 0 || options.data_page_rows <= 0 || options.data_page_bytes <= 0) {
    return std::unexpected(ParquetError::invalid_argument("row group and page limits must be positive"));
  }
  auto ps = schema_from_arrow(schema);
  if (!ps) return std::unexpected(ps.error());
  return FileWriter(std::move(*ps), std::move(options));
}

// Fields are compared by position, so the same fields in another order are refused. `same` starts
// from the sizes, which keeps the loop from indexing past the shorter list.
std::expected<void, ParquetError> FileWriter::check_fields(const columnar::RecordBatch& batch) const {
  const auto& want = schema_.arrow->fields();
  const auto& got = batch.schema()->fields();
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); ++i) {
    same = want[i].name == got[i].name && want[i].type == got[i].type && want[i].nullable == got[i].nullable;
  }
  if (!same) {
    return std::unexpected(ParquetError::invalid_argument(fmt::format(
        "batch schema {} differs from writer schema {}", batch.schema()->to_string(), schema_.arrow->to_string())));
  }
  return {};
}

std::expected<void, ParquetError> FileWriter::write(const columnar::RecordBatch& batch) {
  if (closed_) return std::unexpected(ParquetError::invalid_argument("writer already closed"));
  if (auto ok = check_fields(batch); !ok) return ok;
  // An empty batch is still checked against the schema but never queued, so each pending batch has
  // at least one row.
  if (batch.num_rows() == 0) return {};
  pending_.push_back(batch);
  pending_rows_ += batch.num_rows();
  // One batch may fill several groups: with the default 131072 rows per group, 300000 rows give
  // two groups and leave 37856 pending.
  while (pending_rows_ >= options_.row_group_rows) {
    if (auto r = flush_row_group(options_.row_group_rows); !r) return r;
  }
  return {};
}

// Changes no member, which lets `encode_row_group` share it with the flushing path. The batches
// must hold at least `rows` rows counted from `first`; each caller passes a count that they do.
std::expected<EncodedRowGroup, ParquetError> FileWriter::encode_group(const std::vector<columnar::RecordBatch>& batches,
                                                                     int64_t first, int64_t rows) const {
  EncodedRowGroup out;
  RowGroup& group = out.group;
  group.num_rows = rows;
  int64_t compressed = 0;
  int64_t size = 0;
  for (size_t c = 0; c < schema_.tops.size(); ++c) {
    // The rows of this group: from the batches, in order, the first one from row `first`.
    std::vector<Segment> segments;
    int64_t need = rows;
    int64_t offset = first;
    for (const auto& b : batches) {
      if (need == 0) break;
      // With batches of 100000 rows each and a group of 131072, the segments are 100000 rows of
      // the first and 31072 of the second. Only the first batch is entered at `first`; later ones
      // start at row 0.
      int64_t take = std::min(need, b.num_rows() - offset);
      segments.push_back({b.column(c), offset, take});
      need -= take;
      offset = 0;
    }
    const TopColumn& top = schema_.tops[c];
    // `size` is the bytes of the chunks encoded so far, so this chunk's offsets count from the
    // group's start.
    auto chunk = encode_column_chunk(schema_.leaves[top.leaf], top, segments, options_, size);
    if (!chunk) return std::unexpected(chunk.error());
    // The length is read before the bytes are moved out on the next line, and likewise the totals
    // before the chunk's metadata is moved.
    size += static_cast<int64_t>(chunk->bytes.size());
    out.chunks.push_back(std::move(chunk->bytes));
    compressed += chunk->chunk.meta_data->total_compressed_size;
    group.total_byte_size += chunk->chunk.meta_data->total_uncompressed_size;
    group.columns.push_back(std::move(chunk->chunk));
  }
  group.total_compressed_size = compressed;
  return out;
}

void FileWriter::append_group(EncodedRowGroup encoded) {
  // The chunks' offsets were counted from the group's start; the group starts here.
  const int64_t base = static_cast<int64_t>(out_.size());
  RowGroup& group = encoded.group;
  group.file_offset = base;
  // Taken before the group is added to the list, so ordinals count from 0.
  group.ordinal = static_cast<int16_t>(row_groups_.size());
  for (ColumnChunk& chunk : group.columns) {
    chunk.file_offset += base;
    ColumnMetaData& md = *chunk.meta_data;
    md.data_page_offset += base;
    // A chunk without a dictionary page has no such offset, and it stays unset.
    if (md.dictionary_page_offset) *md.dictionary_page_offset += base;
  }
  for (const std::vector<uint8_t>& bytes : encoded.chunks) out_.insert(out_.end(), bytes.begin(), bytes.end());
  // `group` refers into `encoded`, so its row count is read before the move below.
  total_rows_ += group.num_rows;
  row_groups_.push_back(std::move(group));
}

// Rows are dropped only after their group has been encoded and appended; a failed encoding leaves
// the pending rows and the file buffer as they were.
std::expected<void, ParquetError> FileWriter::flush_row_group(int64_t rows) {
  auto encoded = encode_group(pending_, pending_offset_, rows);
  if (!encoded) return std::unexpected(encoded.error());
  append_group(std::move(*encoded));

  // Drop the consumed rows.
  int64_t left = rows;
  while (left > 0) {
    int64_t avail = pending_.front().num_rows() - pending_offset_;
    // A batch used up exactly is erased too, so the offset always points at an unread row. In the
    // example of 100000-row batches, the first is erased and the second continues from row 31072.
    if (avail <= left) {
      left -= avail;
      pending_.erase(pending_.begin());
      pending_offset_ = 0;
    } else {
      pending_offset_ += left;
      left = 0;
    }
  }
  pending_rows_ -= rows;
  return {};
}

std::expected<EncodedRowGroup, ParquetError> FileWriter::encode_row_group(const columnar::RecordBatch& batch) const {
  if (closed_) return std::unexpected(ParquetError::invalid_argument("writer already closed"));
  if (auto ok = check_fields(batch); !ok) return std::unexpected(ok.error());
  if (batch.num_rows() == 0 || batch.num_rows() > options_.row_group_rows) {
    return std::unexpected(ParquetError::invalid_argument(fmt::format(
        "a row group of {} rows; one group holds 1 to {}", batch.num_rows(), options_.row_group_rows)));
  }
  // A one-element list lets the shared encoder run from row 0, apart from the pending rows.
  const std::vector<columnar::RecordBatch> one{batch};
  return encode_group(one, 0, batch.num_rows());
}

std::expected<void, ParquetError> FileWriter::append_row_group(EncodedRowGroup encoded) {
  if (closed_) return std::unexpected(ParquetError::invalid_argument("writer already closed"));
  // Appending now would put this group ahead of rows that were written earlier and break the row
  // order; `end_row_group` clears the way.
  if (pending_rows_ > 0) {
    return std::unexpected(ParquetError::invalid_argument("rows written are waiting for a row group"));
  }
  append_group(std::move(encoded));
  return {};
}

std::expected<void, ParquetError> FileWriter::end_row_group() {
  if (closed_) return std::unexpected(ParquetError::invalid_argument("writer already closed"));
  // With nothing pending this succeeds without adding an empty group.
  if (pending_rows_ == 0) return {};
  return flush_row_group(pending_rows_);
}

std::expected<Bytes, ParquetError> FileWriter::close() {
  if (closed_) return std::unexpected(ParquetError::invalid_argument("writer already closed"));
  // Set before the last flush, so the writer counts as closed even when that flush fails.
  closed_ = true;
  if (pending_rows_ > 0) {
    if (auto r = flush_row_group(pending_rows_); !r) return std::unexpected(r.error());
  }
  FileMetaData md;
  md.version = 2;
  md.schema = schema_.elements;
  md.num_rows = total_rows_;
  md.row_groups = std::move(row_groups_);
  if (options_.embed_arrow_schema) {
    std::vector<uint8_t> msg = columnar::encode_schema_message(*schema_.arrow);
    md.key_value_metadata = std::vector<KeyValue>{{"ARROW:schema", text::base64_encode(msg)}};
  }
  md.created_by = options_.created_by;
  // One entry per leaf column, not per top-level field.
  md.column_orders = std::vector<bool>(schema_.leaves.size(), true);
  std::vector<uint8_t> footer;
  encode_file_metadata(md, footer);
  // One growth to the file's final size (footer, its length, the magic), not two doublings.
  out_.reserve(out_.size() + footer.size() + 8);
  out_.insert(out_.end(), footer.begin(), footer.end());
  const uint32_t len = static_cast<uint32_t>(footer.size());
  // The footer is already copied into the file buffer; swapping with an empty vector releases its
  // memory, which `clear` would keep.
  std::vector<uint8_t>().swap(footer);
  size_t p = out_.size();
  out_.resize(p + 4);
  // Readers start from the file's last 8 bytes: this length, then the magic, tell them where the
  // footer begins.
  std::memcpy(out_.data() + p, &len, 4);
  append_magic(out_);
  return Bytes(std::move(out_));
}

}  // namespace velkor::platform::parquet
