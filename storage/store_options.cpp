// The store's settings from the environment. The writer session reads them once per open; the
// adjacency switch is also read at every edge lookup (storage/cache/adjacency.h).
#include "storage/store_options.h"

#include "storage/cache/adjacency.h"

namespace velkor::storage {

StoreOptions StoreOptions::from_env() {
  namespace env = core::env;
  StoreOptions o;
  o.adjacency_cache = adjacency::enabled();
  if (o.adjacency_cache) o.adjacency_budget_bytes = env::mib("VELKOR_ADJACENCY_BUDGET_MIB", 512);
  o.node_cache = env::exact_switch("VELKOR_NODE_CACHE", true);
  if (o.node_cache) o.node_cache_budget_bytes = env::mib("VELKOR_NODE_CACHE_BUDGET_MIB", 256);
  o.sst_cache = env::exact_switch("VELKOR_SST_CACHE", true);
  if (o.sst_cache) o.sst_cache_budget_bytes = env::mib("VELKOR_SST_CACHE_BUDGET_MIB", 256);
  o.memtable_checkpoint_every = env::number("VELKOR_MEMTABLE_SNAPSHOT_EVERY", 0);
  return o;
}

}  // namespace velkor::storage
