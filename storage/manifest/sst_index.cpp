// Building and querying the table index. Each group is sorted once by its tables' lowest key, so
// a lookup is one binary search plus a walk over the tables that start at or before the key;
// the walk cannot stop at the first table that ends too early, because level-0 tables overlap
// and one further down may still reach past the key.
#include "storage/manifest/sst_index.h"

#include <algorithm>

namespace velkor::storage {

SstIndex SstIndex::build(const std::vector<SstDescriptor>& ssts) {
  SstIndex index;
  // Positions per group in manifest order first; then one stable sort per group.
  std::array<std::unordered_map<std::string, std::vector<size_t>, ScopeHash, std::equal_to<>>, 3> members;
  for (size_t p = 0; p < ssts.size(); ++p) {
    auto& groups = members[static_cast<size_t>(ssts[p].kind)];
    auto it = groups.find(std::string_view(ssts[p].scope));
    if (it == groups.end()) it = groups.emplace(ssts[p].scope, std::vector<size_t>{}).first;
    it->second.push_back(p);
  }
  for (size_t k = 0; k < members.size(); ++k) {
    for (auto& [scope, positions] : members[k]) {
      std::stable_sort(positions.begin(), positions.end(),
                       [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
      Group g;
      g.positions = positions;
      for (size_t p : positions) {
        g.min_keys.push_back(ssts[p].min_key);
        g.max_keys.push_back(ssts[p].max_key);
      }
      index.by_kind_[k].emplace(scope, std::move(g));
    }
  }
  return index;
}

const SstIndex::Group* SstIndex::find(SstKind kind, std::string_view scope) const {
  const auto& groups = by_kind_[static_cast<size_t>(kind)];
  auto it = groups.find(scope);
  return it == groups.end() ? nullptr : &it->second;
}

// Every table whose min_key <= key lies before the partition point; of those, walk down from
// the largest min_key and keep each whose max_key >= key. The walk does not stop at the first
// miss: a table further down can start earlier and still reach past the key.
void SstIndex::append_candidates(const Group& g, const SstKey& key, std::vector<size_t>& out) {
  // std::array compares its bytes as unsigned values, first to last: big-endian order.
  auto end = std::upper_bound(g.min_keys.begin(), g.min_keys.end(), key);
  for (auto n = static_cast<size_t>(end - g.min_keys.begin()); n > 0; --n) {
    if (g.max_keys[n - 1] >= key) out.push_back(g.positions[n - 1]);
  }
}

std::vector<size_t> SstIndex::candidates(SstKind kind, std::string_view scope, const SstKey& key) const {
  std::vector<size_t> out;
  if (const Group* g = find(kind, scope)) append_candidates(*g, key, out);
  return out;
}

std::vector<size_t> SstIndex::node_candidates(const SstKey& key) const {
  std::vector<size_t> out;
  append_node_candidates(key, out);
  return out;
}

void SstIndex::append_node_candidates(const SstKey& key, std::vector<size_t>& out) const {
  for (const auto& [scope, g] : by_kind_[static_cast<size_t>(SstKind::Nodes)]) append_candidates(g, key, out);
}

std::span<const size_t> SstIndex::group(SstKind kind, std::string_view scope) const {
  const Group* g = find(kind, scope);
  if (!g) return {};
  return g->positions;
}

std::vector<size_t> SstIndex::node_tables() const {
  std::vector<size_t> out;
  for (const auto& [scope, g] : by_kind_[static_cast<size_t>(SstKind::Nodes)]) {
    out.insert(out.end(), g.positions.begin(), g.positions.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velkor::storage
