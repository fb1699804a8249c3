// The session's caches, built once when it opens. Each cache can be switched off and sized on its
// own, so that a process short of memory, or one chasing a cache fault, can do without it; the
// side-car index cache has no switch or budget: it holds only the value indices that the label
// scan fallback built, and the session empties it at every commit and flush.
#include "storage/cache/budgets.h"

#include "storage/cache/session_env.h"

namespace velkor::storage {

SessionCaches SessionCaches::from_env() {
  SessionCaches c;
  if (adjacency::enabled()) {
    c.adjacency = AdjacencyCache::create(session_env::read_budget("VELKOR_ADJACENCY_BUDGET_MIB", 512));
  }
  if (session_env::switch_on("VELKOR_NODE_CACHE")) {
    c.node_cache = NodeCache::create(session_env::read_budget("VELKOR_NODE_CACHE_BUDGET_MIB", 256));
  }
  if (session_env::switch_on("VELKOR_SST_CACHE")) {
    c.sst_cache = SstCache::create(session_env::read_budget("VELKOR_SST_CACHE_BUDGET_MIB", 256));
  }
  c.sidecar_indexes = SidecarIndexCache::create();
  return c;
}

uint64_t checkpoint_every_from_env() { return session_env::read_number("VELKOR_MEMTABLE_SNAPSHOT_EVERY", 0); }

}  // namespace velkor::storage
