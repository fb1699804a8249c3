// Arrow IPC encapsulated messages and the schema message.
//
// Encapsulated message (little-endian), as written:
//   u32  continuation marker 0xFFFFFFFF
//   i32  metadata length L (flatbuffer plus padding; 8 + L is a multiple of 64)
//   L    `Message` flatbuffer (version V5, header Schema or RecordBatch, bodyLength)
//   body bodyLength bytes; every buffer starts at a multiple of 64 inside the body
// End of stream: 0xFFFFFFFF followed by a zero length. A reader also accepts the pre-1.0 form
// without the continuation marker (a bare length).
//
// Flatbuffer field ids used (stored; never renumber): Message {version 0, header_type 1,
// header 2, bodyLength 3}; Schema {endianness 0, fields 1, custom_metadata 2}; Field {name 0,
// nullable 1, type_type 2, type 3, dictionary 4, children 5, custom_metadata 6}; KeyValue
// {key 0, value 1}; RecordBatch {length 0, nodes 1, buffers 2, compression 3}.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/columnar/data_type.h"
#include "platform/columnar/errors.h"
#include "platform/columnar/flatbuf.h"

namespace velkor::platform::columnar {

// Message header kinds of the `MessageHeader` union (stored; never renumber).
enum class MessageKind : uint8_t { Schema = 1, DictionaryBatch = 2, RecordBatch = 3 };

// The encapsulated schema message alone: what the Parquet footer's "ARROW:schema" carries
// (base64-encoded) and the first message of an IPC stream.
std::vector<uint8_t> encode_schema_message(const Schema& schema);
// Accepts the message with or without its continuation marker and length prefix.
std::expected<SchemaPtr, ColumnarError> decode_schema_message(std::span<const uint8_t> bytes);

namespace ipc {

// Frames a Message flatbuffer: marker, padded length, metadata. The body follows separately.
void append_message(std::vector<uint8_t>& out, const fb::ObjectPtr& message);
fb::ObjectPtr message(MessageKind kind, fb::ObjectPtr header, int64_t body_length);
fb::ObjectPtr schema_table(const Schema& schema);

struct RawMessage {
  fb::TableView message;
  MessageKind kind;
  fb::TableView header;
  uint64_t body_offset;  // position of the body in the input
  uint64_t body_length;
};

// Reads the message at `pos`; nullopt at the end-of-stream marker or at the end of the input.
// `next_pos` receives the position after the message's body.
struct MessageAt {
  std::optional<RawMessage> message;
  uint64_t next_pos;
};
std::expected<MessageAt, ColumnarError> read_message(std::span<const uint8_t> input, uint64_t pos);
std::expected<SchemaPtr, ColumnarError> schema_from(const fb::TableView& schema);

}  // namespace ipc
}  // namespace velkor::platform::columnar
