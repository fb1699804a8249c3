/*
 * Reads the edges of one type, keeps those that pass a set of conditions on the relationship, and
 * groups them by the node at one end. The scan hands over property columns; where the conditions
 * are plain comparisons with fixed values they are tested on those columns directly, else a
 * relationship value is built for the edge and the general conditions decide. Kept pairs are
 * sorted and then grouped into node, offset and partner arrays, which lookups search by bisection.
 * Sorting must come before grouping, and grouping before a lookup.
 */
#include "query/exec/ops/passing_lists.h"

#include <algorithm>
#include <map>
#include <set>

#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/properties_read.h"

namespace velkor::query::ops {

namespace {

// =, <>, <, >, <= and >=, which the operator list keeps together.
bool is_comparison(BinaryOp op) { return op >= BinaryOp::Equal && op <= BinaryOp::GreaterEqual; }

// The column read of `rel` that `e` is, where it reads a stored property of it (not `_id`).
std::optional<std::size_t> column_of(const Expr& e, const std::string& rel, const std::vector<std::string>& properties) {
  const PropertyExpr* p = e.get_if<PropertyExpr>();
  if (!p) return std::nullopt;
  const VariableExpr* v = p->access->base.get_if<VariableExpr>();
  // `_id` is turned down even if the property list names it.
  if (!v || v->name.name != rel || p->access->key.name == "_id") return std::nullopt;
  // The index in `properties` is also the index into the values handed to admits, so both must use
  // the same list in the same order.
  auto it = std::find(properties.begin(), properties.end(), p->access->key.name);
  if (it == properties.end()) return std::nullopt;
  return static_cast<std::size_t>(it - properties.begin());
}

}  // namespace

// All or nothing: one condition that does not fit gives nullopt, because the caller then evaluates
// the whole set the general way. For r.w > 5 a test holds the column of w, the operator and the
// value 5.
std::optional<ColumnTests> ColumnTests::of(const OpContext& c, const std::string& rel,
                                           std::span<const Expr* const> conditions,
                                           const std::vector<std::string>& properties) {
  ColumnTests out(c);
  const Row empty;
  for (const Expr* e : conditions) {
    const BinaryExpr* b = e->get_if<BinaryExpr>();
    if (!b || !is_comparison(b->op)) return std::nullopt;
    Test t;
    t.op = b->op;
    t.span = e->span;
    const Expr* fixed = nullptr;
    if (auto k = column_of(*b->lhs, rel, properties)) {
      t.column = *k;
      fixed = &*b->rhs;
    } else if (auto k2 = column_of(*b->rhs, rel, properties)) {
      t.column = *k2;
      // The operands keep their written sides instead of the operator being mirrored: 5 < r.w is
      // evaluated as 5 < w.
      t.property_left = false;
      fixed = &*b->lhs;
    } else {
      return std::nullopt;
    }
    // Literals and parameters do not depend on a row, so evaluating them once against an empty row
    // serves the whole scan.
    if (fixed->kind() != ExprKind::Literal && fixed->kind() != ExprKind::Parameter) return std::nullopt;
    auto v = eval(c, *fixed, empty);
    // An error here is not reported; the caller falls back to the general conditions.
    if (!v) return std::nullopt;
    t.fixed = std::move(*v);
    out.tests_.push_back(std::move(t));
  }
  return out;
}

// The tests are joined by AND, so the first failing one ends it, and an empty list admits the
// edge. Each test's `value` is scratch space overwritten even though the method is const, so one
// object must not be used by two threads at once.
bool ColumnTests::admits(std::span<const core::PropertyValue* const> values) const {
  for (const Test& t : tests_) {
    RuntimeValue& v = t.value;
    const core::PropertyValue* p = values[t.column];
    // A text is copied into the one the test holds from the edge before: no allocation per edge.
    const std::string* text = p ? std::get_if<std::string>(&p->variant()) : nullptr;
    if (std::string* held = text ? v.get_if<std::string>() : nullptr) {
      held->assign(*text);
    } else {
      // An absent property arrives as a null pointer and is compared as a default RuntimeValue.
      v = p ? RuntimeValue::from_property(*p) : RuntimeValue();
    }
    auto r = t.property_left ? expr::eval_binary(t.op, v, t.fixed, t.span, c_->context())
                             : expr::eval_binary(t.op, t.fixed, v, t.span, c_->context());
    // An evaluation error does not reject the edge; a result that is not true does.
    if (r && !is_true(*r)) return false;
  }
  return true;
}

// Orders the edges in place with the grouping node first and its partner second, and tells whether
// a pair occurs twice. Outgoing (A,C), (A,B), (A,B) becomes (A,B), (A,B), (A,C) and returns true.
bool PassingAdjacency::sort(std::vector<std::pair<core::NodeId, core::NodeId>>& edges, bool outgoing) {
  auto key = [&](const std::pair<core::NodeId, core::NodeId>& e) {
    return outgoing ? std::pair(e.first.halves(), e.second.halves()) : std::pair(e.second.halves(), e.first.halves());
  };
  auto less = [&](const auto& x, const auto& y) { return key(x) < key(y); };
  // A type's edges read by source come in that order already: a check instead of a sort.
  if (!std::is_sorted(edges.begin(), edges.end(), less)) std::sort(edges.begin(), edges.end(), less);
  return std::adjacent_find(edges.begin(), edges.end(), [&](const auto& x, const auto& y) { return key(x) == key(y); }) !=
         edges.end();
}

// Gives nullopt when two edges join the same pair in the same direction; `edges` is left reordered
// either way.
std::optional<PassingAdjacency> PassingAdjacency::build(std::vector<std::pair<core::NodeId, core::NodeId>>& edges,
                                                        bool outgoing) {
  if (sort(edges, outgoing)) return std::nullopt;
  return group(edges, outgoing);
}

// Parallel edges stay, so a partner is listed once per edge.
PassingAdjacency PassingAdjacency::with_repeats(std::vector<std::pair<core::NodeId, core::NodeId>>& edges,
                                                bool outgoing) {
  sort(edges, outgoing);
  return group(edges, outgoing);
}

// Needs edges sorted for the same direction, or a node would be entered more than once. A node's
// end offset is pushed when the next node starts: (A,x), (A,y), (B,z) pushes 2 on reaching B and 3
// after the loop.
PassingAdjacency PassingAdjacency::group(const std::vector<std::pair<core::NodeId, core::NodeId>>& edges,
                                         bool outgoing) {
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
  // The last node has no successor to close its range; with no edges nothing is pushed.
  if (!a.nodes.empty()) a.offsets.push_back(a.partners.size());
  return a;
}

// Bisection works because grouping leaves `nodes` ascending and free of repeats.
std::optional<std::size_t> PassingAdjacency::position(const core::NodeId& node) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node) return std::nullopt;
  return static_cast<std::size_t>(it - nodes.begin());
}

