// Node tables: one immutable Parquet file per table, one row per node id holding the newest
// version of that node when the table was written (a live node or a tombstone).
//
// Columns, in this order (Arrow types of the record batch; the Parquet file embeds this schema
// under "ARROW:schema" so readers get exactly these types back):
//
//   #      name               Arrow type                       nullable  content
//   1      node_id            fixed_size_binary(16)            no        the id's 16 bytes
//   2      tombstone          bool                             no        true: the row deletes the node
//   3      lsn                uint64                           no        LSN of this version
//   4      __labels           list<item: uint32>               no        label ids in record order,
//                                                                        duplicates kept; [] for tombstones
//   5..4+n prop_<name>        by the property's DataType        yes       one per declared property
//   5+n    __overflow_json    utf8 (32-bit offsets)            yes       JSON object (tagged form, keys in
//                                                                        byte order) of every undeclared
//                                                                        property; null when none
//   6+n    __schema_version   uint64                           no        the record's schema version; 0
//                                                                        for tombstones
//
// Declared property column types: Bool bool, Int32 int32, Int64 int64, Float32 float,
// Float64 double, Utf8 utf8, LargeUtf8 large_utf8, Binary binary, Date32 date32,
// TimestampMicrosUtc timestamp[us, tz=UTC], FloatVector{dim} fixed_size_list<item: float not
// null>[dim] (a null cell still owns dim 0.0 slots), Json utf8 (the tagged JSON text).
//
// Rows are strictly ascending by node_id (16 bytes, unsigned big-endian). Parquet settings:
// row groups of at most 131072 rows and kRowGroupRecordBytes of records; zstd level 6 for every
// chunk; column-chunk statistics (min, max, null count; a text or byte string longer than 64
// bytes kept as an inexact prefix bound, so that no value sits in the footer whole) and no page
// statistics; data pages v2 of at most 1 MiB (or one larger value) and 20000 rows, each with
// its CRC-32; dictionary encoding with a 1 MiB dictionary page limit and PLAIN fallback; no
// Parquet bloom filters, sorting columns or other key-value metadata.
//
// Tables written by the flush have no declared properties: exactly the six system columns, with
// every property in __overflow_json.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/schema.h"
#include "platform/columnar/data_type.h"
#include "platform/parquet/column_reader.h"
#include "platform/parquet/reader.h"
#include "storage/manifest/stats.h"

namespace velkor::storage::nodes {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyPrefix = "prop_";
inline constexpr int64_t kRowGroupRows = 131072;

// A row group also ends once its rows' write records reach this many bytes (it always takes at
// least one row), so that a row group read whole stays well inside one read's decode budget
// (platform::parquet::kMaxDecodedBytes) and its 32-bit offset columns.
inline constexpr uint64_t kRowGroupRecordBytes = uint64_t{256} << 20;

// The largest write record (its JSON text) a node or an edge may have; staging refuses larger
// ones. A node's properties travel in one __overflow_json cell, never longer than its record,
// and a cell cannot span Parquet pages: the limit keeps every cell inside the readers' page limit
// with room to spare, and a row group holding one such record inside the decode budget.
inline constexpr uint64_t kMaxRecordBytes = uint64_t{512} << 20;
static_assert(2 * kMaxRecordBytes <= static_cast<uint64_t>(platform::parquet::kMaxPageBytes));
static_assert(2 * (kRowGroupRecordBytes + kMaxRecordBytes) <= platform::parquet::kMaxDecodedBytes);

// "prop_" + name.
std::string property_column(std::string_view property);

// The Arrow type of a declared property's column.
platform::columnar::DataType property_column_type(const core::DataType& type);

// The table's schema: the six system columns with one prop_ column per entry, in list order.
// Names are not validated here.
platform::columnar::SchemaPtr node_sst_schema(std::span<const core::PropertyDef> properties);

// A column chunk's minimum or maximum (PLAIN bytes of its physical type) as a statistics
// scalar of the declared type; none for a pairing without a scalar (every FloatVector, texts
// that are not UTF-8, a value of the wrong width).
std::optional<StatScalar> stat_scalar_from_parquet(platform::parquet::PhysicalType physical,
                                                   const core::DataType& type, std::string_view bytes);

// The name of a DataType variant as messages write it ("FloatVector" without its dimension).
std::string_view data_type_name(const core::DataType& type);

}  // namespace velkor::storage::nodes
