#include "storage/cache/node_cache.h"

#include <limits>

namespace velkor::storage {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t NodeCache::weigh(const std::optional<NodeView>& value) {
  return weigh_view(value ? &*value : nullptr);
}

uint64_t NodeCache::weigh_view(const NodeView* value) {
  if (!value) return 32;
  uint64_t w = 128;
  for (const auto& [name, v] : value->properties) w = saturating_add(w, name.size() + 64);
  for (const auto& label : value->labels) w = saturating_add(w, label.size());
  return w;
}

std::optional<std::optional<NodeView>> NodeCache::get(const NodeCacheKey& key) {
  auto hit = get_shared(key.version, key.label, key.id);
  if (!hit) return std::nullopt;
  if (!*hit) return std::optional<NodeView>();
  return std::optional<NodeView>(**hit);
}

void NodeCache::insert(NodeCacheKey key, std::optional<NodeView> value) {
  insert_shared(std::move(key), value ? std::make_shared<const NodeView>(std::move(*value)) : nullptr);
}

std::optional<NodeCache::Shared> NodeCache::get_shared(uint64_t version, std::string_view label,
                                                        const core::NodeId& id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(KeyLess::View{version, label, id});
  if (it == map_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void NodeCache::insert_shared(NodeCacheKey key, Shared value) {
  const uint64_t add = charge(key, value);
  inserts_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  auto existing = map_.find(key);
  if (existing != map_.end()) usage_ = floor_sub(usage_, charge(existing->first, existing->second));
  // The map is ordered by (version, label, id): its first entry is always the next victim.
  while (saturating_add(usage_, add) > budget_ && !map_.empty()) {
    auto victim = map_.begin();
    if (victim->first == key) break;
    usage_ = floor_sub(usage_, charge(victim->first, victim->second));
    map_.erase(victim);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  map_.insert_or_assign(std::move(key), std::move(value));
  usage_ = saturating_add(usage_, add);
}

uint64_t NodeCache::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

size_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

NodeCache::Counters NodeCache::counters() const {
  return Counters{hits_.load(), misses_.load(), inserts_.load(), evictions_.load()};
}

}  // namespace velkor::storage
