// The side-car index cache: a map behind a reader-writer lock. Lookups far outnumber inserts (an
// index is built once per (label, property) and committed state), so readers share the lock and
// keep their index through a shared handle after releasing it; a clear after a commit therefore
// never pulls an index from under a lookup that is still using it.
#include "storage/cache/sidecar_cache.h"

namespace velkor::storage {

std::shared_ptr<const ValueIndex> SidecarIndexCache::get(std::string_view label, std::string_view property) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::pair<std::string, std::string>(label, property));
  return it == entries_.end() ? nullptr : it->second;
}

void SidecarIndexCache::insert(std::string label, std::string property, std::shared_ptr<const ValueIndex> index) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::pair(std::move(label), std::move(property)), std::move(index));
}

void SidecarIndexCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

size_t SidecarIndexCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace velkor::storage
