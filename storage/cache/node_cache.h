// NodeCache: results of node lookups by (label, id) shared across the snapshots of one session,
// behind each snapshot's own memo.
//
// A result holds for one manifest version only, so the version is part of the key; each commit
// and flush installs a new version, so entries are never invalidated, only evicted, oldest
// version first. A cached "not found" (no view) is a hit like any other.
//
// Budget: each entry is charged `weigh(value)` + the key's label length + 32, where `weigh` is
// 32 for no view and otherwise 128 + Σ(property name length + 64) + Σ label lengths (property
// values are not weighed). An insert evicts, while usage + charge would exceed the budget, the
// entry with the smallest (version, label), ids in ascending order among equals; it stops when
// that entry is the key being inserted. An entry heavier than the whole budget is still stored
// after everything older went, and usage then exceeds the budget until later inserts evict it.
//
// Entries are shared, immutable views: a hit hands out the cached node without copying it.
//
// Thread-safe: one mutex guards the map and the usage; counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/node_id.h"
#include "storage/model/views.h"

namespace velkor::storage {

struct NodeCacheKey {
  uint64_t version = 0;  // manifest version of the snapshot that looked the node up
  std::string label;
  core::NodeId id;
  friend auto operator<=>(const NodeCacheKey&, const NodeCacheKey&) = default;
};

class NodeCache {
 public:
  // A cached answer: the node, or null for "no node".
  using Shared = std::shared_ptr<const NodeView>;

  // Counters in order: hits, misses, inserts, evictions.
  struct Counters {
    uint64_t hits = 0, misses = 0, inserts = 0, evictions = 0;
  };

  static std::shared_ptr<NodeCache> create(uint64_t budget_bytes) { return std::make_shared<NodeCache>(budget_bytes); }
  // A budget of 0 is taken as 1.
  explicit NodeCache(uint64_t budget_bytes) : budget_(budget_bytes == 0 ? 1 : budget_bytes) {}

  // Nothing on a miss; on a hit a copy of the cached answer (which may be "no node").
  std::optional<std::optional<NodeView>> get(const NodeCacheKey& key);
  void insert(NodeCacheKey key, std::optional<NodeView> value);
  // The same without copying the node: on a hit the shared answer (null for "no node").
  std::optional<Shared> get_shared(uint64_t version, std::string_view label, const core::NodeId& id);
  void insert_shared(NodeCacheKey key, Shared value);

  static uint64_t weigh(const std::optional<NodeView>& value);

  uint64_t budget() const { return budget_; }
  uint64_t usage() const;
  size_t size() const;
  Counters counters() const;

 private:
  // The entries of one (version, label): found by id through the hash map, evicted in id order.
  struct Group {
    std::unordered_map<core::NodeId, Shared> entries;
    std::set<core::NodeId> order;
  };
  using GroupKey = std::pair<uint64_t, std::string>;  // (version, label)
  // Orders groups by (version, label) and finds them by a borrowed label.
  struct GroupLess {
    using is_transparent = void;
    using View = std::pair<uint64_t, std::string_view>;
    static View view(const GroupKey& k) { return View{k.first, k.second}; }
    static const View& view(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  static uint64_t weigh_view(const NodeView* value);  // null: no node
  static uint64_t charge(std::string_view label, const Shared& value) {
    return weigh_view(value.get()) + label.size() + 32;
  }

  const uint64_t budget_;
  mutable std::mutex mu_;  // guards groups_, size_ and usage_
  std::map<GroupKey, Group, GroupLess> groups_;  // the first group holds the next victim
  size_t size_ = 0;
  uint64_t usage_ = 0;
  std::atomic<uint64_t> hits_{0}, misses_{0}, inserts_{0}, evictions_{0};
};

}  // namespace velkor::storage
