// Parquet file layout and the Thrift structures of its metadata (the subset this system writes
// and reads; unknown fields are skipped when decoding).
//
// File: "PAR1", column chunks (each: optional dictionary page, data pages; every page a Thrift
// `PageHeader` followed by its bytes), the Thrift `FileMetaData`, its length as u32
// little-endian, "PAR1". Enum values below are stored; never renumber.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/parquet/errors.h"

namespace velkor::platform::parquet {

inline constexpr char kMagic[4] = {'P', 'A', 'R', '1'};

enum class PhysicalType : int32_t {
  Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5, ByteArray = 6,
  FixedLenByteArray = 7,
};
enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };
enum class ConvertedType : int32_t {
  Utf8 = 0, Map = 1, MapKeyValue = 2, List = 3, Date = 6, TimestampMillis = 9,
  TimestampMicros = 10, Uint8 = 11, Uint16 = 12, Uint32 = 13, Uint64 = 14, Int8 = 15,
  Int16 = 16, Int32 = 17, Int64 = 18, Json = 19,
};
enum class Encoding : int32_t {
  Plain = 0, PlainDictionary = 2, Rle = 3, BitPacked = 4, DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6, DeltaByteArray = 7, RleDictionary = 8, ByteStreamSplit = 9,
};
enum class Codec : int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Zstd = 6 };
enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

// LogicalType union member ids (stored).
enum class LogicalKind : int16_t {
  None = 0, String = 1, Map = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, Time = 7,
  Timestamp = 8, Integer = 10, Unknown = 11, Json = 12, Bson = 13, Uuid = 14, Float16 = 15,
};
enum class LogicalTimeUnit : int16_t { Millis = 1, Micros = 2, Nanos = 3 };

struct LogicalType {
  LogicalKind kind = LogicalKind::None;
  bool adjusted_to_utc = false;                       // Time, Timestamp
  LogicalTimeUnit unit = LogicalTimeUnit::Micros;     // Time, Timestamp
  int8_t bit_width = 0;                               // Integer
  bool is_signed = true;                              // Integer
};

struct Statistics {
  std::optional<std::string> max, min;  // legacy, signed order
  std::optional<int64_t> null_count;
  std::optional<int64_t> distinct_count;
  std::optional<std::string> max_value, min_value;
  std::optional<bool> is_max_value_exact, is_min_value_exact;
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<int32_t> type_length;
  std::optional<Repetition> repetition;
  std::string name;
  std::optional<int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<int32_t> scale, precision, field_id;
  std::optional<LogicalType> logical_type;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Boolean;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::Uncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> index_page_offset;
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  std::optional<int64_t> offset_index_offset;
  std::optional<int32_t> offset_index_length;
  std::optional<int64_t> column_index_offset;
  std::optional<int32_t> column_index_length;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
  std::optional<int64_t> file_offset;
  std::optional<int64_t> total_compressed_size;
  std::optional<int16_t> ordinal;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct FileMetaData {
  int32_t version = 2;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::optional<std::vector<KeyValue>> key_value_metadata;
  std::optional<std::string> created_by;
  // One entry per leaf column; true for TypeDefinedOrder (the only order defined so far).
  std::optional<std::vector<bool>> column_orders;
};

struct DataPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  std::optional<bool> is_sorted;
};

struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  Encoding encoding = Encoding::Plain;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<int32_t> crc;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
};

void encode_file_metadata(const FileMetaData& md, std::vector<uint8_t>& out);
std::expected<FileMetaData, ParquetError> decode_file_metadata(std::span<const uint8_t> bytes);

void encode_page_header(const PageHeader& h, std::vector<uint8_t>& out);
// Decodes the header at the start of `bytes`; returns it and its encoded length.
std::expected<std::pair<PageHeader, size_t>, ParquetError> decode_page_header(
    std::span<const uint8_t> bytes);

}  // namespace velkor::platform::parquet
