// FakeGraph: a small in-memory graph behind the walker's read interface, for tests of the
// walker and the pipeline that need no storage. Nodes are numbered: node n has the id whose last
// byte is n (`node_id(n)`).
#pragma once

#include <algorithm>
#include <map>
#include <set>

#include "query/exec/expr/evaluate.h"
#include "query/exec/graph_reader.h"

namespace velkor::query::testing {

// Answers graph reads from nodes and edges that a test puts in first through chained builder
// calls. Edges name their ends by the same small numbers as nodes, and nothing requires that such
// a node was added. Each read returning a ReadResult checks for a planted failure before it counts
// itself or looks at the data, so a failed read leaves the counters alone. Results are copies,
// which a caller may change without touching the graph. The public counters and records let a test
// check how a query read the graph, not just what it returned.
inline core::NodeId node_id(std::uint8_t n) {
  std::uint8_t bytes[16] = {};
  bytes[15] = n;
  return core::NodeId::from_bytes(bytes);
}

class FakeGraph : public GraphReader {
 public:
  // Adding the same number twice replaces the earlier node, labels and properties included; it
  // does not merge them.
  FakeGraph& node(std::uint8_t n, std::vector<std::string> labels, ValueMap props = {}) {
    NodeValue v;
    v.id = node_id(n);
    v.labels = LabelSet(labels.begin(), labels.end());
    v.properties = std::move(props);
    // std::move is just a cast here, so v.id is still whole when the map key is made from it; the
    // contents move in the assignment that follows.
    nodes_[v.id] = std::move(v);
    return *this;
  }
  // Neither end is checked and repeats are kept, so a test can build parallel edges, self-loops,
  // and edges whose end node does not exist.
  FakeGraph& edge(std::string type, std::uint8_t src, std::uint8_t dst, ValueMap props = {}) {
    edges_.push_back(RelValue{std::move(type), node_id(src), node_id(dst), std::move(props)});
    return *this;
  }
  // A declared type is listed by edge_type_names even with no edge of it; declaring it again
  // replaces the two labels.
  FakeGraph& declare(std::string type, std::string src_label, std::string dst_label) {
    declared_[type] = {std::move(src_label), std::move(dst_label)};
    return *this;
  }
  // Every read fails with this error from now on.
  void fail_reads(storage::StorageError e) { failure_ = std::move(e); }
  // Every lookup of node n fails with this error from now on.
  void fail_lookups_of(std::uint8_t n, storage::StorageError e) { failing_nodes_.insert_or_assign(node_id(n), std::move(e)); }

