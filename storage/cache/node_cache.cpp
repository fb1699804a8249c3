// The node cache's bookkeeping. Results are stored as shared immutable views so that a hit hands
// out the cached node without copying its properties, and the charge of an entry is computed
// from its shape, not from a measurement, so that inserting and evicting the same entry always
// move the usage by the same amount. Eviction walks versions oldest first, because an entry of an
// older manifest version can only serve snapshots that are still open on that version.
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
  auto group = groups_.find(GroupLess::View{version, label});
  if (group != groups_.end()) {
    if (auto it = group->second.entries.find(id); it != group->second.entries.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void NodeCache::insert_shared(NodeCacheKey key, Shared value) {
  const uint64_t add = charge(key.label, value);
  inserts_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  const GroupLess::View where{key.version, key.label};
  if (auto group = groups_.find(where); group != groups_.end()) {
    if (auto it = group->second.entries.find(key.id); it != group->second.entries.end()) {
      usage_ = floor_sub(usage_, charge(key.label, it->second));
    }
  }
  // Victims in (version, label, id) order: the first group's smallest id.
  while (saturating_add(usage_, add) > budget_ && size_ > 0) {
    auto first = groups_.begin();
    Group& group = first->second;
    const core::NodeId victim = *group.order.begin();
    if (GroupLess::view(first->first) == where && victim == key.id) break;
    auto entry = group.entries.find(victim);
    usage_ = floor_sub(usage_, charge(first->first.second, entry->second));
    group.entries.erase(entry);
    group.order.erase(group.order.begin());
    --size_;
    if (group.entries.empty()) groups_.erase(first);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  auto group = groups_.find(where);
  if (group == groups_.end()) group = groups_.try_emplace(GroupKey{key.version, std::move(key.label)}).first;
  auto [it, fresh] = group->second.entries.insert_or_assign(key.id, std::move(value));
  if (fresh) {
    group->second.order.insert(key.id);
    ++size_;
  }
  usage_ = saturating_add(usage_, add);
}

uint64_t NodeCache::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

size_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

NodeCache::Counters NodeCache::counters() const {
  return Counters{hits_.load(), misses_.load(), inserts_.load(), evictions_.load()};
}

}  // namespace velkor::storage
