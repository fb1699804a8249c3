// The texts of the sorted-table formats' errors. They are kept apart from storage/errors.cpp
// because there are many of them and they name the formats' own fields; a Parquet failure keeps
// whether the reader ran out of memory or passed its decode limit, so that the binding can raise
// MemoryError for it rather than report the table as damaged.
#include "storage/sst/errors.h"

#include <fmt/format.h>

#include <string>

namespace velkor::storage::sst_errors {

namespace {

// Errors built here carry only a message and no path. The string is taken by value, so a freshly
// formatted text is moved into the error instead of copied.
StorageError inv(std::string message) { return StorageError::invariant(std::move(message)); }

// A failed Parquet step: `Invariant`, marked exhausted when the reader ran out of memory or
// passed its decode limit.
StorageError parquet_step(std::string message, const platform::parquet::ParquetError& cause) {
  // Only one arm of the conditional runs, so `message` is moved from once although the move is
  // written twice.
  return cause.kind() == platform::parquet::ParquetError::Kind::Exhausted ? StorageError::exhausted(std::move(message))
                                                                          : inv(std::move(message));
}
// Edge-table errors name the constant `kEdgesPath`, because these functions are given no path; the
// bloom and index errors take the path from their caller instead.
StorageError edges(std::string detail) { return StorageError::corrupted(std::string(kEdgesPath), std::move(detail)); }

}  // namespace

StorageError hll_too_short(uint64_t len) { return inv(fmt::format("HLL sketch too short: {} bytes", len)); }
StorageError hll_bad_magic() { return inv("HLL sketch has invalid magic"); }
// fmt prints a `uint8_t` as a number, so version 2 reads "version 2" and not as a control
// character. The other one-byte arguments in these functions depend on the same behaviour.
StorageError hll_version(uint8_t version) { return inv(fmt::format("HLL sketch unsupported version {}", version)); }
StorageError hll_precision(uint8_t precision) {
  return inv(fmt::format("HLL sketch precision {} out of range", precision));
}
// Both numbers are byte lengths, with the declared one first: 4096 and 4000 give "declared 4096
// bytes, got 4000".
StorageError hll_register_count(uint64_t declared, uint64_t got) {
  return inv(fmt::format("HLL sketch register count mismatch: declared {} bytes, got {}", declared, got));
}
StorageError hll_merge_precision(uint8_t mine, uint8_t other) {
  return inv(fmt::format("HLL merge precision mismatch: {} vs {}", mine, other));
}

// The path is copied into a `std::string` because the argument is only a view, while the error
// takes a string of its own.
StorageError bloom_too_small(std::string_view path, uint64_t len) {
  return StorageError::corrupted(std::string(path), fmt::format("bloom body too small ({} bytes)", len));
}
StorageError bloom_magic(std::string_view path) { return StorageError::corrupted(std::string(path), "bloom magic mismatch"); }
StorageError bloom_format_major(std::string_view path, uint8_t major) {
  return StorageError::corrupted(std::string(path), fmt::format("unsupported bloom format_major={}", major));
}
StorageError bloom_size(std::string_view path, uint64_t expected, uint64_t got) {
  return StorageError::corrupted(std::string(path), fmt::format("bloom size mismatch: expected {}, got {}", expected, got));
}
StorageError bloom_trailer(std::string_view path) {
  return StorageError::corrupted(std::string(path), "bloom trailer xxhash mismatch");
}

// Common form of the index errors: the functions below supply the detail and this one appends the
// offset and picks the `Corrupted` kind. Changing the wording here changes all of them.
StorageError index_sidecar(std::string_view path, std::string_view detail, uint64_t offset) {
  return StorageError::corrupted(std::string(path), fmt::format("{} at offset {}", detail, offset));
}
// A count of 9 at offset 32 reads "count 9 exceeds the bytes left at offset 32". The formatted
// temporary lives until the call has returned, so handing it on as a view is valid.
StorageError index_count_exceeds(std::string_view path, uint64_t count, uint64_t offset) {
  return index_sidecar(path, fmt::format("count {} exceeds the bytes left", count), offset);
}
StorageError index_trailing_bytes(std::string_view path, uint64_t count, uint64_t offset) {
  return index_sidecar(path, fmt::format("{} bytes after the last entry", count), offset);
}
// Strictly ascending means that a repeated id breaks the rule just as a smaller one does; the same
// holds for the keys and label ids below.
StorageError index_ids_unsorted(std::string_view path, uint64_t offset) {
  return index_sidecar(path, "node ids not strictly ascending", offset);
}
StorageError index_keys_unsorted(std::string_view path, uint64_t offset) {
  return index_sidecar(path, "keys not strictly ascending", offset);
}
StorageError index_label_ids_unsorted(std::string_view path, uint64_t offset) {
  return index_sidecar(path, "label ids not strictly ascending", offset);
}

// The count found comes first and the count wanted second. Each record must have one entry per
// declared property, with an absent value as an empty entry, so a shorter list is an error and not
// a set of missing values.
StorageError edge_record_property_count(uint64_t got, uint64_t want, std::string_view edge_type) {
  return inv(fmt::format("edge SST record carries {} declared properties; writer expects {} (edge_type {})", got, want,
                         edge_type));
}
// Equal neighbouring keys are legal, since one key may have many partners; only a step down breaks
// this order. Repeats are ruled out one level lower, among the partners of a key.
StorageError edge_keys_unsorted() { return inv("edge SST records must be sorted by key_id ascending"); }
StorageError edge_partners_unsorted() { return inv("edge SST partners within a key must be sorted ascending and unique"); }
// One text covers both ways an order can be wrong: a length that differs from the number of
// forward records, and an index past their end.
StorageError edge_inverse_order_mismatch() {
  return inv("edge SST inverse order must hold one in-range index per forward record");
}
// This error and the two `ipc` ones below receive their cause as plain text, so they are
// `Invariant` whatever went wrong underneath.
StorageError property_batch(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("property batch ({}): {}", stream, cause));
}
StorageError ipc_write(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("ipc write ({}): {}", stream, cause));
}
StorageError ipc_finish(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("ipc finish ({}): {}", stream, cause));
}
// Takes the error itself and not just its text, because the kind decides the result: running out
// of resources stays `Exhausted` and is not reported as a broken invariant.
StorageError zstd_encode(std::string_view stream, const platform::zstd::ZstdError& cause) {
  std::string message = fmt::format("zstd encode ({}): {}", stream, cause.text);
  return cause.kind == platform::zstd::ZstdError::Kind::Exhausted ? StorageError::exhausted(std::move(message))
                                                                  : inv(std::move(message));
}
StorageError stream_without_writer(std::string_view stream) {
  return inv(fmt::format("property stream {} had records but no writer", stream));
}
StorageError section_name_too_long(std::string_view name) {
  return inv(fmt::format("section name '{}' exceeds 255 bytes", name));
}
// 48 bits hold values up to 281,474,976,710,655, so a larger offset would lose its high bits if it
// were stored in that width.
StorageError offset_exceeds_w48(uint64_t value) {
  return inv(fmt::format("offset value {} exceeds 2^48; format v1 only supports W48", value));
}
// The limit belongs to the readers but is reported on the writing side, so that a stream its own
// readers would refuse to decompress does not end up in a table.
StorageError property_stream_too_large(std::string_view stream, uint64_t bytes, uint64_t limit) {
  return inv(fmt::format("property stream {} of {} bytes passes the {} bytes its readers decompress", stream, bytes,
                         limit));
}
// The total is worded as "at least" because it need not be the full sum of the batch. Arrow's Utf8
// offsets are signed 32-bit, which allows 2,147,483,647 bytes; with 1024 texts in a batch, that is
// reached at an average of about 2 MiB each.
StorageError text_column_overflow(std::string_view stream, uint64_t bytes) {
  return inv(fmt::format("property stream {}: a batch of texts totals at least {} bytes, beyond the 32-bit offsets of "
                         "a Utf8 column",
                         stream, bytes));
}

