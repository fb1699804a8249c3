// The texts of StorageError, in one file so that their wording can be read, reviewed and tested
// together: the display and debug forms of every variant, and one constructor per condition,
// grouped by the part of the engine that raises it. A wrapping variant prints its own prefix and
// then the wrapped error's text, so a failure keeps what the lower layer said.
#include "storage/errors.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"
#include "platform/variant/overloaded.h"

namespace velkor::storage {

using platform::Overloaded;

using platform::text::quoted_debug_text;

// Tests that a seq is present, not its value, so a collision on segment 0 counts too.
bool StorageError::is_wal_segment_taken() const {
  const auto* p = get_if<Precondition>();
  return p && p->taken_wal_seq.has_value();
}

// The flag is the only difference from a broken invariant: `invariant()` leaves it false,
// `exhausted()` sets it, and both print alike. Callers must ask here rather than match on the
// text.
bool StorageError::is_exhausted() const {
  const auto* i = get_if<Invariant>();
  return i && i->exhausted;
}

// A fence comes in two shapes: the Fenced variant itself, and a Precondition flagged by
// `session_errors::poisoned(true)`. Testing the kind alone would miss the second. The first test
// relies on `Kind` listing its values in the order of `Variant`.
bool StorageError::is_fenced() const {
  const auto* p = get_if<Precondition>();
  return kind() == Kind::Fenced || (p && p->fenced);
}

// Sees only a directly wrapped object store error. Once a lower error has been turned into text
// inside another variant, its kind is gone and this returns none.
std::optional<platform::objstore::ObjectStoreError::Kind> StorageError::object_store_kind() const {
  if (const auto* e = get_if<platform::objstore::ObjectStoreError>()) return e->kind;
  return std::nullopt;
}

// There is no catch-all lambda, so a variant added to `Variant` without a text here fails to
// compile. `std::visit` also needs one return type from all lambdas, which is why the Timeout
// literal is made a `std::string`. The flags `taken_wal_seq`, `fenced` and `exhausted` are not
// printed.
std::string StorageError::to_string() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) { return "object store error: " + e.to_string(); },
          [](const platform::objstore::PathError& e) { return "invalid object store path: " + e.to_string(); },
          [](const platform::json::JsonError& e) { return "json error: " + e.to_string(); },
          [](const IoError& e) { return "io error: " + e.message; },
          [](const ManifestCommitCas& e) {
            return fmt::format("manifest commit lost CAS race; expected version {}, found {}", e.expected, e.found);
          },
          [](const Precondition& e) { return "precondition failed: " + e.message; },
          [](const Timeout&) { return std::string("read query exceeded its deadline"); },
          [](const ManifestNotFound& e) { return fmt::format("manifest version {} not found", e.version); },
          [](const Fenced& e) {
            return fmt::format("writer fenced: local epoch {}, current epoch {}", e.mine, e.current);
          },
          [](const OrphanManifestBody& e) {
            return fmt::format(
                "orphan manifest body blocks claim: a body exists at version {} but the pointer never "
                "advanced to it",
                e.version);
          },
          [](const Corrupted& e) { return fmt::format("corrupted artefact at {}: {}", e.path, e.detail); },
          [](const Invariant& e) { return "invariant violation: " + e.message; },
          [](const core::CoreError& e) { return "core error: " + e.to_string(); },
      },
      v_);
}

