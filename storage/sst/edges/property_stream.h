// Property streams of an edge table: one Arrow IPC stream per property, holding one nullable
// Utf8 column named after the property, one row per edge (null where the edge lacks it).
//
// The stream is the Arrow IPC streaming format (schema message, record batches of 1024 rows
// with a shorter last one and never an empty one, end-of-stream marker; metadata V5, no buffer
// compression, 64-byte alignment). Stored with codec 1 it is one zstd frame (level 3).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "storage/errors.h"

namespace velkor::storage::edges {

struct EncodedStream {
  std::vector<uint8_t> bytes;
  uint8_t codec = 0;
};

// A stream decompresses to at most this many bytes (one property of one edge table; the texts
// read from it take about as much again). Larger streams are refused, not read, and the writer
// refuses to compress one.
inline constexpr uint64_t kMaxPropertyStreamBytes = uint64_t{1} << 30;

// One optional text per row.
using PropertyTexts = std::vector<std::optional<std::string>>;

// Collects one stream's rows and encodes them batch by batch. Texts are borrowed: they must
// outlive the next `push` that completes a batch, or `finish`.
class PropertyStreamWriter {
 public:
  static constexpr size_t kBatchRows = 1024;
  // A Utf8 column has signed 32-bit offsets: one batch's texts must total at most this.
  static constexpr uint64_t kMaxBatchTextBytes = 0x7FFFFFFF;

  // The limits are parameters only so that their refusals can be shown with small data.
  explicit PropertyStreamWriter(std::string name, uint64_t max_batch_text_bytes = kMaxBatchTextBytes,
                                uint64_t max_stream_bytes = kMaxPropertyStreamBytes);
  PropertyStreamWriter(PropertyStreamWriter&&) noexcept;
  PropertyStreamWriter& operator=(PropertyStreamWriter&&) noexcept;
  ~PropertyStreamWriter();

  // Appends a row; a full buffer is encoded as one batch. Texts that would overflow the
  // column's 32-bit offsets are refused with an invariant error naming the stream.
  std::expected<void, StorageError> push(std::optional<std::string_view> text);
  // None when no row had a value (the stream is not written); else the stored bytes, zstd
  // compressed (codec 1) when `compress` is set, raw (codec 0) otherwise. A stream the readers
  // would not decompress (past kMaxPropertyStreamBytes) is refused with an invariant error.
  std::expected<std::optional<EncodedStream>, StorageError> finish(bool compress);

  const std::string& name() const { return name_; }

 private:
  struct Ipc;
  std::expected<void, StorageError> write_batch();

  std::string name_;
  uint64_t max_batch_text_bytes_;
  uint64_t max_stream_bytes_;
  std::vector<std::optional<std::string_view>> rows_;
  uint64_t batch_text_bytes_ = 0;
  bool has_value_ = false;
  std::unique_ptr<Ipc> ipc_;  // absent until the first batch is written
};

// Decodes a stored stream (codec 0 raw, 1 zstd) into exactly `edge_count` optional texts. A zstd
// stream (all its frames together) may decompress to at most `max_bytes`; memory running out is
// an error value, never an exception.
std::expected<PropertyTexts, StorageError> decode_property_stream(std::string_view name, platform::Bytes stored,
                                                                  uint8_t codec, uint64_t edge_count,
                                                                  uint64_t max_bytes = kMaxPropertyStreamBytes);

}  // namespace velkor::storage::edges
