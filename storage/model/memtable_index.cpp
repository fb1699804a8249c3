// Edge seeks into ordered memtable maps. Outgoing edges need no index: the map's order puts the
// edges of one (type, source) together, so a seek to the run's first key finds them. Incoming
// edges are listed per type by the index, built lazily because most queries never walk edges
// backwards, and replaced rather than updated, since the memtable copy it describes is never
// changed in place.
#include "storage/model/memtable_index.h"

#include <algorithm>

namespace velkor::storage {

namespace {

// The first key of `edge_type`'s run.
MemKey first_of_type(std::string_view edge_type, const core::NodeId& src = core::NodeId()) {
  return MemKey::edge(std::string(edge_type), src, core::NodeId());
}

}  // namespace

std::shared_ptr<const MemtableEdgeIndex::Pairs> MemtableEdgeIndex::incoming(const Memtable::Map& map,
                                                                           std::string_view edge_type) {
  std::lock_guard lock(mu_);
  if (auto it = by_type_.find(edge_type); it != by_type_.end()) return it->second;
  auto pairs = std::make_shared<Pairs>();
  read::for_each_edge_of_type(map, edge_type, [&](const MemKey::Edge& e, const MemValue&) {
    pairs->emplace_back(e.dst, e.src);
  });
  std::sort(pairs->begin(), pairs->end());
  std::shared_ptr<const Pairs> out = std::move(pairs);
  by_type_.emplace(std::string(edge_type), out);
  return out;
}

bool MemtableEdgeIndex::holds_node_tombstone(const Memtable::Map& map) {
  std::lock_guard lock(mu_);
  if (!node_tombstone_) node_tombstone_ = read::any_node_tombstone(map);
  return *node_tombstone_;
}

bool MemtableEdgeIndex::edge_ends_written(const std::function<std::optional<bool>()>& check) {
  {
    std::lock_guard lock(mu_);
    if (ends_written_) return *ends_written_;
  }
  std::optional<bool> found = check();
  if (!found) return false;
  std::lock_guard lock(mu_);
  ends_written_ = *found;
  return *found;
}

bool MemtableEdgeIndex::edge_ends_known_written() {
  std::lock_guard lock(mu_);
  return ends_written_.value_or(false);
}

namespace read {

void for_each_edge_of_type(const Memtable::Map& map, std::string_view edge_type, const EdgeVisitor& visit) {
  for (auto it = map.lower_bound(first_of_type(edge_type)); it != map.end(); ++it) {
    const MemKey::Edge* e = it->first.as_edge();
    if (e == nullptr || e->edge_type != edge_type) break;
    visit(*e, it->second);
  }
}

bool any_edge_of_type(const Memtable::Map& map, std::string_view edge_type) {
  auto it = map.lower_bound(first_of_type(edge_type));
  if (it == map.end()) return false;
  const MemKey::Edge* e = it->first.as_edge();
  return e != nullptr && e->edge_type == edge_type;
}

void for_each_edge_at(const Memtable::Map& map, MemtableEdgeIndex* index, std::string_view edge_type,
                      const core::NodeId& node, EdgeDirection direction, const EdgeVisitor& visit) {
  if (direction == EdgeDirection::Outgoing) {
    for (auto it = map.lower_bound(first_of_type(edge_type, node)); it != map.end(); ++it) {
      const MemKey::Edge* e = it->first.as_edge();
      if (e == nullptr || e->edge_type != edge_type || e->src != node) break;
      visit(*e, it->second);
    }
    return;
  }
  if (index == nullptr) {
    for_each_edge_of_type(map, edge_type, [&](const MemKey::Edge& e, const MemValue& v) {
      if (e.dst == node) visit(e, v);
    });
    return;
  }
  auto pairs = index->incoming(map, edge_type);
  auto it = std::lower_bound(pairs->begin(), pairs->end(), std::pair(node, core::NodeId()));
  MemKey key = MemKey::edge(std::string(edge_type), core::NodeId(), node);
  for (; it != pairs->end() && it->first == node; ++it) {
    key = MemKey::edge(std::string(edge_type), it->second, node);
    auto found = map.find(key);
    if (found != map.end()) visit(*found->first.as_edge(), found->second);
  }
}

void for_each_node(const Memtable::Map& map, const std::function<void(const core::NodeId&, const MemValue&)>& visit) {
  for (const auto& [key, value] : map) {
    const MemKey::Node* n = key.as_node();
    if (n == nullptr) break;  // node keys sort before every edge key
    visit(n->id, value);
  }
}

bool any_node_tombstone(const Memtable::Map& map) {
  for (const auto& [key, value] : map) {
    if (key.as_node() == nullptr) return false;  // node keys sort before every edge key
    if (value.is_tombstone()) return true;
  }
  return false;
}

}  // namespace read

}  // namespace velkor::storage