StorageError edge_header_truncated(uint64_t len) { return edges(fmt::format("edge SST header truncated ({} bytes)", len)); }
StorageError edge_header_magic() { return edges("edge SST header magic mismatch"); }
StorageError edge_format_major(uint8_t major) { return edges(fmt::format("unsupported edge SST format_major={}", major)); }
// The 64 is the required header size, and it is written out here: a header declaring 48 reads
// "header_size=48 != 64". A change of the header's size has to reach this text too.
StorageError edge_header_size(uint16_t size) { return edges(fmt::format("edge SST header_size={} != {}", size, 64)); }
// The flags are padded to eight hex digits, so a value of 5 prints as 0x00000005 and bit positions
// line up between messages.
StorageError edge_reserved_flags(uint32_t flags) {
  return edges(fmt::format("edge SST sets unknown reserved flag bits in 0x{:08x}", flags));
}
StorageError edge_footer_magic() { return edges("edge SST footer magic mismatch"); }
StorageError footer_len_exceeds(uint64_t footer_len, uint64_t file_len) {
  return edges(fmt::format("footer_len {} exceeds file size {}", footer_len, file_len));
}
// `footer_len` includes the 20-byte trailer, so a smaller value cannot be real. Taking 20 from a
// length of 12 in unsigned arithmetic would wrap to a huge body size, which is why this bound is
// separate from the file-size one.
StorageError footer_len_below_trailer(uint64_t footer_len) {
  return edges(fmt::format("footer_len {} is shorter than the 20-byte footer trailer", footer_len));
}
StorageError edge_footer_hash() { return edges("edge SST footer xxhash mismatch"); }
StorageError footer_too_small() { return edges("footer body too small to contain the fixed tail"); }
StorageError section_table_ended_early() { return edges("section table ended before declared count"); }
StorageError section_name_truncated() { return edges("section entry name truncated"); }
StorageError section_name_utf8(std::string_view detail) {
  return edges(fmt::format("section entry name not utf-8: {}", detail));
}
// The entries must end exactly where the fixed tail begins, so stopping short and running over are
// both reported here.
StorageError section_table_end(uint64_t cursor, uint64_t tail_start) {
  return edges(fmt::format("section table ended at {}, expected {}", cursor, tail_start));
}
// Only the name is given, since the end cannot be expressed in 64 bits. An offset of 2^64 - 8 with
// length 16 would wrap to 8 and look like an end inside the file.
StorageError section_offset_overflow(std::string_view name) {
  return edges(fmt::format("section '{}' offset+length overflow", name));
}
// Both ranges are half-open, so a section may end exactly at `hi`. With a body of [64, 100), a
// section [90, 110) is outside and [90, 100) is not.
StorageError section_outside_file_body(std::string_view name, uint64_t begin, uint64_t end, uint64_t lo,
                                       uint64_t hi) {
  return edges(fmt::format("section '{}' [{}, {}) outside of file body [{}, {})", name, begin, end, lo, hi));
}
// The later entry is passed and printed first: entry 3 at 100 after entry 2 at 200 reads "entry 3
// at 100 precedes entry 2 at 200".
StorageError section_table_unsorted(uint64_t index, uint64_t offset, uint64_t prev_index, uint64_t prev_offset) {
  return edges(fmt::format("section table not sorted by offset: entry {} at {} precedes entry {} at {}", index, offset,
                           prev_index, prev_offset));
}
// A section starting exactly at `prev_end` merely touches the one before it. A start of 150 with
// an earlier end of 160 is an overlap of 10 bytes.
StorageError section_overlap(std::string_view name, uint64_t offset, uint64_t prev_end) {
  return edges(fmt::format("section '{}' overlaps a prior section: starts at {} but body before it ends at {}", name,
                           offset, prev_end));
}
StorageError offsets_bits(uint8_t bits) {
  return inv(fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits));
}
StorageError fence_truncated(uint64_t len) { return edges(fmt::format("fence index header truncated ({} bytes)", len)); }
// The expected size comes first here, while `section_length_mismatch` and `node_column_count` take
// the found one first. The arguments share a type, so a swapped call compiles and prints a
// misleading message.
StorageError fence_size(uint64_t expected, uint64_t got) {
  return edges(fmt::format("fence index size mismatch: expected {}, got {}", expected, got));
}
// The whole 16-byte key must fit, not only its first byte. In a 160-byte body the last key starts
// at 144; an entry at 152 is inside the body but has only 8 bytes left.
StorageError fence_entry_outside_keys(uint64_t index, uint64_t offset, uint64_t keys_len) {
  return edges(fmt::format("fence entry {} points at Keys offset {}, not a 16-byte key inside the {}-byte Keys body",
                           index, offset, keys_len));
}
StorageError missing_mandatory_section(uint16_t kind) {
  return edges(fmt::format("edge SST missing mandatory section kind 0x{:04x}", kind));
}
// The text puts `count` before `what`, the reverse of the parameters: "Keys", 150, 160, "keys", 10
// reads "Keys section holds 150 bytes, expected 160 for 10 keys".
StorageError section_length_mismatch(std::string_view section, uint64_t got, uint64_t want, std::string_view what,
                                     uint64_t count) {
  return edges(fmt::format("{} section holds {} bytes, expected {} for {} {}", section, got, want, count, what));
}
// Concerns the multiplication of a count by its entry width. With 16-byte keys, a count of 2^60
// needs 2^64 bytes, which wraps to 0 and would make an empty section appear to match.
StorageError count_overflow(std::string_view what, uint64_t count) {
  return edges(fmt::format("{} {} overflows the size of its section", what, count));
}
// Kept apart from the mismatch below because a sum that has wrapped means nothing and could even
// equal the footer's count by chance.
StorageError cumulative_overflow() { return inv("cumulative edge count overflows u64 while opening SST"); }
// The degrees of all keys must add up to the footer's edge count: degrees 2, 3 and 1 make 6, so a
// footer claiming 7 is refused.
StorageError cumulative_mismatch(uint64_t sum, uint64_t edge_count) {
  return edges(fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", sum, edge_count));
}
// Each edge is stored under a key, so a table without keys can only have zero edges.
StorageError no_keys_but_edges(uint64_t edge_count) {
  return edges(fmt::format("edge SST claims key_count=0 but edge_count={}", edge_count));
}

StorageError section_outside_window(std::string_view name, uint64_t begin, uint64_t end, uint64_t lo, uint64_t hi) {
  return edges(fmt::format("section '{}' [{}, {}) outside body window [{}, {})", name, begin, end, lo, hi));
}
StorageError section_hash(std::string_view name, uint16_t kind) {
  return edges(fmt::format("section '{}' (kind 0x{:04x}) xxhash mismatch", name, kind));
}
StorageError missing_section(uint16_t kind, std::string_view name) {
  return edges(fmt::format("edge SST missing section kind=0x{:04x} name='{}'", kind, name));
}
// The read needs `cursor` + `need` to stay within `len`: cursor 10 and need 6 would end at 16,
// past a length of 12.
StorageError offset_out_of_bounds(uint64_t cursor, uint64_t need, uint64_t len) {
  return inv(fmt::format("offset read out of bounds: cursor={} need={} len={}", cursor, need, len));
}
// The rows are printed as a start and a count, so [5, +3) means rows 5, 6 and 7. The end is not
// added up, as that sum could itself overflow with damaged values.
StorageError rows_outside_table(uint64_t first_row, uint64_t count, uint64_t edge_count) {
  return edges(fmt::format("partner block rows [{}, +{}) lie outside the table's {} edges", first_row, count,
                           edge_count));
}
StorageError varint_truncated() { return inv("varint truncated: read past end of buffer"); }
// A varint holds seven bits per byte, so nine bytes cover bits 0 to 62 and the tenth has room for
// bit 63 alone. A tenth byte of 2 would need bit 64.
StorageError varint_top_byte() { return inv("varint overflows u64: top byte sets bits beyond bit 63"); }
StorageError varint_overflow() { return inv("varint overflows u64"); }
StorageError partner_missing_tag() { return inv("partner block truncated: missing tag"); }
StorageError dense_truncated(uint64_t need, uint64_t have) {
  return inv(fmt::format("dense block truncated: need {} bytes, have {}", need, have));
}
// `Corrupted`, where the truncation errors around it are `Invariant`. Callers that branch on the
// kind see that difference, so exchanging `edges` and `inv` changes more than the text.
StorageError partner_count_unfit(uint64_t count, uint64_t have) {
  return edges(fmt::format("partner block count {} cannot fit in the {} bytes that follow", count, have));
}
StorageError split_first_truncated() { return inv("split block truncated: bot64[0]"); }
// The `j` is literal text: the message says that an entry after the first was cut off, but not
// which one.
StorageError split_next_truncated() { return inv("split block truncated: bot64[j]"); }
StorageError unknown_partner_tag(uint8_t tag) { return edges(fmt::format("unknown partner block tag 0x{:02x}", tag)); }
// The offsets fix where a block ends, so decoding must use up exactly that many bytes. If the
// block at 100 is followed by an offset of 140, 40 bytes are expected, and stopping after 36 is an
// error even if the partners decoded.
StorageError partner_block_sentinel(uint64_t offset, uint64_t consumed, uint64_t expected) {
  return edges(fmt::format("partner block at offset {}: consumed {} bytes, expected {} per offsets sentinel", offset,
                           consumed, expected));
}
StorageError unknown_codec(uint8_t codec, std::string_view stream) {
  return edges(fmt::format("unknown codec {} for property stream {}", codec, stream));
}
// The cause is only text, so this cannot tell a lack of memory from bad data;
// `property_stream_exhausted` is the form that keeps the former apart.
StorageError zstd_decode(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("zstd decode (property stream {}): {}", stream, cause));
}
// Worded as "not read" because running out of memory says nothing about whether the table's bytes
// are good.
StorageError edge_table_exhausted(std::string_view cause) {
  return StorageError::exhausted(fmt::format("edge table not read: {}", cause));
}
StorageError property_stream_exhausted(std::string_view stream, std::string_view cause) {
  return StorageError::exhausted(fmt::format("property stream {} not read: {}", stream, cause));
}
StorageError ipc_reader(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("property IPC reader ({}): {}", stream, cause));
}
StorageError ipc_batch(std::string_view stream, std::string_view cause) {
  return inv(fmt::format("property IPC batch ({}): {}", stream, cause));
}
StorageError ipc_column_not_utf8(std::string_view stream) {
  return inv(fmt::format("property IPC column ({}) is not Utf8", stream));
}
StorageError ipc_batch_without_columns(std::string_view stream) {
  return edges(fmt::format("property stream {} holds a record batch without columns", stream));
}
// A stream has one row per edge, with edges lacking the value included as empty rows. Three edges
// of which one has the property still need 3 rows, otherwise values would line up with the wrong
// edges.
StorageError stream_row_count(std::string_view stream, uint64_t rows, uint64_t edge_count) {
  return edges(fmt::format("property stream {} row count {} != edge_count {}", stream, rows, edge_count));
}