// Names the variant and its fields instead of writing a sentence. It too leaves out the flags of
// Precondition and Invariant, so two errors with equal debug text may still answer `is_fenced()`
// or `is_exhausted()` differently.
std::string StorageError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) { return "ObjectStore(" + e.debug_string() + ")"; },
          [](const platform::objstore::PathError& e) { return "Path(" + quoted_debug_text(e.message) + ")"; },
          [](const platform::json::JsonError& e) { return "Json(" + e.debug_string() + ")"; },
          [](const IoError& e) { return "Io(" + quoted_debug_text(e.message) + ")"; },
          [](const ManifestCommitCas& e) {
            // Doubled braces are fmt's escape for literal ones: expected 4 and found 6 print as
            // `ManifestCommitCas { expected: 4, found: 6 }`.
            return fmt::format("ManifestCommitCas {{ expected: {}, found: {} }}", e.expected, e.found);
          },
          [](const Precondition& e) { return "Precondition(" + quoted_debug_text(e.message) + ")"; },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const ManifestNotFound& e) { return fmt::format("ManifestNotFound({})", e.version); },
          [](const Fenced& e) { return fmt::format("Fenced {{ mine: {}, current: {} }}", e.mine, e.current); },
          [](const OrphanManifestBody& e) { return fmt::format("OrphanManifestBody {{ version: {} }}", e.version); },
          [](const Corrupted& e) {
            return fmt::format("Corrupted {{ path: {}, detail: {} }}", quoted_debug_text(e.path),
                               quoted_debug_text(e.detail));
          },
          [](const Invariant& e) { return "Invariant(" + quoted_debug_text(e.message) + ")"; },
          [](const core::CoreError& e) { return "Core(" + e.debug_string() + ")"; },
      },
      v_);
}

