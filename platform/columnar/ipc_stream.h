// Arrow IPC streaming format: a schema message, record batch messages, an end-of-stream marker
// (framing in ipc_message.h). Written with metadata V5, no buffer compression, no dictionaries,
// and 64-byte alignment of the metadata and of every body buffer.
//
// Record batch body: for each field depth first, one FieldNode {length, null_count} and the
// type's buffers in order: validity (length 0 when nothing is null), then values / offsets and
// data as the layout in array.h lists them. Buffer {offset, length} is relative to the body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/columnar/record_batch.h"

namespace velkor::platform::columnar {

class IpcStreamWriter {
 public:
  explicit IpcStreamWriter(SchemaPtr schema);

  // Appends one batch; its schema must equal the writer's.
  std::expected<void, ColumnarError> write(const RecordBatch& batch);
  // Ends the stream (end-of-stream marker) and hands over its bytes; the writer is spent.
  std::expected<Bytes, ColumnarError> finish();

 private:
  SchemaPtr schema_;
  std::vector<uint8_t> out_;
  bool finished_ = false;
};

// Reads a stream held in memory; batches share the input's buffer. No exception leaves it: an
// allocation that fails is a `ColumnarError::exhausted`.
class IpcStreamReader {
 public:
  // Reads the schema message.
  static std::expected<IpcStreamReader, ColumnarError> open(Bytes stream);

  const SchemaPtr& schema() const { return schema_; }
  // The next batch, or nullopt at the end-of-stream marker (or the end of the input).
  std::expected<std::optional<RecordBatch>, ColumnarError> next();
  std::expected<std::vector<RecordBatch>, ColumnarError> read_all();

 private:
  static std::expected<IpcStreamReader, ColumnarError> open_unguarded(Bytes stream);
  std::expected<std::optional<RecordBatch>, ColumnarError> next_unguarded();
  IpcStreamReader(Bytes stream, SchemaPtr schema, uint64_t pos)
      : stream_(std::move(stream)), schema_(std::move(schema)), pos_(pos) {}
  Bytes stream_;
  SchemaPtr schema_;
  uint64_t pos_;
  bool done_ = false;
};

}  // namespace velkor::platform::columnar
