#include "query/exec/factor/multiway_filters.h"

#include <algorithm>
#include <iterator>

#include "query/plan/expr_vars.h"

namespace velkor::query::factor {

namespace {

bool id_below(const core::NodeId& a, const core::NodeId& b) { return a.halves() < b.halves(); }

}  // namespace

PassingPartners PassingPartners::from(std::vector<core::NodeId> partners) {
  std::sort(partners.begin(), partners.end(), id_below);
  PassingPartners out;
  out.repeats = std::adjacent_find(partners.begin(), partners.end()) != partners.end();
  if (out.repeats) std::unique_copy(partners.begin(), partners.end(), std::back_inserter(out.once));
  out.per_edge = std::move(partners);
  return out;
}

std::optional<PassingAdjacency> PassingAdjacency::build(std::vector<std::pair<core::NodeId, core::NodeId>>& edges,
                                                        bool outgoing) {
  auto key = [&](const std::pair<core::NodeId, core::NodeId>& e) {
    return outgoing ? std::pair(e.first.halves(), e.second.halves()) : std::pair(e.second.halves(), e.first.halves());
  };
  std::sort(edges.begin(), edges.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
  if (std::adjacent_find(edges.begin(), edges.end(), [&](const auto& x, const auto& y) { return key(x) == key(y); }) !=
      edges.end()) {
    return std::nullopt;
  }
  PassingAdjacency a;
  a.partners.reserve(edges.size());
  for (const auto& e : edges) {
    const core::NodeId& node = outgoing ? e.first : e.second;
    if (a.nodes.empty() || a.nodes.back() != node) {
      if (!a.nodes.empty()) a.offsets.push_back(a.partners.size());
      a.nodes.push_back(node);
    }
    a.partners.push_back(outgoing ? e.second : e.first);
  }
  if (!a.nodes.empty()) a.offsets.push_back(a.partners.size());
  return a;
}

std::span<const core::NodeId> PassingAdjacency::of(const core::NodeId& node) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node, id_below);
  if (it == nodes.end() || *it != node) return {};
  const auto i = static_cast<std::size_t>(it - nodes.begin());
  return std::span<const core::NodeId>(partners).subspan(offsets[i], offsets[i + 1] - offsets[i]);
}

}  // namespace velkor::query::factor
