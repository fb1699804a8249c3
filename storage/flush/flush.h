// The flush: the writer session's memtable becomes level-0 tables, published by a successor
// manifest.
//
// Safety argument. A flush changes nothing that readers or recovery depend on until its single
// publishing step, the manifest pointer swap, succeeds:
//   - each table and its side-cars are encoded in memory, then uploaded under a fresh UUID v7
//     name that no manifest lists; objects of a failed flush stay unreferenced, never listed;
//   - the node table is decoded by its own reader, row group by row group, before it or its
//     side-cars are uploaded: a table whose sections its readers would refuse ends the flush,
//     since after the swap it would be the only copy of its nodes;
//   - every object key is checked before its object is uploaded: names that come from data
//     (edge types, indexed property names) cannot address anything outside the namespace, and
//     each key is exactly what its descriptor path resolves to when read back;
//   - the successor (version + 1, same epoch) lists the old tables, then the new ones, and no
//     WAL segment, and is committed by compare-and-swap on the pointer the session last saw;
//   - the caller keeps the memtable entries on any failure, so the unchanged manifest's WAL
//     segments and the memtable still hold them (see WriterSession::flush).
// A pointer swap whose reply was lost is settled by reading the pointer back: when it names our
// body, the flush succeeded.
//
// Tables are encoded concurrently on the session's worker pool (the node table, and each edge
// type's forward and inverse tables, are independent), as many at once as the pool runs tasks
// and as fit in kMaxBytesEncodedAtOnce, a bound shared by the node table (its rows, until it is
// stored) and the edge types (their records); a type waiting for room holds no thread, and
// starts when a finishing type or the stored node table frees enough. Inside a table the pool
// helps too: the node table's row groups are built and encoded a few at a time and appended in
// order, its read-back decodes a few row groups at once, its side-cars are summarised in runs
// folded in row order, an edge type's forward records are converted in runs, and its inverse
// table is sorted and written beside the forward one from the same records; every table's
// bytes, and the error of a failing one, are what one thread gives.
// Each table is uploaded as soon as it is encoded and its bytes are dropped then, so the flush's
// memory is bounded by the tables being encoded at once rather than by all of them; only the
// descriptors wait for the manifest. Uploads run on the same pool, at most kMaxUploadsInFlight
// at once across the flush. When one fails, no further upload or table starts, the ones already
// started are waited for, and the first failure is reported.
#pragma once

#include <cstdint>
#include <expected>

#include "core/schema.h"
#include "platform/runtime/worker_pool.h"
#include "storage/errors.h"
#include "storage/flush/flush_output.h"
#include "storage/model/memtable.h"
#include "storage/manifest/manifest_store.h"

namespace velkor::storage::flush {

inline constexpr size_t kMaxUploadsInFlight = 8;
// Bytes held at once by the tables being encoded: the node table's rows while it is encoded,
// and each edge type's records (the forward records, their property texts and the inverse
// order). One edge type larger than this is encoded alone, once the node table is stored.
inline constexpr size_t kMaxBytesEncodedAtOnce = size_t{448} << 20;

struct FlushOptions {
  // The bound on bytes held at once by the tables being encoded (see kMaxBytesEncodedAtOnce).
  // Lower: less memory, fewer edge types encoded side by side; types that do not fit wait for
  // the ones in progress.
  size_t max_bytes_encoded_at_once = kMaxBytesEncodedAtOnce;
};

// `schema` becomes the successor's schema; `claim` is the session's writer id and epoch;
// `current` the session's manifest (the swap's base). Reads `memtable` only.
std::expected<FlushOutcome, StorageError> flush_memtable(core::Schema schema, const WriterClaim& claim,
                                                         const LoadedManifest& current, const Memtable& memtable,
                                                         const StoreContext& ctx, platform::runtime::WorkerPool& pool,
                                                         const FlushOptions& options = {});

// The indexed-property list the node table publication is given: for each label in name order,
// each property flagged indexed whose name is not listed yet, with `unique` cleared; sorted by
// name.
std::vector<core::PropertyDef> indexed_properties(const core::Schema& schema);

}  // namespace velkor::storage::flush
