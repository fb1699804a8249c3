// The edge types a view may hold. The query lists them for a pattern without a relationship
// type; the writer lists them for DETACH DELETE.
#include <algorithm>

#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace read {

namespace {

// Appends the edge type of every run of edge keys in `map`, jumping from one type's run to the
// next: T + "\0" is the least type above T.
void append_edge_types(const Memtable::Map& map, std::vector<std::string>& out) {
  auto it = map.lower_bound(MemKey::edge(std::string(), core::NodeId(), core::NodeId()));
  while (it != map.end()) {
    const std::string& type = it->first.as_edge()->edge_type;
    out.push_back(type);
    it = map.lower_bound(MemKey::edge(type + '\0', core::NodeId(), core::NodeId()));
  }
}

}  // namespace

std::vector<std::string> edge_type_names(const Manifest& manifest, const Memtable::Map& memtable,
                                         const Memtable::Map* overlay) {
  std::vector<std::string> out;
  for (const auto& [name, def] : manifest.schema.edge_types) out.push_back(name);
  append_edge_types(memtable, out);
  if (overlay != nullptr) append_edge_types(*overlay, out);
  for (const auto& sst : manifest.ssts) {
    if (sst.kind != SstKind::Nodes) out.push_back(sst.scope);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace read

std::vector<std::string> Snapshot::edge_type_names() const {
  return read::edge_type_names(*manifest_, *memtable_, overlay_.get());
}

}  // namespace velkor::storage
