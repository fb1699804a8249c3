// The manifest store: durable, multi-writer-safe publication of a namespace's catalogue using
// only a create-only put and a conditional update of one small object.
//
// Objects (keys from NamespacePaths):
//   manifest/v<hex16(version)>.json   one immutable body per published version (create-only)
//   manifest/current.json             the pointer naming the current body (conditional update)
// Publishing = create the body, then swap the pointer on condition that it is still the one
// this writer last saw. The body always exists before a pointer names it.
//
// Writer epochs fence writers: a claim publishes a successor with the epoch raised by one, and
// a writer whose claim epoch is below the stored epoch is refused with `Fenced`.
//
// Unreferenced bodies. A body whose pointer swap was refused, failed or never ran is an
// orphan: nothing names it, and no operation here deletes it. A writer that is not fenced and
// finds the version it wants to create taken while the pointer still names its base skips the
// orphan and creates the first free version above it instead; the pointer swap is still
// conditional on the base's pointer, so a slower writer of the orphan can no longer move the
// pointer to it. Published versions therefore rise by at least one, not always exactly one,
// and a crash or a failed swap never blocks later claims. Likewise a bootstrap that finds an
// unreferenced version-0 body, no pointer and no later body adopts that body.
//
// Nothing here holds a lock: safety across processes comes from the store's conditional
// writes. `LoadedManifest` values are plain data sharing an immutable index.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/objstore/object_store.h"
#include "platform/text/uuid.h"
#include "storage/errors.h"
#include "storage/manifest/manifest.h"
#include "storage/namespace/paths.h"
#include "storage/manifest/sst_index.h"

namespace velkor::storage {

// The namespace's store handle and where the namespace lives in it.
struct StoreContext {
  platform::objstore::ObjectStorePtr store;
  NamespacePaths paths;
};

// One manifest as this process last read or wrote it, with what the next pointer swap must
// match.
struct LoadedManifest {
  ManifestPointer pointer;
  Manifest manifest;  // manifest.version == pointer.version
  // The pointer object's e-tag and version as last read or written; opaque, either may be
  // absent, handed back unchanged as the expectations of the next conditional update.
  std::optional<std::string> pointer_e_tag;
  std::optional<std::string> pointer_version;
  std::shared_ptr<const SstIndex> index;  // over manifest.ssts; shared by copies
};

// The writer role: the id successors carry, and the epoch it writes at.
struct WriterClaim {
  platform::text::UuidBytes writer_id{};
  uint64_t epoch = 0;
  friend bool operator==(const WriterClaim&, const WriterClaim&) = default;
};

namespace manifest {

// The largest pointer and body a reader accepts; a larger object is damage (`Corrupted`), read
// no further. Writers never come near the pointer's; a body past its size is refused before it
// is written.
inline constexpr uint64_t kMaxPointerBytes = uint64_t{1} << 16;
inline constexpr uint64_t kMaxBodyBytes = uint64_t{1} << 32;

template <typename T>
using StoreResult = std::expected<T, StorageError>;

// Reads the pointer, then the body it names. A missing pointer or body is the store's
// not-found error inside `ObjectStore` (an empty namespace looks like that); a body of another
// version than the pointer says is `Corrupted`.
StoreResult<LoadedManifest> load_current(const StoreContext& ctx);

// Version 0, epoch 0, an empty schema, no tables, no segments: body first, then the pointer,
// both create-only. An existing pointer fails with `Precondition`; an existing version-0 body
// without a pointer (a bootstrap that stopped half-way) is adopted: the pointer is created to
// name it and the adopted manifest returned. Bodies above version 0 without a pointer mean the
// pointer was lost, not that the namespace is new: refused with `Corrupted` at the pointer key
// (naming the latest body) before anything is written. They are looked for by listing the
// manifest folder first, so one list call precedes every bootstrap.
StoreResult<LoadedManifest> bootstrap(const StoreContext& ctx, const platform::text::UuidBytes& writer_id);

// Creates the body of `next` (which must be base + 1 and not lower its epoch; checked before
// anything is written). Returns the pointer naming the body written; past an orphan that body
// has a higher version than `next.version` (see the header comment).
StoreResult<ManifestPointer> put_body(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                      const Manifest& next);

// Moves the pointer from base's to `pointer` (from put_body) by conditional update, and
// returns the LoadedManifest of `next` at the version the pointer names. A failed update may
// have landed all the same (its answer lost, or a refusal answering a second send of it), so
// after any failure the pointer is read back: naming `pointer`, it means the swap succeeded,
// and the manifest as read back is returned. Otherwise a refusal is `Fenced` when a newer
// epoch was published, else `ManifestCommitCas`; any other failure is returned as it came.
StoreResult<LoadedManifest> swap_pointer(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                         Manifest next, const ManifestPointer& pointer);

// put_body, then swap_pointer.
StoreResult<LoadedManifest> commit(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                   const Manifest& next);

// Takes the writer role: publishes a successor of the current manifest with the epoch raised
// by one, retrying at once after a lost race; returns that manifest and the claim to write
// with from then on (a fresh writer id, the new epoch).
StoreResult<std::pair<LoadedManifest, WriterClaim>> claim(const StoreContext& ctx);

// One create-only put; any store error comes back as `ObjectStore`, unmapped.
StoreResult<platform::objstore::PutResult> put_create(const StoreContext& ctx, std::string_view key,
                                                      std::string_view bytes);

}  // namespace manifest

}  // namespace velkor::storage