std::span<const core::NodeId> PassingAdjacency::of(const core::NodeId& node) const {
  const std::optional<std::size_t> i = position(node);
  return i ? at(*i) : std::span<const core::NodeId>();
}

// The relationship is the one variable tracked, in slot 0. If that slot comes back without a set,
// no list of names can be given and the result is nullopt; otherwise the names are distinct and
// sorted.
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
  std::vector<std::pair<core::NodeId, core::NodeId>> kept;  // (source, target)
  std::vector<core::NodeId> ends;  // the node of every edge, passing or not
  std::uint64_t seen = 0;
  std::optional<ExecError> failed;
  std::vector<const Expr*> tested;
  for (const Expr& e : conditions.conditions()) tested.push_back(&e);
  const std::optional<ColumnTests> tests = ColumnTests::of(c, conditions.relationship(), tested, properties);
  auto visited = ops::read<bool>(c.graph().visit_edge_columns(
      type, properties,
      [&](const core::NodeId& src, const core::NodeId& dst, std::span<const core::PropertyValue* const> values) {
        // The visitor returns nothing and so cannot stop the scan; after a failure the remaining
        // edges are passed over.
        if (failed) return;
        // True at edges 1024, 2048 and so on, which keeps the deadline check off the per-edge
        // path.
        if ((++seen & 1023) == 0) {
          if (auto d = c.check_deadline(); !d) {
            failed = std::move(d.error());
            return;
          }
        }
        // Recorded before any test, so that the count below covers rejected edges too.
        ends.push_back(outgoing ? src : dst);
        if (tests) {
          if (tests->admits(values)) kept.emplace_back(src, dst);
          return;
        }
        RelValue e;
        e.edge_type = type;
        e.src = src;
        e.dst = dst;
        for (std::size_t k = 0; k < values.size(); ++k) {
          // Absent properties are left out of the map rather than stored as NULL.
          if (values[k]) e.properties.emplace(properties[k], RuntimeValue::from_property(*values[k]));
        }
        if (conditions.admits(RuntimeValue(std::move(e)))) {
          kept.emplace_back(src, dst);
        }
      }));
  if (!visited) return std::unexpected(std::move(visited.error()));
  if (failed) return std::unexpected(std::move(*failed));
  // A false answer from the reader gives an empty optional, which is not an error.
  if (!*visited) return std::optional<PassingLists>();
  PassingLists out;
  if (!std::is_sorted(ends.begin(), ends.end())) std::sort(ends.begin(), ends.end());
  // Measures runs of equal ids, which sorting made adjacent: A A A B C C has runs of 3, 1 and 2,
  // so the most is 3.
  for (std::size_t k = 0; k < ends.size();) {
    std::size_t j = k + 1;
    while (j < ends.size() && ends[j] == ends[k]) ++j;
    out.most_edges_ = std::max<std::uint64_t>(out.most_edges_, j - k);
    k = j;
  }
  // A node whose edges were all rejected gets no entry in the lists, though it still counted
  // towards `most_edges_`.
  out.lists_ = PassingAdjacency::with_repeats(kept, outgoing);
  return std::optional<PassingLists>(std::move(out));
}

}  // namespace velkor::query::ops
