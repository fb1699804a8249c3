// Looking up and rebuilding the kept statistics. The key is the manifest's (writer id, epoch,
// version), which names one manifest's contents exactly, so a kept value is always the one a fresh
// build would give. The build runs under the cache's lock, so queries that meet a new manifest at
// once build it only once.
#include "query/cost/stats_cache.h"

namespace velkor::query {

std::shared_ptr<const PlannerStats> PlannerStatsCache::get(const storage::Manifest& manifest) {
  const Key key{manifest.writer_id, manifest.epoch, manifest.version};
  std::lock_guard guard(mu_);
  if (!stats_ || key_ != key) {
    stats_ = std::make_shared<const PlannerStats>(PlannerStats::from_snapshot(manifest));
    key_ = key;
  }
  return stats_;
}

}  // namespace velkor::query
