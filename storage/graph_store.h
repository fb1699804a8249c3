// GraphStore: the front door to storage. The query engine, the vault loader and the Python
// binding hold a GraphStore and use storage through it alone.
//
// A GraphStore is the single writer of one namespace in this process. Writes are staged into a
// pending batch, purely in memory; `commit` makes the whole batch durable (one WAL segment and a
// successor manifest) and visible to later snapshots, atomically. `flush` moves everything
// committed from memory into sorted tables. Reads go through snapshots: immutable views that
// any number of threads may read at once.
//
// Usage:
//
//   auto opened = storage::open_store_uri("file:///data/graph/ns");  // storage/namespace/uri.h
//   if (!opened) ...;
//   auto options = storage::StoreOptions::from_env();  // settings from VELKOR_* (store_options.h)
//   options.store = opened->store;
//   options.prefix = opened->paths.prefix;
//   options.namespace_name = opened->paths.namespace_;
//   auto store = storage::GraphStore::open(std::move(options));
//   if (!store) ... store.error().to_string() ...;
//
//   const std::string person[] = {"Person"};
//   auto lsn = store->put_node(alice, person, {{"name", "Alice"}}, storage::kClientSchemaVersion);
//   if (!lsn) ...;                       // nothing was staged; the batch is as it was
//   store->put_edge("KNOWS", alice, bob, {}, storage::kClientSchemaVersion);
//
//   auto receipt = store->commit();      // durable and visible, or an error and still pending
//
//   storage::Snapshot snapshot = store->snapshot();
//   auto node = snapshot.lookup_node("Person", alice);
//
// Threads: a GraphStore has no lock of its own. Its owner serialises every call (the Python
// client keeps it behind its session mutex). Snapshots, once taken, need no lock.
//
// The implementation is `WriterSession` (storage/ingest/writer_session.h), which keeps the
// names and steps the storage layer documents; this class adds no behaviour of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "platform/objstore/object_store.h"
#include "platform/runtime/worker_pool.h"
#include "storage/errors.h"
#include "storage/flush/flush_output.h"
#include "storage/ingest/commit_receipt.h"
#include "storage/model/write_record.h"
#include "storage/read/snapshot.h"
#include "storage/sst/hll.h"  // the planner merges the tables' distinct-count sketches
#include "storage/store_options.h"

namespace velkor::storage {

class WriterSession;

// Schema versions. Every record carries the schema version its writer states; storage keeps it
// unchanged (`NodeView::schema_version`, the node tables' "__schema_version" column and their
// min/max statistics) and interprets nothing of it. Each writer of this system states a fixed
// value, so a reader can tell where a version came from:
//   kClientSchemaVersion  the Python client's upsert and merge methods; the vault loader's edges
//   kQuerySchemaVersion   every element a Cypher write stages; the vault loader's nodes (notes,
//                         placeholders and tags), which the query language reads back
inline constexpr uint64_t kClientSchemaVersion = 0;
inline constexpr uint64_t kQuerySchemaVersion = 1;

class GraphStore {
 public:
  // Loads or creates the namespace, claims the writer role and recovers every committed write
  // (the memtable image and the WAL segments the manifest lists).
  static std::expected<GraphStore, StorageError> open(StoreOptions options);

  GraphStore(GraphStore&&) noexcept;
  GraphStore& operator=(GraphStore&&) noexcept;
  ~GraphStore();

  // --- Writes: staged in the pending batch, visible only to `snapshot_with_pending` until a
  // commit succeeds. Each returns the write's LSN. A refused write stages nothing; the LSN it
  // took stays unused and a label it interned stays in the namespace's dictionary. ---

  // A node version carrying `labels` (any order, repeats allowed; stored as a set) and
  // `properties`, replacing any earlier version of `id`. Refused when a property value cannot
  // be read back (non-finite vector element, text that is not UTF-8, nesting too deep).
  std::expected<uint64_t, StorageError> put_node(const core::NodeId& id, std::span<const std::string> labels,
                                                 core::PropertyMap properties, uint64_t schema_version);
  std::expected<uint64_t, StorageError> put_node(const core::NodeId& id,
                                                 const std::set<std::string, std::less<>>& labels,
                                                 core::PropertyMap properties, uint64_t schema_version);
  // The same with properties the caller wrote as text itself, exactly as the map's record would
  // hold them (see PropertiesText); same steps, record bytes and refusals.
  std::expected<uint64_t, StorageError> put_node_text(const core::NodeId& id, std::span<const std::string> labels,
                                                      const PropertiesText& properties, uint64_t schema_version);
  // The edge (`edge_type`, `src`, `dst`) with `properties`, replacing any earlier version. Refused
  // when the edge type cannot name a table file.
  std::expected<uint64_t, StorageError> put_edge(std::string_view edge_type, const core::NodeId& src,
                                                 const core::NodeId& dst, core::PropertyMap properties,
                                                 uint64_t schema_version);
  std::expected<uint64_t, StorageError> put_edge_text(std::string_view edge_type, const core::NodeId& src,
                                                      const core::NodeId& dst, const PropertiesText& properties,
                                                      uint64_t schema_version);
  // Tombstones of the node `id` and of the edge (`edge_type`, `src`, `dst`).
  std::expected<uint64_t, StorageError> delete_node(const core::NodeId& id);
  std::expected<uint64_t, StorageError> delete_edge(std::string_view edge_type, const core::NodeId& src,
                                                    const core::NodeId& dst);

  // --- The pending batch. ---

  // A position in the pending batch, valid until the next commit or flush.
  struct Mark {
    size_t records = 0;
  };
  Mark mark() const;
  // Drops what was staged after `mark`; what was staged before stays pending.
  void rollback(Mark mark);
  // The number of writes staged and not yet committed.
  size_t pending_count() const;
  // What the last staged write holds in memory, approximately: its log record (key and encoded
  // value), its memtable change and that change's entry in the pending read view. 0 when
  // nothing is staged.
  uint64_t last_pending_bytes() const;

  // Makes the pending batch durable and visible as one. None when nothing is staged. On failure
  // the batch stays pending for another attempt, unless the failure was terminal: then every
  // later commit is refused and the store must be reopened.
  std::expected<std::optional<CommitReceipt>, StorageError> commit();
  // After `commit` or `flush` failed with `failure`: whether the batch is still pending and a
  // later commit may store it. Not after a terminal failure, a fence or a lost compare-and-swap
  // of the manifest pointer, after which no commit of this store succeeds; not when nothing is
  // pending (a flush that committed and then failed).
  bool keeps_batch(const StorageError& failure) const;

  // Commits what is pending, then writes everything committed as sorted tables and publishes
  // them; the schema stays as it is. On failure nothing committed is lost and the next flush
  // writes the same entries again.
  std::expected<FlushOutcome, StorageError> flush();
  // The same, publishing `schema` as the namespace's schema (declared labels with their
  // properties and indexes, declared edge types).
  std::expected<FlushOutcome, StorageError> flush(core::Schema schema);

  // --- Reads. ---

  // A read view of the committed state. No I/O; cannot fail.
  Snapshot snapshot() const;
  // A read view that also sees the pending batch (the last write per key). It carries no node
  // cache and no side-car index cache, which hold committed results only.
  Snapshot snapshot_with_pending() const;

  // The current manifest: the schema, the label dictionary, the tables and their statistics.
  const Manifest& manifest() const;
  const core::Schema& schema() const { return manifest().schema; }

 private:
  explicit GraphStore(std::unique_ptr<WriterSession> session);

  std::unique_ptr<WriterSession> session_;
};

}  // namespace velkor::storage
