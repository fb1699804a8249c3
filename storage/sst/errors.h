// The texts of the sorted-table formats' errors (HyperLogLog sketches, bloom side-cars, edge
// tables, node tables), one constructor per condition, so the wording is reviewed in one place.
//
// Edge-table format and consistency failures are `Corrupted` at the path text "<edges>"; lower
// decoding failures and every writer failure are `Invariant`. Bloom side-car failures are
// `Corrupted` at the side-car's descriptor path; sketch decoding failures are `Invariant`.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/parquet/errors.h"
#include "platform/zstd/zstd.h"
#include "storage/errors.h"

namespace velkor::storage::sst_errors {

inline constexpr std::string_view kEdgesPath = "<edges>";

// HyperLogLog sketch.
StorageError hll_too_short(uint64_t len);
StorageError hll_bad_magic();
StorageError hll_version(uint8_t version);
StorageError hll_precision(uint8_t precision);
StorageError hll_register_count(uint64_t declared, uint64_t got);
StorageError hll_merge_precision(uint8_t mine, uint8_t other);

// Bloom side-car.
StorageError bloom_too_small(std::string_view path, uint64_t len);
StorageError bloom_magic(std::string_view path);
StorageError bloom_format_major(std::string_view path, uint8_t major);
StorageError bloom_size(std::string_view path, uint64_t expected, uint64_t got);
StorageError bloom_trailer(std::string_view path);

// Index side-cars (property, equality and label indexes): Corrupted at the side-car's path, the
// decoder's detail followed by " at offset <n>".
StorageError index_sidecar(std::string_view path, std::string_view detail, uint64_t offset);
StorageError index_count_exceeds(std::string_view path, uint64_t count, uint64_t offset);
StorageError index_trailing_bytes(std::string_view path, uint64_t count, uint64_t offset);
StorageError index_ids_unsorted(std::string_view path, uint64_t offset);
StorageError index_keys_unsorted(std::string_view path, uint64_t offset);
StorageError index_label_ids_unsorted(std::string_view path, uint64_t offset);

// Edge table writer.
StorageError edge_record_property_count(uint64_t got, uint64_t want, std::string_view edge_type);
StorageError edge_keys_unsorted();
StorageError edge_partners_unsorted();
StorageError edge_inverse_order_mismatch();
StorageError property_batch(std::string_view stream, std::string_view cause);
StorageError ipc_write(std::string_view stream, std::string_view cause);
StorageError ipc_finish(std::string_view stream, std::string_view cause);
// "zstd encode ({stream}): {text}", marked exhausted (`StorageError::exhausted`) when the
// encoder ran out of memory.
StorageError zstd_encode(std::string_view stream, const platform::zstd::ZstdError& cause);
StorageError stream_without_writer(std::string_view stream);
StorageError section_name_too_long(std::string_view name);
StorageError offset_exceeds_w48(uint64_t value);
StorageError text_column_overflow(std::string_view stream, uint64_t bytes);
StorageError property_stream_too_large(std::string_view stream, uint64_t bytes, uint64_t limit);

// Edge table reader: open.
StorageError edge_header_truncated(uint64_t len);
StorageError edge_header_magic();
StorageError edge_format_major(uint8_t major);
StorageError edge_header_size(uint16_t size);
StorageError edge_reserved_flags(uint32_t flags);
StorageError edge_footer_magic();
StorageError footer_len_exceeds(uint64_t footer_len, uint64_t file_len);
StorageError footer_len_below_trailer(uint64_t footer_len);
StorageError edge_footer_hash();
StorageError footer_too_small();
StorageError section_table_ended_early();
StorageError section_name_truncated();
StorageError section_name_utf8(std::string_view detail);
StorageError section_table_end(uint64_t cursor, uint64_t tail_start);
StorageError section_offset_overflow(std::string_view name);
StorageError section_outside_file_body(std::string_view name, uint64_t begin, uint64_t end, uint64_t lo,
                                       uint64_t hi);
StorageError section_table_unsorted(uint64_t index, uint64_t offset, uint64_t prev_index, uint64_t prev_offset);
StorageError section_overlap(std::string_view name, uint64_t offset, uint64_t prev_end);
StorageError offsets_bits(uint8_t bits);
StorageError fence_truncated(uint64_t len);
StorageError fence_size(uint64_t expected, uint64_t got);
StorageError fence_entry_outside_keys(uint64_t index, uint64_t offset, uint64_t keys_len);
StorageError missing_mandatory_section(uint16_t kind);
StorageError section_length_mismatch(std::string_view section, uint64_t got, uint64_t want, std::string_view what,
                                     uint64_t count);
StorageError count_overflow(std::string_view what, uint64_t count);
StorageError cumulative_overflow();
StorageError cumulative_mismatch(uint64_t sum, uint64_t edge_count);
StorageError no_keys_but_edges(uint64_t edge_count);

// Edge table reader: any access.
StorageError section_outside_window(std::string_view name, uint64_t begin, uint64_t end, uint64_t lo, uint64_t hi);
StorageError section_hash(std::string_view name, uint16_t kind);
StorageError missing_section(uint16_t kind, std::string_view name);
StorageError offset_out_of_bounds(uint64_t cursor, uint64_t need, uint64_t len);
StorageError rows_outside_table(uint64_t first_row, uint64_t count, uint64_t edge_count);
StorageError varint_truncated();
StorageError varint_top_byte();
StorageError varint_overflow();
StorageError partner_missing_tag();
StorageError dense_truncated(uint64_t need, uint64_t have);
StorageError partner_count_unfit(uint64_t count, uint64_t have);
StorageError split_first_truncated();
StorageError split_next_truncated();
StorageError unknown_partner_tag(uint8_t tag);
StorageError partner_block_sentinel(uint64_t offset, uint64_t consumed, uint64_t expected);
StorageError unknown_codec(uint8_t codec, std::string_view stream);
StorageError zstd_decode(std::string_view stream, std::string_view cause);
// A stream past its decompression cap, or memory running out while reading it; memory running
// out (or another exception of the standard library) while reading an edge table. Both are
// marked exhausted (`StorageError::exhausted`).
StorageError edge_table_exhausted(std::string_view cause);
StorageError property_stream_exhausted(std::string_view stream, std::string_view cause);
StorageError ipc_reader(std::string_view stream, std::string_view cause);
StorageError ipc_batch(std::string_view stream, std::string_view cause);
StorageError ipc_column_not_utf8(std::string_view stream);
StorageError ipc_batch_without_columns(std::string_view stream);
StorageError stream_row_count(std::string_view stream, uint64_t rows, uint64_t edge_count);

// Node tables: writer and reader failures are `Invariant`; a file schema that does not fit its
// label definition is `Corrupted` at "<in-memory>".
inline constexpr std::string_view kInMemoryPath = "<in-memory>";
// "{step}: {cause}" for a failing step of the Parquet or array library ("parquet open",
// "parquet read", "parquet write", "node batch build", ...).
StorageError node_step(std::string_view step, std::string_view cause);
// The same for a failure of the Parquet reader or writer: marked exhausted
// (`StorageError::exhausted`) when it ran out of memory or the reader passed its decode limit.
StorageError node_step(std::string_view step, const platform::parquet::ParquetError& cause);
// The steps of a ranged read, each with the table's object key: "parquet open async {}: {}"
// (footer and metadata), "parquet build async {}: {}" (the read's setup: row groups and columns
// that do not fit the file), "parquet stream collect async {}: {}" (fetching and decoding).
// Marked exhausted as node_step is.
StorageError node_ranged_open(std::string_view path, const platform::parquet::ParquetError& cause);
StorageError node_ranged_build(std::string_view path, const platform::parquet::ParquetError& cause);
StorageError node_ranged_collect(std::string_view path, const platform::parquet::ParquetError& cause);
StorageError node_invalid_property(std::string_view label, std::string_view property, std::string_view cause);
StorageError node_column_offsets(std::string_view column, uint64_t limit);
StorageError node_column_build(std::string_view column, std::string_view cause);
StorageError node_value_mismatch(std::string_view property, std::string_view value_debug, std::string_view type);
StorageError node_int32_range(std::string_view property, int64_t value);
StorageError node_float32_overflow(std::string_view property, std::string_view value_text);
StorageError node_date_range(std::string_view property, int64_t value);
StorageError node_vector_dim(std::string_view property, uint64_t count, uint32_t dim);
StorageError node_batch_schema(std::string_view expected, std::string_view got);
StorageError node_system_column_absent(std::string_view name);
StorageError node_system_column_type(std::string_view name);
StorageError node_id_null();
StorageError node_id_width();
StorageError node_rows_unsorted(std::string_view id, std::string_view previous, uint64_t row);
// Corrupted at `path`: "<in-memory>" for a table read from its bytes, the object's key for one
// read by ranges.
StorageError node_column_count(std::string_view path, uint64_t got, uint64_t want);
StorageError node_column_mismatch(std::string_view got, std::string_view want);
StorageError node_leaf_not_in_schema(std::string_view name);
StorageError node_column_missing(std::string_view name);
StorageError node_declared_column_missing(std::string_view column);
StorageError node_cell_array(std::string_view expected);
StorageError node_cell_vector_dim(uint32_t dim, int64_t got);

}  // namespace velkor::storage::sst_errors
