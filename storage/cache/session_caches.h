// The shared caches a writer session owns and hands to every snapshot, as far as the session
// itself needs them: their constructors, their budgets, and the side-car index cache's clear.
//
// These are deliberately minimal stand-ins: the snapshot reads fill in the lookups, eviction and
// accounting. The session only creates them from the environment, keeps the handles, clears the
// side-car index cache after every commit and flush, and passes the handles on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace velkor::storage {

// Table bytes and decoded table artefacts. A capacity of 0 is taken as 1.
class SstCache {
 public:
  static std::shared_ptr<SstCache> create(uint64_t capacity) {
    return std::shared_ptr<SstCache>(new SstCache(capacity == 0 ? 1 : capacity));
  }
  uint64_t capacity() const { return capacity_; }

 private:
  explicit SstCache(uint64_t capacity) : capacity_(capacity) {}
  uint64_t capacity_;
};

// Decoded nodes; budget at least 1 byte.
class NodeCache {
 public:
  static std::shared_ptr<NodeCache> create(uint64_t budget) {
    return std::shared_ptr<NodeCache>(new NodeCache(budget));
  }
  uint64_t budget() const { return budget_; }

 private:
  explicit NodeCache(uint64_t budget) : budget_(budget) {}
  uint64_t budget_;
};

// CSR adjacency per edge type; budget at least 1 byte.
class AdjacencyCache {
 public:
  static std::shared_ptr<AdjacencyCache> create(uint64_t budget) {
    return std::shared_ptr<AdjacencyCache>(new AdjacencyCache(budget));
  }
  uint64_t budget() const { return budget_; }

 private:
  explicit AdjacencyCache(uint64_t budget) : budget_(budget) {}
  uint64_t budget_;
};

namespace adjacency {
// Reads VELKOR_ADJACENCY at every call: false only when it is exactly "0".
bool enabled();
}  // namespace adjacency

// Decoded index side-cars by (label name, property name), behind a reader-writer lock.
class SidecarIndexCache {
 public:
  using Key = std::pair<std::string, std::string>;

  static std::shared_ptr<SidecarIndexCache> create() { return std::make_shared<SidecarIndexCache>(); }

  // Removes every entry under the write lock. Never fails.
  void clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  void put(Key key, std::shared_ptr<const void> index) {
    std::unique_lock lock(mu_);
    entries_[std::move(key)] = std::move(index);
  }

 private:
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<Key, std::shared_ptr<const void>> entries_;
};

// The session's cache handles, built from the environment in this order: adjacency
// (VELKOR_ADJACENCY, VELKOR_ADJACENCY_BUDGET_MIB, default 512), node cache (VELKOR_NODE_CACHE,
// VELKOR_NODE_CACHE_BUDGET_MIB, default 256), table cache (VELKOR_SST_CACHE,
// VELKOR_SST_CACHE_BUDGET_MIB, default 256). A budget variable is read only when its switch is on.
struct SessionCaches {
  std::shared_ptr<AdjacencyCache> adjacency;
  std::shared_ptr<NodeCache> node_cache;
  std::shared_ptr<SstCache> sst_cache;

  static SessionCaches from_env();
};

// VELKOR_MEMTABLE_SNAPSHOT_EVERY: successful commits between memtable snapshots; 0 (the
// default) means never.
uint64_t snapshot_every_from_env();

}  // namespace velkor::storage