  std::vector<std::string> label_names() const override {
    std::set<std::string> s;
    for (const auto& [id, n] : nodes_) s.insert(n.labels.begin(), n.labels.end());
    return {s.begin(), s.end()};
  }
  // The set merges types seen on edges with declared ones, so a type that is both appears once,
  // and the names come out sorted.
  std::vector<std::string> edge_type_names() const override {
    std::set<std::string> s;
    for (const auto& e : edges_) s.insert(e.edge_type);
    for (const auto& [t, ends] : declared_) s.insert(t);
    return {s.begin(), s.end()};
  }
  std::optional<std::pair<std::string, std::string>> declared_endpoints(
      const std::string& edge_type) const override {
    auto it = declared_.find(edge_type);
    if (it == declared_.end()) return std::nullopt;
    return it->second;
  }
  // The unnamed parameter is ignored: scanned nodes carry their full properties, unlike looked-up
  // nodes, which go through project.
  ReadResult<std::vector<NodeValue>> scan_label(
      const std::string& label, const std::optional<std::vector<std::string>>&,
      std::span<const storage::ValuePredicate> predicates) override {
    return scan([&](const NodeValue& n) { return n.labels.contains(label); }, predicates);
  }
  ReadResult<std::vector<NodeValue>> scan_unlabelled(
      const std::optional<std::vector<std::string>>&, std::span<const storage::ValuePredicate> predicates) override {
    return scan([](const NodeValue& n) { return n.labels.empty(); }, predicates);
  }
  // Shared body of both scans: `wanted` picks by label, then the predicates filter. Nodes come out
  // in the key order of nodes_.
  ReadResult<std::vector<NodeValue>> scan(const auto& wanted, std::span<const storage::ValuePredicate> predicates) {
    if (failure_) return std::unexpected(*failure_);
    ++scans;
    std::vector<NodeValue> out;
    for (const auto& [id, n] : nodes_) {
      if (!wanted(n)) continue;
      // With no predicates all_of is true, so every wanted node is returned.
      bool ok = std::all_of(predicates.begin(), predicates.end(), [&](const auto& p) {
        auto it = n.properties.find(p.property());
        // A missing property and a stored NULL look the same to a predicate: both arrive as a null
        // pointer, and the predicate decides whether that matches.
        if (it == n.properties.end() || it->second.is_null()) return p.matches(nullptr);
        core::PropertyValue stored;
        if (const auto* s = it->second.template get_if<std::string>()) stored = core::PropertyValue(*s);
        if (const auto* b = it->second.template get_if<bool>()) stored = core::PropertyValue(*b);
        if (const auto* i = it->second.template get_if<std::int64_t>()) stored = core::PropertyValue(*i);
        if (const auto* d = it->second.template get_if<double>()) stored = core::PropertyValue(*d);
        return p.matches(&stored);
      });
      if (ok) out.push_back(n);
    }
    return out;
  }
  ReadResult<std::optional<NodeValue>> lookup_node(
      const core::NodeId& id, const std::string& label,
      const std::optional<std::vector<std::string>>& projected) override {
    if (failure_) return std::unexpected(*failure_);
    // Checked before nodes_, so a planted lookup failure also shows for a node that was never
    // added.
    if (auto f = failing_nodes_.find(id); f != failing_nodes_.end()) return std::unexpected(f->second);
    // Counted before the search, so a lookup that finds nothing, or finds the node without the
    // label, still counts.
    ++node_reads;
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second.labels.contains(label)) return std::nullopt;
    return project(it->second, projected);
  }
  ReadResult<std::optional<NodeValue>> lookup_node_any(
      const core::NodeId& id, const std::optional<std::vector<std::string>>& projected) override {
    if (failure_) return std::unexpected(*failure_);
    if (auto f = failing_nodes_.find(id); f != failing_nodes_.end()) return std::unexpected(f->second);
    ++node_reads;
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return project(it->second, projected);
  }
  // The node with only the `projected` properties, as a projecting reader may answer.
  static NodeValue project(NodeValue n, const std::optional<std::vector<std::string>>& projected) {
    // No list means all properties stay; an empty list removes them all.
    if (!projected) return n;
    std::erase_if(n.properties, [&](const auto& p) {
      return std::find(projected->begin(), projected->end(), p.first) == projected->end();
    });
    return n;
  }
  ReadResult<std::vector<NodeValue>> nodes_by_property(const std::string& label,
                                                       const std::string& property,
                                                       const RuntimeValue& value) override {
    if (failure_) return std::unexpected(*failure_);
    std::vector<NodeValue> out;
    for (const auto& [id, n] : nodes_) {
      auto it = n.properties.find(property);
      if (n.labels.contains(label) && it != n.properties.end() &&
          expr::values_equal(it->second, value)) {
        out.push_back(n);
      }
    }
    return out;
  }
  // When several nodes match, the first in key order wins. A planted failure arrives through
  // nodes_by_property.
  ReadResult<std::optional<NodeValue>> node_by_property(const std::string& label,
                                                        const std::string& property,
                                                        const RuntimeValue& value) override {
    auto all = nodes_by_property(label, property, value);
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::nullopt;
    return all->front();
  }
  // A null `types` means edges of any type; an empty list matches none. With node 1 and one KNOWS
  // edge from 1 to 2, but no node 2, the answer is true for null or {KNOWS} and false for {LIKES}.
  bool may_hold_edges_to_gone_nodes(EdgeEndsCheck, const std::vector<std::string>* types) const override {
    return std::ranges::any_of(edges_, [&](const RelValue& e) {
      if (types && std::ranges::find(*types, e.edge_type) == types->end()) return false;
      return !nodes_.contains(e.src) || !nodes_.contains(e.dst);
    });
  }
  ReadResult<std::uint64_t> count_edges(const std::string& edge_type) override {
    if (failure_) return std::unexpected(*failure_);
    return static_cast<std::uint64_t>(std::count_if(
        edges_.begin(), edges_.end(), [&](const RelValue& e) { return e.edge_type == edge_type; }));
  }
  ReadResult<std::vector<RelValue>> edges(const core::NodeId& id, const std::string& edge_type,
                                          EdgeDirection side, bool with_properties) override {
    if (failure_) return std::unexpected(*failure_);
    ++edge_reads;
    // A set, so repeated reads of one type and side leave one entry here while edge_reads keeps
    // growing.
    sides_read.insert(EdgeSide{edge_type, side});
    std::vector<RelValue> out;
    for (const auto& e : edges_) {
      if (e.edge_type != edge_type) continue;
      // The node must sit at the end that `side` names, so a self-loop is found once from each
      // side.
      if ((side == EdgeDirection::Outgoing ? e.src : e.dst) != id) continue;
      out.push_back(e);
      // Clears the copy in `out`; the stored edge keeps its properties for later reads.
      if (!with_properties) out.back().properties.clear();
    }
    return out;
  }

  // Replaces the earlier record instead of adding to it.
  void open_edge_tables_ahead(std::span<const EdgeSide> sides) override {
    opened_ahead.assign(sides.begin(), sides.end());
  }

  // Labelled and unlabelled scans share this count; property lookups and count_edges have no
  // counter.
  int scans = 0;
  int node_reads = 0;  // lookups of single nodes, with or without a label
  int edge_reads = 0;  // edge lookups of one node, type and side
  std::set<EdgeSide> sides_read;          // the (type, side) pairs of those lookups
  std::vector<EdgeSide> opened_ahead;     // what the last query asked to open ahead

 private:
  std::map<core::NodeId, NodeValue> nodes_;
  // Kept in insertion order, which is the order in which edges() returns them.
  std::vector<RelValue> edges_;
  std::map<std::string, std::pair<std::string, std::string>> declared_;
  // Empty until fail_reads sets it; no method here clears it again.
  std::optional<storage::StorageError> failure_;
  std::map<core::NodeId, storage::StorageError> failing_nodes_;
};

}  // namespace velkor::query::testing
