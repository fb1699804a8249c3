// StoreOptions: everything a GraphStore (storage/graph_store.h) is opened with.
//
// Each field states its default and what moving it trades. The settings below the location
// fields have environment variables; `StoreOptions::from_env` fills them, with the grammars of
// core/env.h (an exact switch that only "0" turns off, and the number grammar), and leaves the
// location fields empty for the caller. A program that sets the fields itself ignores the
// environment, except for VELKOR_ADJACENCY, which the edge lookups also read live (below).
//
//   auto options = storage::StoreOptions::from_env();
//   options.store = opened->store;
//   options.namespace_name = "graph";
//   auto store = storage::GraphStore::open(std::move(options));
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/env.h"
#include "platform/objstore/object_store.h"
#include "platform/runtime/worker_pool.h"

namespace velkor::storage {

struct StoreOptions {
  // --- Where the namespace lives ---

  // The object store holding the namespace. Required.
  platform::objstore::ObjectStorePtr store;

  // Key prefix under which the namespace lives in `store`. Default "": the namespace sits at the
  // store's root. A prefix lets several applications share one bucket.
  std::string prefix;

  // The namespace to open. Required. An empty namespace (no manifest yet) is created with an
  // empty schema; an existing one is claimed, which fences any earlier writer of it.
  std::string namespace_name;

  // The pool that runs the concurrent store calls of a commit (the WAL segment and the manifest
  // body are put at once) and of a flush. Default null: the store keeps a pool of its own with
  // one thread. The calling thread always takes part, so any pool will do; a pool shared with
  // the rest of the process saves threads, a larger one lets a flush upload tables in parallel.
  std::shared_ptr<platform::runtime::WorkerPool> pool;

  // --- Caches, built when the store opens and shared by all its snapshots ---
  // A budget is in bytes; 0 is taken as 1 byte (the cache then keeps nothing for long). A cache
  // that is off costs nothing and makes every read go to the tables.

  // VELKOR_ADJACENCY: build the adjacency cache, which holds per edge type and direction the
  // compressed partner lists (CSR) of the flushed edges, built on the first expansion that needs
  // them. Default on. Expansions over many sources then cost a lookup per source instead of a
  // table scan; off, each expansion reads the edge tables. Edge lookups also read the variable at
  // every call (`adjacency::enabled`), so setting it to "0" later bypasses a built cache at once.
  bool adjacency_cache = true;
  // VELKOR_ADJACENCY_BUDGET_MIB: the adjacency cache's budget. Default 512 MiB. Past it the
  // lists of the oldest manifest versions are dropped first; a dropped list is rebuilt when
  // needed again.
  uint64_t adjacency_budget_bytes = 512 * core::env::kMiB;

  // VELKOR_NODE_CACHE: build the node cache, which keeps decoded node lookups across the
  // snapshots of one manifest version. Default on. Repeated lookups of one node skip the table
  // read and the decoding; off, only a snapshot's own memo remembers them.
  bool node_cache = true;
  // VELKOR_NODE_CACHE_BUDGET_MIB: the node cache's budget. Default 256 MiB.
  uint64_t node_cache_budget_bytes = 256 * core::env::kMiB;

  // VELKOR_SST_CACHE: build the table cache, which keeps the bytes and the opened form of the
  // sorted tables (node table footers, edge tables, decoded property streams, side-car indexes).
  // Default on. Off, every read fetches and decodes its table again: on a cloud store that is a
  // round trip per read.
  bool sst_cache = true;
  // VELKOR_SST_CACHE_BUDGET_MIB: the table cache's capacity. Default 256 MiB.
  uint64_t sst_cache_budget_bytes = 256 * core::env::kMiB;

  // --- Recovery ---

  // VELKOR_MEMTABLE_SNAPSHOT_EVERY: write an image of the unflushed writes after every N-th
  // successful commit, so that opening the namespace replays only the WAL segments after it.
  // Default 0: never. A small N shortens recovery and costs a put of the whole memtable every N
  // commits; flushing often has the same effect without the extra object.
  uint64_t memtable_checkpoint_every = 0;

  // The settings above from their variables, read once each in the order listed; a budget
  // variable is read only when its cache's switch is on. Unset or unusable values give the
  // defaults. The location fields are left empty.
  static StoreOptions from_env();
};

}  // namespace velkor::storage
