// StorageError: the one error type of the storage engine.
//
// It either wraps a lower layer's error (object store, object path, JSON, file system, core
// checks), keeping that error and its kind intact, or carries the engine's own description of
// what went wrong. All texts live in errors.cpp: the generic constructors below and one
// constructor per condition for the WAL, the manifest store, whole-object reads, the writer
// session, the flush, the readers and the value codecs; the sorted-table formats have theirs in
// sst/errors.h (texts in sst/errors.cpp). No other storage file builds a StorageError from a text
// of its own: it calls one of these constructors, passing on a lower layer's text as a detail.
// (The decoders of stored values, codec/ and wal/log_entry, word their faults as the JSON or
// compact reader's errors beside the decoder; a StorageError wraps those unchanged.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors.h"
#include "platform/json/error.h"
#include "platform/objstore/error.h"

namespace velkor::storage {

// A file-system failure, already described as text (operation, path and the system's reason).
struct IoError {
  std::string message;
};

class StorageError {
 public:
  // Variants in their stored order; never renumber.
  enum class Kind : uint8_t {
    ObjectStore,
    Path,
    Json,
    Io,
    ManifestCommitCas,
    Precondition,
    Timeout,
    ManifestNotFound,
    Fenced,
    OrphanManifestBody,
    Corrupted,
    Invariant,
    Core,
  };

  struct ManifestCommitCas {
    uint64_t expected;
    uint64_t found;
  };
  struct Precondition {
    std::string message;
    // Set only for a WAL segment whose create-only put found its seq taken: the one precondition
    // failure a commit recovers from (by relisting), told apart from every other.
    std::optional<uint64_t> taken_wal_seq;
    // Set only for the refusal of a writer session that a fence poisoned: the text speaks of the
    // poisoning, yet what the caller must know is that a newer writer holds the namespace.
    bool fenced = false;
  };
  struct Timeout {};
  struct ManifestNotFound {
    uint64_t version;
  };
  struct Fenced {
    uint64_t mine;
    uint64_t current;
  };
  struct OrphanManifestBody {
    uint64_t version;
  };
  struct Corrupted {
    std::string path;
    std::string detail;
  };
  struct Invariant {
    std::string message;
    // Set when the failure is a resource running out (memory, or a read's decode limit) rather
    // than a broken invariant; the text is the same. The Python binding raises MemoryError for
    // it.
    bool exhausted = false;
  };

  using Variant = std::variant<platform::objstore::ObjectStoreError, platform::objstore::PathError,
                               platform::json::JsonError, IoError, ManifestCommitCas, Precondition,
                               Timeout, ManifestNotFound, Fenced, OrphanManifestBody, Corrupted,
                               Invariant, core::CoreError>;

  // Conversions from the wrapped errors and from each own variant.
  StorageError(platform::objstore::ObjectStoreError e) : v_(std::move(e)) {}
  StorageError(platform::objstore::PathError e) : v_(std::move(e)) {}
  StorageError(platform::json::JsonError e) : v_(std::move(e)) {}
  StorageError(IoError e) : v_(std::move(e)) {}
  StorageError(core::CoreError e) : v_(std::move(e)) {}
  StorageError(ManifestCommitCas e) : v_(e) {}
  StorageError(Precondition e) : v_(std::move(e)) {}
  StorageError(Timeout e) : v_(e) {}
  StorageError(ManifestNotFound e) : v_(e) {}
  StorageError(Fenced e) : v_(e) {}
  StorageError(OrphanManifestBody e) : v_(e) {}
  StorageError(Corrupted e) : v_(std::move(e)) {}
  StorageError(Invariant e) : v_(std::move(e)) {}

  static StorageError precondition(std::string message) { return Precondition{std::move(message)}; }
  static StorageError corrupted(std::string path, std::string detail) {
    return Corrupted{std::move(path), std::move(detail)};
  }
  static StorageError invariant(std::string message) { return Invariant{std::move(message)}; }
  // An `Invariant` text for a read that ran out of memory or passed its decode limit.
  static StorageError exhausted(std::string message) { return Invariant{std::move(message), true}; }

  // True for the error of a WAL segment put that found its seq taken (wal_errors::segment_exists).
  bool is_wal_segment_taken() const;
  // True for memory running out or a decode limit reached while reading (`exhausted`).
  bool is_exhausted() const;
  // True for a fence, and for every refusal of a writer session that a fence poisoned: either way
  // a newer writer holds the namespace and this one can never publish again.
  bool is_fenced() const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The object-store error kind, when this wraps an object-store failure.
  std::optional<platform::objstore::ObjectStoreError::Kind> object_store_kind() const;

