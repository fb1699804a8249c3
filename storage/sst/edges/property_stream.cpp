// Edge property streams, written and read. The writer encodes 1024 rows per record batch, so the
// texts of a large table are encoded as they arrive rather than all held at once, and refuses a
// stream the reader would refuse. The reader decompresses into a buffer bounded by the stream
// limit, takes only a Utf8 first column, requires exactly the table's edge count of rows, and
// turns running out of memory into an error value.
#include "storage/sst/edges/property_stream.h"

#include "storage/sst/errors.h"

#include "platform/columnar/builder.h"
#include "platform/columnar/ipc_stream.h"
#include "platform/runtime/no_throw.h"
#include "platform/zstd/zstd.h"

namespace velkor::storage::edges {

namespace {

// Used by the writer alone; zstd frames decode without knowing their level, so changing it alters
// stored bytes but not readability.
constexpr int kZstdLevel = 3;

}  // namespace

namespace col = platform::columnar;

// The schema is kept beside the writer so that each batch is made with the same schema object the
// stream was opened with.
struct PropertyStreamWriter::Ipc {
  col::SchemaPtr schema;
  col::IpcStreamWriter writer;
};

PropertyStreamWriter::PropertyStreamWriter(std::string name, uint64_t max_batch_text_bytes, uint64_t max_stream_bytes)
    : name_(std::move(name)), max_batch_text_bytes_(max_batch_text_bytes), max_stream_bytes_(max_stream_bytes) {
  rows_.reserve(kBatchRows);
}
// The move operations and the destructor are defined here because unique_ptr<Ipc> needs the
// complete Ipc type, which the header only declares.
PropertyStreamWriter::PropertyStreamWriter(PropertyStreamWriter&&) noexcept = default;
PropertyStreamWriter& PropertyStreamWriter::operator=(PropertyStreamWriter&&) noexcept = default;
PropertyStreamWriter::~PropertyStreamWriter() = default;

std::expected<void, StorageError> PropertyStreamWriter::push(std::optional<std::string_view> text) {
  if (text) {
    has_value_ = true;
    // Written as a subtraction so that a huge size cannot wrap the sum; batch_text_bytes_ never
    // exceeds the limit, so the difference is not negative. With a limit of 10 and 7 bytes held, a
    // text of 3 is accepted and one of 4 refused. A refused text is not added as a row.
    if (text->size() > max_batch_text_bytes_ - batch_text_bytes_) {
      return std::unexpected(sst_errors::text_column_overflow(name_, batch_text_bytes_ + text->size()));
    }
    batch_text_bytes_ += text->size();
  }
  rows_.push_back(text);
  if (rows_.size() == kBatchRows) return write_batch();
  return {};
}

std::expected<void, StorageError> PropertyStreamWriter::write_batch() {
  // Keeps empty batches out of the stream: after exactly 2048 rows, push has already written both
  // batches and finish arrives with nothing buffered.
  if (rows_.empty()) return {};
  col::StringBuilder builder(col::DataType::utf8());
  builder.reserve(static_cast<int64_t>(rows_.size()), static_cast<int64_t>(batch_text_bytes_));
  for (const auto& r : rows_) {
    if (!r) {
      builder.append_null();
      continue;
    }
    if (auto ok = builder.append(*r); !ok) return std::unexpected(sst_errors::property_batch(name_, ok.error().text()));
  }
  auto column = builder.finish();
  if (!column) return std::unexpected(sst_errors::property_batch(name_, column.error().text()));
  // Created by the first batch, even one holding only nulls, and then reused, so all batches land
  // in one stream.
  if (!ipc_) {
    auto schema = std::make_shared<const col::Schema>(std::vector<col::Field>{col::Field(name_, col::DataType::utf8(), true)});
    ipc_ = std::make_unique<Ipc>(Ipc{schema, col::IpcStreamWriter(schema)});
  }
  auto batch = col::RecordBatch::make(ipc_->schema, static_cast<int64_t>(rows_.size()), {*column});
  if (!batch) return std::unexpected(sst_errors::property_batch(name_, batch.error().text()));
  if (auto ok = ipc_->writer.write(*batch); !ok) return std::unexpected(sst_errors::ipc_write(name_, ok.error().text()));
  // Reached only once the batch is written, which ends the need for the borrowed texts. The text
  // limit applies per batch, so its count restarts with the rows.
  rows_.clear();
  batch_text_bytes_ = 0;
  return {};
}

std::expected<std::optional<EncodedStream>, StorageError> PropertyStreamWriter::finish(bool compress) {
  // Decided on values, not on rows: after 1500 null rows one batch of 1024 has been encoded, yet
  // the result is none and that work is dropped.
  if (!has_value_) return std::nullopt;
  if (auto ok = write_batch(); !ok) return std::unexpected(ok.error());
  // Can happen when the only text pushed was refused: has_value_ is already set, but no row was
  // buffered and so no batch created the writer.
  if (!ipc_) return std::unexpected(sst_errors::stream_without_writer(name_));
  auto bytes = ipc_->writer.finish();
  if (!bytes) return std::unexpected(sst_errors::ipc_finish(name_, bytes.error().text()));
  // Raw streams skip the size limit, matching the reader, which applies max_bytes only when it
  // decompresses.
  if (!compress) return EncodedStream{bytes->to_vector(), 0};
  // Compares the size before compression, because that is what the reader's decompression limit
  // measures.
  if (bytes->size() > max_stream_bytes_) {
    return std::unexpected(sst_errors::property_stream_too_large(name_, bytes->size(), max_stream_bytes_));
  }
  auto z = platform::zstd::compress(bytes->span(), kZstdLevel);
  if (!z) return std::unexpected(sst_errors::zstd_encode(name_, z.error()));
  return EncodedStream{std::move(*z), 1};
}

namespace {

// Allocations here may throw; decode_property_stream wraps the call for that reason, so call this
// only through it.
std::expected<PropertyTexts, StorageError> decode_unguarded(std::string_view name, platform::Bytes stored,
                                                            uint8_t codec, uint64_t edge_count, uint64_t max_bytes) {
  platform::Bytes ipc_bytes;
  if (codec == 0) {
    ipc_bytes = std::move(stored);
  } else if (codec == 1) {
    auto raw = platform::zstd::decompress(stored.span(), max_bytes);
    if (!raw) {
      // Only corrupt data is reported as a decoding fault; every other kind of failure is reported
      // as exhaustion.
      if (raw.error().kind == platform::zstd::ZstdError::Kind::Corrupt) {
        return std::unexpected(sst_errors::zstd_decode(name, raw.error().text));
      }
      return std::unexpected(sst_errors::property_stream_exhausted(name, raw.error().text));
    }
    ipc_bytes = platform::Bytes(std::move(*raw));
  } else {
    return std::unexpected(sst_errors::unknown_codec(codec, name));
  }
  auto reader = col::IpcStreamReader::open(std::move(ipc_bytes));
  if (!reader) return std::unexpected(sst_errors::ipc_reader(name, reader.error().text()));
  // Not reserved from edge_count, so memory grows with the rows really present and not with a
  // number the caller passes in.
  PropertyTexts texts;
  uint64_t rows = 0;
  while (true) {
    auto next = reader->next();
    if (!next) return std::unexpected(sst_errors::ipc_batch(name, next.error().text()));
    if (!next->has_value()) break;
    const col::RecordBatch& batch = **next;
    // Must precede column(0). Columns after the first are ignored.
    if (batch.num_columns() == 0) return std::unexpected(sst_errors::ipc_batch_without_columns(name));
    auto column = col::StringArray::from(batch.column(0));
    if (!column) return std::unexpected(sst_errors::ipc_column_not_utf8(name));
    int64_t n = column->length();
    rows += static_cast<uint64_t>(n);
    // Rows past edge_count are counted but not kept: the total is reported below.
    for (int64_t i = 0; i < n && texts.size() < edge_count; ++i) {
      if (column->is_null(i)) {
        texts.emplace_back(std::nullopt);
      } else {
        // Copies the text, so the result does not depend on the batch or the stream's buffer.
        texts.emplace_back(std::string(column->value(i)));
      }
    }
  }
  // Catches both directions. For 1500 edges, batches of 1024 and 476 rows pass; 2048 rows keep
  // 1500 texts but still fail with the full count, and a short stream fails as well.
  if (rows != edge_count) return std::unexpected(sst_errors::stream_row_count(name, rows, edge_count));
  return texts;
}

}  // namespace

std::expected<PropertyTexts, StorageError> decode_property_stream(std::string_view name, platform::Bytes stored,
                                                                  uint8_t codec, uint64_t edge_count,
                                                                  uint64_t max_bytes) {
  // The first lambda turns a caught failure into an error naming the stream; the second does the
  // work and takes over `stored`, which is empty for any later use.
  return platform::runtime::no_throw(
      [&](std::string_view what) { return sst_errors::property_stream_exhausted(name, what); },
      [&] { return decode_unguarded(name, std::move(stored), codec, edge_count, max_bytes); });
}


}  // namespace velkor::storage::edges
