// The keep-newer operations every read merges through, so that the rule "highest LSN wins, and
// on equal LSNs the source offered first" is written once; a read that merged by hand could
// disagree with another about which version of a key is current.
#include "storage/model/merge.h"

namespace velkor::storage::read {

namespace {

template <typename Map, typename Key, typename Entry>
void offer(Map& map, const Key& key, Entry entry) {
  auto [it, inserted] = map.try_emplace(key, entry);
  if (!inserted && entry.lsn > it->second.lsn) it->second = std::move(entry);
}

}  // namespace

void keep_newer_node(NodeMergeMap& map, const core::NodeId& id, uint64_t lsn, std::optional<NodeView> view) {
  offer(map, id, Versioned<NodeView>{lsn, std::move(view)});
}

void keep_newer_edge(EdgeMergeMap& map, const core::NodeId& partner, uint64_t lsn, std::optional<EdgeView> view) {
  offer(map, partner, Versioned<EdgeView>{lsn, std::move(view)});
}

void keep_newer_edge_row(EdgeRowMergeMap& map, const core::NodeId& src, const core::NodeId& dst, uint64_t lsn,
                         std::optional<EdgeView> view) {
  offer(map, std::pair(src, dst), Versioned<EdgeView>{lsn, std::move(view)});
}

void keep_newer_pair(PairMergeMap& map, const core::NodeId& src, const core::NodeId& dst, uint64_t lsn, bool live) {
  auto [it, inserted] = map.try_emplace(std::pair(src, dst), lsn, live);
  if (!inserted && lsn > it->second.first) it->second = {lsn, live};
}

bool has_label(std::span<const uint32_t> label_ids, std::string_view label, const core::LabelDict& dict) {
  const auto id = dict.find(label);
  if (!id) return false;
  for (uint32_t l : label_ids) {
    if (l == *id) return true;
  }
  return false;
}

std::set<std::string> labels_from_ids(std::span<const uint32_t> label_ids, const core::LabelDict& dict) {
  std::set<std::string> out;
  for (uint32_t id : label_ids) {
    if (const std::string* name = dict.name_of(id)) out.insert(*name);
  }
  return out;
}

}  // namespace velkor::storage::read
