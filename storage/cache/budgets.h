// The session's cache handles and the budgets they get from the environment, read once when the
// writer session opens (rules of the values: storage/cache/session_env.h).
//
//   VELKOR_ADJACENCY / VELKOR_ADJACENCY_BUDGET_MIB     adjacency cache, default 512 MiB
//   VELKOR_NODE_CACHE / VELKOR_NODE_CACHE_BUDGET_MIB   node cache, default 256 MiB
//   VELKOR_SST_CACHE / VELKOR_SST_CACHE_BUDGET_MIB     table cache, default 256 MiB
//
// A cache is built unless its switch is exactly "0"; a budget variable is read only when its
// switch is on; a budget of 0 becomes 1 byte. The side-car index cache is always built.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/cache/adjacency.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sidecar_cache.h"
#include "storage/cache/sst_cache.h"

namespace velkor::storage {

struct SessionCaches {
  std::shared_ptr<AdjacencyCache> adjacency;
  std::shared_ptr<NodeCache> node_cache;
  std::shared_ptr<SstCache> sst_cache;
  std::shared_ptr<SidecarIndexCache> sidecar_indexes;

  static SessionCaches from_env();
};

// VELKOR_MEMTABLE_SNAPSHOT_EVERY: successful commits between memtable checkpoints; 0 (the
// default) means never.
uint64_t checkpoint_every_from_env();

}  // namespace velkor::storage