// Gives the lower layer's text without the prefix `to_string()` adds. The generic last lambda
// takes whatever has no exact match, so a new wrapping variant would compile and silently report
// no source until it gets its own lambda. The return types are spelled out because a string and
// `nullopt` would otherwise deduce different types.
std::optional<std::string> StorageError::source() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const platform::objstore::PathError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const platform::json::JsonError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const IoError& e) -> std::optional<std::string> { return e.message; },
          [](const core::CoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

namespace wal_errors {

namespace {
// Decoding knows the seq but not the object key, so the path is a label: seq 7 with a bad footer
// prints `corrupted artefact at wal#7: footer magic mismatch`.
StorageError segment(uint64_t seq, std::string detail) {
  return StorageError::corrupted(fmt::format("wal#{}", seq), std::move(detail));
}
}  // namespace

// The limit is inclusive in this wording: a batch of exactly `max` records fits.
StorageError batch_too_many_records(uint64_t records, uint64_t max) {
  return StorageError::precondition(
      fmt::format("WAL batch of {} records does not fit one segment (at most {} records)", records, max));
}
StorageError record_too_large(uint64_t lsn, uint64_t payload, uint64_t max) {
  return StorageError::precondition(fmt::format(
      "WAL record with LSN {} has a {}-byte payload; a segment record holds at most {} bytes", lsn, payload, max));
}
StorageError segment_too_large(uint64_t bytes, uint64_t max) {
  return StorageError::precondition(
      fmt::format("the batch would make a {}-byte WAL segment; a segment holds at most {} bytes", bytes, max));
}
// Built directly, because `precondition()` would leave `taken_wal_seq` empty and
// `is_wal_segment_taken()` would then be false. A commit could no longer tell this recoverable
// collision from other refusals.
StorageError segment_exists(uint64_t seq) {
  return StorageError::Precondition{fmt::format("WAL segment {} already exists; another writer raced ahead", seq), seq};
}
StorageError object_without_file_name(std::string_view location) {
  return StorageError::invariant(fmt::format("WAL object has no filename: {}", location));
}
// The whole location becomes the error's path, while the detail quotes just the name that failed
// to parse.
StorageError bad_file_name(std::string_view location, std::string_view file_name) {
  return StorageError::corrupted(std::string(location),
                                 fmt::format("WAL filename '{}' is not a 16-hex-digit seq", file_name));
}
StorageError too_short(uint64_t seq, uint64_t len) { return segment(seq, fmt::format("buffer too short ({} bytes)", len)); }
StorageError footer_magic(uint64_t seq) { return segment(seq, "footer magic mismatch"); }
// `{:#x}` adds 0x but does not pad to eight digits, so a crc of 0x0000abcd prints as 0xabcd.
StorageError footer_crc(uint64_t seq, uint32_t declared, uint32_t actual) {
  return segment(seq, fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}", declared, actual));
}
StorageError header_magic(uint64_t seq) { return segment(seq, "header magic mismatch"); }
StorageError version_newer(uint64_t seq, uint16_t version, uint16_t supported) {
  return segment(seq, fmt::format("WAL format version {} is newer than supported {}", version, supported));
}
StorageError truncated_record(uint64_t seq, uint64_t index) {
  return segment(seq, fmt::format("truncated record at index {}", index));
}
// The missing byte count comes before the record index, whereas `record_crc` takes the index right
// after the seq. Both are plain integers, so swapped arguments compile and give a misleading text.
StorageError payload_short(uint64_t seq, uint64_t missing, uint64_t index) {
  return segment(seq, fmt::format("payload short by {} bytes at record {}", missing, index));
}
StorageError record_crc(uint64_t seq, uint64_t index, uint32_t declared, uint32_t actual) {
  return segment(seq, fmt::format("record {} crc mismatch: declared {:#x}, actual {:#x}", index, declared, actual));
}
StorageError trailing_bytes(uint64_t seq, uint64_t count) {
  return segment(seq, fmt::format("{} trailing bytes after records", count));
}
// Replay has the object's path at hand, so this error carries it instead of the `wal#` label, and
// the seq moves into the detail.
StorageError last_lsn_mismatch(std::string_view path, uint64_t seq, uint64_t declared, uint64_t body) {
  return StorageError::corrupted(
      std::string(path),
      fmt::format("wal segment {} declared last_lsn={} in manifest but body carries last_lsn={}", seq, declared, body));
}
// Carries neither seq nor path; whatever should locate the entry must be in `detail`.
StorageError entry_decode(std::string_view detail) {
  return StorageError::invariant(fmt::format("decoding a WalEntry failed: {}", detail));
}
StorageError entry_lsn_mismatch(std::string_view path, uint64_t seq, uint64_t entry_lsn, uint64_t record_lsn) {
  return StorageError::corrupted(
      std::string(path),
      fmt::format("wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}", seq, entry_lsn, record_lsn));
}

}  // namespace wal_errors

namespace manifest_errors {

// The error is placed at the body's key, not at the pointer's, though the two versions merely
// disagree.
StorageError version_mismatch(std::string_view body_key, uint64_t body_version, uint64_t pointer_version) {
  return StorageError::corrupted(
      std::string(body_key),
      fmt::format("manifest version {} does not match pointer version {}", body_version, pointer_version));
}
StorageError already_bootstrapped(std::string_view namespace_, std::string_view body_key) {
  return StorageError::precondition(
      fmt::format("namespace '{}' already bootstrapped: {} exists", namespace_, body_key));
}
StorageError pointer_exists(std::string_view namespace_) {
  return StorageError::precondition(fmt::format("namespace '{}' already bootstrapped: pointer exists", namespace_));
}
// `want` is the finished base + 1, not the base: for base 7 the caller passes 8, and a `next` of 9
// prints `new manifest version 9 must be 8 (base + 1)`.
StorageError next_version(uint64_t next, uint64_t want) {
  return StorageError::invariant(fmt::format("new manifest version {} must be {} (base + 1)", next, want));
}
// Worded for a `next` strictly below `base`; keeping the same epoch is no regression.
StorageError epoch_regress(uint64_t next, uint64_t base) {
  return StorageError::invariant(fmt::format("new epoch {} cannot regress below base epoch {}", next, base));
}
StorageError pointer_outside_root(std::string_view pointer_key, std::string_view body_key, std::string_view root) {
  return StorageError::corrupted(
      std::string(pointer_key),
      fmt::format("the manifest pointer names {}, outside the namespace root {}", body_key, root));
}
StorageError body_too_large(uint64_t size, uint64_t max) {
  return StorageError::precondition(
      fmt::format("a {}-byte manifest body is larger than the {} bytes a manifest may hold", size, max));
}
// The text tells the operator that nothing was written, so it holds only if raised before the
// opening writes anything.
StorageError pointer_missing(std::string_view namespace_, std::string_view pointer_key, std::string_view latest_body) {
  return StorageError::corrupted(
      std::string(pointer_key),
      fmt::format("the manifest pointer of namespace '{}' is missing while later manifests exist (the latest is {}); "
                  "the namespace is not opened and nothing was written: restore the pointer before opening it",
                  namespace_, latest_body));
}

}  // namespace manifest_errors

namespace object_errors {

StorageError too_large(std::string_view key, uint64_t size, uint64_t limit) {
  return StorageError::corrupted(std::string(key),
                                 fmt::format("the object holds {} bytes, more than the {} it may hold", size, limit));
}

}  // namespace object_errors

namespace session_errors {

// Both causes share one text, and only the third field tells them apart, through `is_fenced()`.
// The `nullopt` keeps `is_wal_segment_taken()` false, so a poisoned session is not mistaken for a
// seq collision that relisting can cure.
StorageError poisoned(bool by_fence) {
  return StorageError::Precondition{"writer session poisoned by a prior terminal commit failure; drop and reopen",
                                    std::nullopt, by_fence};
}
// One number serves as both the count held and the limit, so this fits only a batch that is
// exactly full.
StorageError batch_full(uint64_t records) {
  return StorageError::precondition(fmt::format(
      "the pending batch holds {} records, the most one WAL segment can frame; commit it first", records));
}
StorageError entry_too_large(uint64_t size) {
  return StorageError::precondition(fmt::format("a {}-byte log entry does not fit one WAL segment record", size));
}
StorageError checkpoint_decode(std::string_view detail) {
  return StorageError::invariant(fmt::format("decoding the memtable snapshot failed: {}", detail));
}
// `{:?}` prints the name quoted and escaped. The refused names may hold control characters, which
// would otherwise reach the message raw; a newline shows as \n.
StorageError edge_type_unstorable(std::string_view edge_type) {
  return StorageError::precondition(fmt::format(
      "edge type {:?} cannot name an edge table file: it holds a '.' or '..' between slashes, a control "
      "character or a backslash",
      edge_type));
}
// Concerns the size of a node or edge record; `wal_errors::record_too_large` is a separate
// condition about the payload of a log record.
StorageError record_too_large(uint64_t size, uint64_t limit) {
  return StorageError::precondition(fmt::format(
      "a write record of {} bytes is too large to store: a node or edge record may take at most {} bytes",
      size, limit));
}
}  // namespace session_errors

namespace flush_errors {
// The text promises that nothing was published and that the memtable is kept, so raise it before
// the first publishing step and before the memtable is dropped.
StorageError node_table_unreadable(std::string_view cause) {
  return StorageError::invariant(fmt::format(
      "flush refused to publish a node table its readers would refuse; nothing was published and the "
      "memtable is kept: {}",
      cause));
}
StorageError table_key_unresolved(std::string_view path) {
  return StorageError::invariant(fmt::format("table object path '{}' does not resolve to its key", path));
}
StorageError sidecar_count_mismatch() { return StorageError::invariant("side-car count mismatch"); }
StorageError edge_type_not_stored(std::string_view edge_type) {
  return StorageError::invariant(fmt::format("edge type '{}' was never stored by the flush", edge_type));
}
}  // namespace flush_errors

namespace read_errors {
StorageError column_missing(std::string_view column) {
  return StorageError::invariant(fmt::format("{} column missing", column));
}
StorageError node_id_width() { return StorageError::invariant("node_id row length != 16"); }
// Flattens the cause to text, its own prefix included: a Corrupted cause reads `<kind> compact
// decode: corrupted artefact at ...`. The result is an Invariant whatever the cause was, and
// `source()` returns none for it.
StorageError sidecar_decode(std::string_view kind, const StorageError& cause) {
  return StorageError::invariant(fmt::format("{} compact decode: {}", kind, cause.to_string()));
}
}  // namespace read_errors

namespace codec_errors {

// Name and row locate the value within the declared streams; the table it came from is not named.
StorageError edge_property_decode(std::string_view name, uint64_t row, std::string_view detail) {
  return StorageError::invariant(fmt::format("edge declared property '{}' decode at idx {}: {}", name, row, detail));
}
// Wraps a JsonError rather than using `precondition()`, so `kind()` is Json, the text gains the
// `json error: ` prefix and `source()` returns the message. The zeros fill the remaining fields,
// as no JSON text was being read.
StorageError record_unstorable(std::string_view why) {
  return StorageError(platform::json::JsonError{fmt::format("write record cannot be stored: {}", why), 0, 0});
}

}  // namespace codec_errors

}  // namespace velkor::storage
