#include "query/exec/ops/passing_lists.h"

#include <algorithm>
#include <map>
#include <set>

#include "query/exec/ops/eval.h"
#include "query/exec/ops/properties_read.h"

namespace velkor::query::ops {

namespace {

bool id_below(const core::NodeId& a, const core::NodeId& b) { return a.halves() < b.halves(); }

}  // namespace

std::optional<std::vector<std::string>> PassingLists::properties(const EdgeConditions& conditions) {
  std::vector<std::optional<std::set<std::string>>> read(1, std::set<std::string>{});
  const std::map<std::string, std::uint64_t> vars{{conditions.relationship(), 0}};
  for (const Expr& e : conditions.conditions()) properties_read(e, vars, read);
  if (!read[0]) return std::nullopt;
  return std::vector<std::string>(read[0]->begin(), read[0]->end());
}

ExecResult<std::optional<PassingLists>> PassingLists::read(const OpContext& c, const std::string& type,
                                                           const std::vector<std::string>& properties,
                                                           EdgeConditions& conditions, bool outgoing) {
  std::vector<std::pair<core::NodeId, core::NodeId>> kept;  // (node, partner)
  std::vector<core::NodeId> ends;  // the node of every edge, passing or not
  std::uint64_t seen = 0;
  std::optional<ExecError> failed;
  auto visited = ops::read<bool>(c.graph().visit_edge_columns(
      type, properties,
      [&](const core::NodeId& src, const core::NodeId& dst, std::span<const core::PropertyValue* const> values) {
        if (failed) return;
        if ((++seen & 1023) == 0) {
          if (auto d = c.check_deadline(); !d) {
            failed = std::move(d.error());
            return;
          }
        }
        ends.push_back(outgoing ? src : dst);
        RelValue e;
        e.edge_type = type;
        e.src = src;
        e.dst = dst;
        for (std::size_t k = 0; k < values.size(); ++k) {
          if (values[k]) e.properties.emplace(properties[k], RuntimeValue::from_property(*values[k]));
        }
        if (conditions.admits(RuntimeValue(std::move(e)))) {
          kept.emplace_back(outgoing ? src : dst, outgoing ? dst : src);
        }
      }));
  if (!visited) return std::unexpected(std::move(visited.error()));
  if (failed) return std::unexpected(std::move(*failed));
  if (!*visited) return std::optional<PassingLists>();
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return std::pair(x.first.halves(), x.second.halves()) < std::pair(y.first.halves(), y.second.halves());
  });
  PassingLists out;
  std::sort(ends.begin(), ends.end(), id_below);
  for (std::size_t k = 0; k < ends.size();) {
    std::size_t j = k + 1;
    while (j < ends.size() && ends[j] == ends[k]) ++j;
    out.most_edges_ = std::max<std::uint64_t>(out.most_edges_, j - k);
    k = j;
  }
  out.partners_.reserve(kept.size());
  for (const auto& [node, partner] : kept) {
    if (out.nodes_.empty() || out.nodes_.back() != node) {
      if (!out.nodes_.empty()) out.offsets_.push_back(out.partners_.size());
      out.nodes_.push_back(node);
    }
    out.partners_.push_back(partner);
  }
  if (!out.nodes_.empty()) out.offsets_.push_back(out.partners_.size());
  return std::optional<PassingLists>(std::move(out));
}

std::span<const core::NodeId> PassingLists::of(const core::NodeId& node) const {
  auto it = std::lower_bound(nodes_.begin(), nodes_.end(), node, id_below);
  if (it == nodes_.end() || *it != node) return {};
  const auto i = static_cast<std::size_t>(it - nodes_.begin());
  return std::span<const core::NodeId>(partners_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

}  // namespace velkor::query::ops
