// The edges of one type that a relationship's conditions admit, read in one pass over the type by
// the columns the conditions read, and kept per node of one side as its partners: for a hop whose
// relationship nothing reads but those conditions, so that no node's edges are read whole (with
// every property decoded) only to be tested on one of them.
#pragma once

#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/op_context.h"

namespace velkor::query::ops {

// The passing edges of one type on one side: `partners[offsets[i] .. offsets[i + 1]]` are the
// partners of `nodes[i]`, ascending; nodes ascend.
struct PassingAdjacency {
  std::vector<core::NodeId> nodes;
  std::vector<std::size_t> offsets{0};
  std::vector<core::NodeId> partners;

  // From (source, target) pairs, sorted here by the side's node and partner; none when a pair
  // repeats (each partner must stand once per node).
  static std::optional<PassingAdjacency> build(std::vector<std::pair<core::NodeId, core::NodeId>>& edges,
                                               bool outgoing);
  // From (source, target) pairs, sorted here by the side's node and partner; a partner stands
  // once per edge.
  static PassingAdjacency with_repeats(std::vector<std::pair<core::NodeId, core::NodeId>>& edges, bool outgoing);

 private:
  // Sorts `edges` by the side's node and partner; whether a pair repeats.
  static bool sort(std::vector<std::pair<core::NodeId, core::NodeId>>& edges, bool outgoing);
  // From pairs sorted by `sort`.
  static PassingAdjacency group(const std::vector<std::pair<core::NodeId, core::NodeId>>& edges, bool outgoing);

 public:
  // The partners of `node`, ascending; empty when it has none.
  std::span<const core::NodeId> of(const core::NodeId& node) const;
  // The position of `node` in `nodes`; none when it has no partner.
  std::optional<std::size_t> position(const core::NodeId& node) const;
  // The partners of the node at position `i` of `nodes`, ascending.
  std::span<const core::NodeId> at(std::size_t i) const {
    return std::span<const core::NodeId>(partners).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Conditions on one relationship that each compare one of its properties (read by columns) with
// a value fixed for the query, a literal or a parameter, on either side: tested on the columns'
// values by the evaluator's comparison, as the conditions would be on the relationship holding
// those properties alone, without making that relationship per edge.
class ColumnTests {
 public:
  // None where a condition is of another form, reads a property not among `properties`, or its
  // fixed side fails to evaluate (the conditions are then tested as expressions, which report it).
  static std::optional<ColumnTests> of(const OpContext& c, const std::string& rel,
                                       std::span<const Expr* const> conditions,
                                       const std::vector<std::string>& properties);
  // False when a condition is false or NULL for the edge whose columns `properties` hold
  // `values` (null for a property the edge lacks); true otherwise. A comparison never fails.
  bool admits(std::span<const core::PropertyValue* const> values) const;

 private:
  explicit ColumnTests(const OpContext& c) : c_(&c) {}
  struct Test {
    std::size_t column = 0;  // in the properties read
    BinaryOp op = BinaryOp::Equal;
    bool property_left = true;
    RuntimeValue fixed;
    Span span;
    mutable RuntimeValue value;  // the edge's value at hand, reused from edge to edge
  };
  const OpContext* c_;
  std::vector<Test> tests_;
};

// One type's passing edges on one side, kept per node with a partner per edge (parallel edges
// each count), and the most edges any node has there.
class PassingLists {
 public:
  // The properties of `rel` that `conditions` read, where they read it by its properties alone
  // (none otherwise: a read by columns would not give them what they test).
  static std::optional<std::vector<std::string>> properties(const EdgeConditions& conditions);

  // One pass over `type`'s live edges (what `GraphReader::edges` gives node by node) by the
  // columns `properties`, each edge tested by `conditions` as a relationship holding those
  // properties alone; the passing ones kept by their source (`outgoing`) or their target. None
  // where the reader has no read by columns. The deadline is checked every 1024 edges.
  static ExecResult<std::optional<PassingLists>> read(const OpContext& c, const std::string& type,
                                                      const std::vector<std::string>& properties,
                                                      EdgeConditions& conditions, bool outgoing);

  // The partners of `node` over the passing edges, ascending, one entry per edge.
  std::span<const core::NodeId> of(const core::NodeId& node) const { return lists_.of(node); }
  // The nodes with a passing edge, by position: `position` of a node, its partners `at` it.
  std::optional<std::size_t> position(const core::NodeId& node) const { return lists_.position(node); }
  std::span<const core::NodeId> at(std::size_t i) const { return lists_.at(i); }
  std::size_t node_count() const { return lists_.nodes.size(); }
  // The most edges of the type, passing or not, that one node has on the side.
  std::uint64_t most_edges() const { return most_edges_; }
  // What the lists hold, for the memory budget.
  std::uint64_t bytes() const {
    return (lists_.nodes.size() + lists_.partners.size()) * sizeof(core::NodeId) +
           lists_.offsets.size() * sizeof(std::size_t);
  }

 private:
  PassingAdjacency lists_;
  std::uint64_t most_edges_ = 0;
};

}  // namespace velkor::query::ops
