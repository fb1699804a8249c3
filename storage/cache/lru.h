// BoundedLru: a map from key to value bounded by a byte budget, evicting the least recently used
// entries first. The building block of the table cache's byte shards and artefact maps.
//
// Every entry carries the weight its inserter gives it; `usage` is the sum of the weights held.
// An insert evicts from the cold end until the new entry fits; an entry heavier than the whole
// budget is not kept at all (the caller still holds the value it inserted), so usage never
// exceeds the budget. Values are handed out as copies of their (reference-counted) handles, so
// an evicted value stays valid for whoever still holds it and is freed when the last holder
// lets go.
//
// Thread-safe: one mutex guards the map, the recency list and the usage; it is held only for one
// lookup or one insert and never calls out.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velkor::storage {

template <typename V>
class BoundedLru {
 public:
  explicit BoundedLru(uint64_t budget) : budget_(budget) {}

  std::optional<V> get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->value;
  }

  // Whether `key` has an entry; leaves its recency as it was.
  bool contains(std::string_view key) const {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  // Inserts or replaces the entry of `key`.
  void insert(std::string key, V value, uint64_t weight) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) erase_locked(it->second);
    if (weight > budget_) return;
    while (usage_ > budget_ - weight && !entries_.empty()) erase_locked(std::prev(entries_.end()));
    entries_.push_front(Entry{std::move(key), std::move(value), weight});
    index_.emplace(std::string_view(entries_.front().key), entries_.begin());
    usage_ += weight;
  }

  uint64_t usage() const {
    std::lock_guard lock(mu_);
    return usage_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    std::string key;  // the index's string_view points here; list nodes never move
    V value;
    uint64_t weight = 0;
  };
  using List = std::list<Entry>;

  void erase_locked(typename List::iterator it) {
    usage_ -= it->weight;
    index_.erase(std::string_view(it->key));
    entries_.erase(it);
  }

  const uint64_t budget_;
  mutable std::mutex mu_;  // guards everything below
  List entries_;           // most recently used first
  std::unordered_map<std::string_view, typename List::iterator> index_;
  uint64_t usage_ = 0;
};

}  // namespace velkor::storage