  std::string to_string() const;
  std::string debug_string() const;
  // The Display text of the wrapped error (ObjectStore, Path, Json, Io, Core); none otherwise.
  std::optional<std::string> source() const;

 private:
  Variant v_;
};

// WAL segments (wal/format, wal/segments) and their replay (ingest/recovery).
namespace wal_errors {
StorageError batch_too_many_records(uint64_t records, uint64_t max);
StorageError record_too_large(uint64_t lsn, uint64_t payload, uint64_t max);
StorageError segment_too_large(uint64_t bytes, uint64_t max);
// Precondition "WAL segment {seq} already exists; another writer raced ahead".
StorageError segment_exists(uint64_t seq);
StorageError object_without_file_name(std::string_view location);
StorageError bad_file_name(std::string_view location, std::string_view file_name);
// Segment decoding: Corrupted at "wal#<seq>".
StorageError too_short(uint64_t seq, uint64_t len);
StorageError footer_magic(uint64_t seq);
StorageError footer_crc(uint64_t seq, uint32_t declared, uint32_t actual);
StorageError header_magic(uint64_t seq);
StorageError version_newer(uint64_t seq, uint16_t version, uint16_t supported);
StorageError truncated_record(uint64_t seq, uint64_t index);
StorageError payload_short(uint64_t seq, uint64_t missing, uint64_t index);
StorageError record_crc(uint64_t seq, uint64_t index, uint32_t declared, uint32_t actual);
StorageError trailing_bytes(uint64_t seq, uint64_t count);
// Replay.
StorageError last_lsn_mismatch(std::string_view path, uint64_t seq, uint64_t declared, uint64_t body);
StorageError entry_decode(std::string_view detail);
StorageError entry_lsn_mismatch(std::string_view path, uint64_t seq, uint64_t entry_lsn, uint64_t record_lsn);
}  // namespace wal_errors

// The manifest store (manifest/manifest_store).
namespace manifest_errors {
StorageError version_mismatch(std::string_view body_key, uint64_t body_version, uint64_t pointer_version);
StorageError already_bootstrapped(std::string_view namespace_, std::string_view body_key);
StorageError pointer_exists(std::string_view namespace_);
StorageError next_version(uint64_t next, uint64_t want);
StorageError epoch_regress(uint64_t next, uint64_t base);
// Corrupted at the pointer key: the body it names lies outside the namespace root.
StorageError pointer_outside_root(std::string_view pointer_key, std::string_view body_key, std::string_view root);
// Precondition: a body the readers would refuse is not written.
StorageError body_too_large(uint64_t size, uint64_t max);
// Corrupted at the pointer key: the pointer is gone while bodies above version 0 remain
// (`latest_body` the highest), so the namespace is refused rather than bootstrapped empty.
StorageError pointer_missing(std::string_view namespace_, std::string_view pointer_key, std::string_view latest_body);
}  // namespace manifest_errors

// Whole-object reads (namespace/bounded_get).
namespace object_errors {
// Corrupted at the key: the object holds more bytes than its catalogue entry or format allows.
StorageError too_large(std::string_view key, uint64_t size, uint64_t limit);
}  // namespace object_errors

// The writer session (ingest/).
namespace session_errors {
// Precondition "writer session poisoned by a prior terminal commit failure; drop and reopen",
// marked `fenced` when the failure that poisoned the session was a fence.
StorageError poisoned(bool by_fence);
StorageError batch_full(uint64_t records);
StorageError entry_too_large(uint64_t size);
StorageError checkpoint_decode(std::string_view detail);
StorageError edge_type_unstorable(std::string_view edge_type);
StorageError record_too_large(uint64_t size, uint64_t limit);
}  // namespace session_errors

// The flush (flush/).
namespace flush_errors {
StorageError node_table_unreadable(std::string_view cause);
// Invariant: an object name the flush made does not turn back into its own key.
StorageError table_key_unresolved(std::string_view path);
StorageError sidecar_count_mismatch();
// Invariant: an edge type of the memtable has no tables once the encoding ended.
StorageError edge_type_not_stored(std::string_view edge_type);
}  // namespace flush_errors

// The readers (read/).
namespace read_errors {
// Invariant: a node table lacks one of the columns every node table has.
StorageError column_missing(std::string_view column);
StorageError node_id_width();
// Invariant "<kind> compact decode: <the decoder's text>" for a side-car that does not decode.
StorageError sidecar_decode(std::string_view kind, const StorageError& cause);
}  // namespace read_errors

// The stored value codecs (codec/, model/write_record).
namespace codec_errors {
StorageError edge_property_decode(std::string_view name, uint64_t row, std::string_view detail);
// A JSON error: the properties cannot be written as a record the readers would take back.
StorageError record_unstorable(std::string_view why);
}  // namespace codec_errors

}  // namespace velkor::storage