// Node tables.
StorageError node_step(std::string_view step, std::string_view cause) { return inv(fmt::format("{}: {}", step, cause)); }
// The type of `cause` picks the overload, and with it the kind. Passing only the error's text
// would select the one above, which is always `Invariant` and loses the exhausted mark.
StorageError node_step(std::string_view step, const platform::parquet::ParquetError& cause) {
  return parquet_step(fmt::format("{}: {}", step, cause.text()), cause);
}
// Opening, building and collecting a ranged read each have their own text, so the message alone
// tells which stage failed; all three keep the exhausted mark through `parquet_step`.
StorageError node_ranged_open(std::string_view path, const platform::parquet::ParquetError& cause) {
  return parquet_step(fmt::format("parquet open async {}: {}", path, cause.text()), cause);
}
StorageError node_ranged_build(std::string_view path, const platform::parquet::ParquetError& cause) {
  return parquet_step(fmt::format("parquet build async {}: {}", path, cause.text()), cause);
}
StorageError node_ranged_collect(std::string_view path, const platform::parquet::ParquetError& cause) {
  return parquet_step(fmt::format("parquet stream collect async {}: {}", path, cause.text()), cause);
}
StorageError node_invalid_property(std::string_view label, std::string_view property, std::string_view cause) {
  return inv(fmt::format("label '{}' contains invalid property '{}': {}", label, property, cause));
}
StorageError node_column_offsets(std::string_view column, uint64_t limit) {
  return inv(fmt::format("node batch build: column '{}' exceeds its 32-bit offsets (more than {} entries)", column, limit));
}
StorageError node_column_build(std::string_view column, std::string_view cause) {
  return inv(fmt::format("node batch build: column '{}': {}", column, cause));
}
// The value and the type arrive already rendered as text, so this function needs to know nothing
// about the property types.
StorageError node_value_mismatch(std::string_view property, std::string_view value_debug, std::string_view type) {
  return inv(fmt::format("property '{}' value {} does not match declared type {}", property, value_debug, type));
}
// Int32 ends at 2,147,483,647, so 2,147,483,648 is the first positive value that does not fit. It
// is reported instead of being narrowed into a different number.
StorageError node_int32_range(std::string_view property, int64_t value) {
  return inv(fmt::format("property '{}' i64={} does not fit Int32", property, value));
}
// Float32 reaches about 3.4e38, so a double such as 1e39 has no finite counterpart. The number
// comes as text, which leaves its rendering to the caller.
StorageError node_float32_overflow(std::string_view property, std::string_view value_text) {
  return inv(fmt::format("property '{}' f64={} overflows Float32", property, value_text));
}
StorageError node_date_range(std::string_view property, int64_t value) {
  return inv(fmt::format("property '{}' date i64={} does not fit i32", property, value));
}
StorageError node_vector_dim(std::string_view property, uint64_t count, uint32_t dim) {
  return inv(fmt::format("property '{}' float vector dim={} != declared {}", property, count, dim));
}
StorageError node_batch_schema(std::string_view expected, std::string_view got) {
  return inv(fmt::format("node SST batch schema mismatch: expected {}, got {}", expected, got));
}
StorageError node_system_column_absent(std::string_view name) { return inv(fmt::format("missing {} column", name)); }
StorageError node_system_column_type(std::string_view name) { return inv(fmt::format("{} column has wrong array type", name)); }
StorageError node_id_null() { return inv("node_id may not be null"); }
StorageError node_id_width() { return inv("node_id row length != 16"); }
// `row` is the position of the offending id, and `previous` is the id it should have followed in
// order. The ids come as text, since their raw form is 16 bytes.
StorageError node_rows_unsorted(std::string_view id, std::string_view previous, uint64_t row) {
  return inv(fmt::format("node SST rows must be sorted by node_id ascending; observed {} after {} at row {}", id, previous, row));
}
StorageError node_column_count(std::string_view path, uint64_t got, uint64_t want) {
  return StorageError::corrupted(std::string(path), fmt::format("node SST has {} columns, expected {}", got, want));
}
// No path is passed in, so the error names the constant `kInMemoryPath`, unlike the column count
// error above, which names the caller's path.
StorageError node_column_mismatch(std::string_view got, std::string_view want) {
  return StorageError::corrupted(std::string(kInMemoryPath), fmt::format("node SST column mismatch: got {}, want {}", got, want));
}
StorageError node_leaf_not_in_schema(std::string_view name) { return inv(fmt::format("{} column not in parquet schema", name)); }
// Close in wording to `node_system_column_absent` and `node_declared_column_missing`, but the word
// order differs in each, so a message can be traced back to its function.
StorageError node_column_missing(std::string_view name) { return inv(fmt::format("{} column missing", name)); }
StorageError node_declared_column_missing(std::string_view column) { return inv(fmt::format("missing column {}", column)); }
StorageError node_cell_array(std::string_view expected) { return inv(fmt::format("expected {}", expected)); }
StorageError node_cell_vector_dim(uint32_t dim, int64_t got) {
  return inv(fmt::format("FloatVector dim mismatch: expected {}, got {}", dim, got));
}

}  // namespace velkor::storage::sst_errors
