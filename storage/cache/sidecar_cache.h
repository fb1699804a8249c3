// SidecarIndexCache: value indices of (label, property) pairs built by the label-scan fallback
// of `Snapshot::lookup_node_by_property`, answering later lookups of the pair from memory.
//
// A value index maps a `Str` property text to the id of the node of the label holding it (the
// highest id when several do). An index describes the committed state it was built from, so the
// writer session clears the whole cache after every successful commit and flush; snapshots that
// see staged writes never carry it.
//
// Thread-safe: a reader-writer lock, held only for one lookup, one insert or the clear. Readers
// keep a shared handle to an index after the lock is released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/node_id.h"

namespace velkor::storage {

using ValueIndex = std::unordered_map<std::string, core::NodeId>;

class SidecarIndexCache {
 public:
  static std::shared_ptr<SidecarIndexCache> create() { return std::make_shared<SidecarIndexCache>(); }

  std::shared_ptr<const ValueIndex> get(std::string_view label, std::string_view property) const;
  // Inserts or replaces the index of the pair (an empty index too).
  void insert(std::string label, std::string property, std::shared_ptr<const ValueIndex> index);
  // Removes every entry.
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const ValueIndex>, std::less<>> entries_;
};

}  // namespace velkor::storage
