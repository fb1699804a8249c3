// The hop routine of the expansions (see hop.h).
#include "query/exec/ops/hop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "query/exec/memory.h"
#include "query/plan/expr_vars.h"

#include "query/exec/ops/eval.h"
#include "query/exec/ops/label_nodes.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/passing_lists.h"

namespace velkor::query::ops {

// Finds, for the node a hop stands on, the edges it may follow and the partners they reach, and
// decides whether a partner ends a match or lets a walk go on. Edges come from the graph or from a
// memo of edge lists; partners not settled by a bound target or a label table go through `know`,
// which remembers what it read. Condition flags and match lists are kept per node and belong to
// one generation of the memo, so they start anew when it is cleared. Read-ahead calls gather the
// partners of several edges into one batch before the single reads ask for them.
HopPartners::HopPartners(GraphReader& graph, const op::Expand& o, bool shortcut)
    : graph_(graph),
      o_(o),
      shortcut_(shortcut),
      min_hops_(o.var_length ? o.var_length->min : 1),
      max_hops_(o.var_length ? o.var_length->max : 1),
      types_(o.rel_types ? *o.rel_types : graph.edge_type_names()),
      projected_(o.to_projected_properties) {}

HopPartners::HopPartners(const OpContext& c, const op::Expand& o, EdgeMemo* memo)
    : HopPartners(c.graph(), o, can_skip_target_fetch(c, o)) {
  // A path that is read carries its relationships, so it asks for their properties just as a named
  // relationship does. When neither is used, edges are fetched without properties.
  rel_used_ = c.uses(o.rel_variable) || c.uses(o.path_variable);
  path_read_ = c.uses(o.path_variable);
  whole_charge_.emplace(c.context());
  projected_ = target_projection(c, o);
  // With a memo passed in, edge lists outlive this object and can serve another one that uses the
  // same memo. Either way the lists are charged to this query's budget.
  if (memo) memo_ = memo;
  memo_->charge_to(c.context());
}

// Lists are kept apart by types, direction and whether properties were read, as a list fetched
// without properties cannot serve a hop that reads them. `clear` empties these maps without
// removing them, so the pointer `edge_values` stores in `memo_nodes_` still names a map
// afterwards.
EdgeMemo::Nodes& EdgeMemo::nodes(const std::vector<std::string>& types, Direction dir, bool with_properties) {
  return kinds_[std::make_tuple(types, dir, with_properties)];
}

// Empties the lists of every kind together, since `bytes_` counts them together. The generation
// has to move on here: holders compare it before they use a remembered entry, or flags and
// positions that refer to an entry's edges, and would otherwise use what is gone.
void EdgeMemo::clear() {
  for (auto& [kind, kept] : kinds_) kept.clear();
  if (charge_) charge_->drop(charge_->held());
  bytes_ = 0;
  ++generation_;
}

// Stores an entry, starting the whole memo anew when the byte limit would be passed, not evicting
// single lists. With nine tenths of the limit in use, an entry of two tenths clears the memo and
// is then held alone. A null result means the budget refused it; `entry` has not been moved from
// then, so the caller can still use it.
EdgeMemo::Entry* EdgeMemo::keep(Nodes& nodes, const core::NodeId& node, Entry& entry, std::uint64_t bytes) {
  if (bytes_ + bytes > kBytes) clear();
  if (charge_ && !charge_->add(bytes)) {
    // With nothing kept there is nothing to give back, so a second try could not fare better.
    if (bytes_ == 0) return nullptr;
    clear();
    if (!charge_->add(bytes)) return nullptr;
  }
  bytes_ += bytes;
  return &nodes.insert_or_assign(node, std::move(entry)).first->second;
}

// Looks a partner up once and answers later meetings from `known_`. An entry with `read` false
// says only that the partner is no match, which is enough for a last hop; a walk that wants to go
// on through it reads the node again and completes the entry.
ExecResult<HopPartners::Known*> HopPartners::know(const core::NodeId& partner, bool last_hop) {
  // A read that fails leaves the node unmet: the next meeting reads it again.
  std::int32_t& at = known_at_.at(partner);
  if (at >= 0) {
    if (known_[static_cast<std::size_t>(at)].read || last_hop) return &known_[static_cast<std::size_t>(at)];
  } else {
    // No read takes place: the value is put together from the id and the target label, and marked
    // as holding no more than that.
    if (shortcut_) {
      NodeValue n;
      n.id = partner;
      if (!o_.to_labels.empty()) n.labels.insert(o_.to_labels.front());
      n.part = node_part_id_only();
      return keep(at, Known{.matches = true, .read = true, .value = RuntimeValue(std::move(n))});
    }
    auto n = read_target(graph_, o_, partner, projected_);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n) return keep(at, Known{.matches = true, .read = true, .value = RuntimeValue(std::move(**n))});
    // A target without labels was looked up under any label: the node is absent.
    if (o_.to_labels.empty()) return keep(at, Known{.read = true});
    // Absent, or without the labels: only a walk going on through the node needs to know which.
    if (last_hop) return keep(at, Known{});
  }
  // Reached by a walk going on, either at a first meeting whose target lookup found nothing or
  // from an entry left unread. The lookup under any label tells a node with other labels from an
  // absent one; `matches` stays false in both cases.
  auto n = lookup_node_any_label(graph_, partner, projected_);
  if (!n) return std::unexpected(std::move(n.error()));
  // The old entry is moved out only after the lookup has succeeded, so a failed read leaves it as
  // it was.
  Known k = at >= 0 ? std::move(known_[static_cast<std::size_t>(at)]) : Known{};
  k.read = true;
  if (*n) k.value = RuntimeValue(std::move(**n));
  return keep(at, std::move(k));
}

// `at` is the slot `know` took from `known_at_`, so writing it also records where the partner is.
// Positions start at 0, which leaves negative numbers to mean a partner not met yet.
HopPartners::Known* HopPartners::keep(std::int32_t& at, Known k) {
  if (at < 0) {
    at = static_cast<std::int32_t>(known_.size());
    known_.push_back(std::move(k));
  } else {
    known_[static_cast<std::size_t>(at)] = std::move(k);
  }
  return &known_[static_cast<std::size_t>(at)];
}

// An empty result means the edge leads nowhere. Through `know`, a partner with `matches` false may
// be walked through but not ended at, and comes back only before the last hop.
ExecResult<std::optional<HopPartner>> HopPartners::read(const core::NodeId& partner,
                                                        bool last_hop) {
  if (o_.to_bound) {
    // The bound target is live; a walk towards it passes only through live nodes on the way.
    if (last_hop) return HopPartner{};
    auto live = passes(partner);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) return std::nullopt;
    return HopPartner{};
  }
  // The table answers last hops alone: a node missing from it may still be live under other
  // labels, and a longer walk could go on through it.
  if (label_nodes_ && last_hop && !shortcut_) {
    // The table holds exactly the live nodes `read_target` finds under the label.
    const RuntimeValue* n = label_nodes_->find(partner);
    if (!n) return std::nullopt;
    return HopPartner{.value = *n, .matches = true};
  }
  auto known = know(partner, last_hop);
  if (!known) return std::unexpected(std::move(known.error()));
  const Known& k = **known;
  if (k.matches) return HopPartner{.value = k.value, .matches = true};
  if (last_hop || !k.value) return std::nullopt;
  return HopPartner{.value = k.value, .matches = false};
}

// Takes the same decision as `read` for a last hop without handing out the value; `passing_match`
// relies on the two agreeing. For a bound target the answer is true for any partner, so comparing
// it with the bound node is left to the caller.
ExecResult<bool> HopPartners::ends_at(const core::NodeId& partner) {
  if (o_.to_bound) return true;
  if (label_nodes_ && !shortcut_) return label_nodes_->find(partner) != nullptr;
  auto known = know(partner, true);
  if (!known) return std::unexpected(std::move(known.error()));
  return (*known)->matches;
}

// Gives the fullest value of a node that the query has a use for. A whole value at hand is
// returned as it is; if the path is read, a whole one is looked up; failing that, the value at
// hand or a node with just its id has to do.
ExecResult<RuntimeValue> HopPartners::path_node(const core::NodeId& node, const RuntimeValue* have) {
  const NodeValue* n = have ? have->as_node() : nullptr;
  if (n && n->whole()) return *have;
  if (path_read_) {
    // Without a projection the values in `known_` are whole, so the path can share them. With one
    // they hold the projected properties alone, and whole nodes are kept separately in `whole_`.
    if (!projected_) {
      auto known = know(node, false);
      if (!known) return std::unexpected(std::move(known.error()));
      if ((*known)->value) return *(*known)->value;
    } else {
      if (auto it = whole_.find(node); it != whole_.end()) return it->second;
      auto whole = lookup_node_any_label(graph_, node, std::nullopt);
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (*whole) {
        // Every path through the node shares this value: it is held, and charged, once.
        if (whole_charge_) {
          const std::uint64_t bytes = approx_bytes(**whole) + sizeof(decltype(whole_)::value_type) + 16;
          if (auto ok = whole_charge_->add(bytes); !ok) return std::unexpected(std::move(ok.error()));
        }
        return whole_.emplace(node, RuntimeValue(std::move(**whole))).first->second;
      }
    }
  }
  // Reached when the path is not read, or when the lookup found no node.
  if (have) return *have;
  NodeValue id_only;
  id_only.id = node;
  id_only.part = node_part_id_only();
  return RuntimeValue(std::move(id_only));
}

// Tells whether a walk may go through a node, that is, whether the node is live. The question
// whether the graph may hold edges to gone nodes is asked at the first call and its answer kept;
// where it holds none, no node is read.
ExecResult<bool> HopPartners::passes(const core::NodeId& node) {
  if (!check_ends_) check_ends_ = !edges_all_visible(graph_, EdgeEndsCheck::KnownOnly, &types_);
  if (!*check_ends_) return true;
  auto known = know(node, false);
  if (!known) return std::unexpected(std::move(known.error()));
  return (*known)->value.has_value();
}

namespace {

// Whether evaluating `e` against a row that binds every variable it reads can fail: only
// parameters that are given, variables, their properties, numeric, Boolean and NULL literals
// (a string literal is charged to the memory budget), comparisons, AND / OR / XOR / NOT and
// IS [NOT] NULL of such never fail.
bool cannot_fail(const Expr& e, const Params& params) {
  switch (e.kind()) {
    case ExprKind::Literal: {
      const Literal& lit = e.get_if<LiteralExpr>()->value;
      return static_cast<LiteralKind>(lit.index()) != LiteralKind::String;
    }
    case ExprKind::Variable:
      return true;
    case ExprKind::Parameter:
      return params.contains(e.get_if<ParameterExpr>()->name);
    case ExprKind::Property:
      // A property counts only when taken directly from a variable; a base that is itself an
      // expression could fail before the property is reached.
      return e.get_if<PropertyExpr>()->access->base.kind() == ExprKind::Variable;
    case ExprKind::Unary: {
      const UnaryExpr& u = *e.get_if<UnaryExpr>();
      return u.op == UnaryOp::Not && cannot_fail(*u.operand, params);
    }
    case ExprKind::IsNull:
      return cannot_fail(*e.get_if<IsNullExpr>()->operand, params);
    case ExprKind::Binary: {
      const BinaryExpr& b = *e.get_if<BinaryExpr>();
      switch (b.op) {
        case BinaryOp::And:
        case BinaryOp::Or:
        case BinaryOp::Xor:
        case BinaryOp::Equal:
        case BinaryOp::NotEqual:
        case BinaryOp::Less:
        case BinaryOp::Greater:
        case BinaryOp::LessEqual:
        case BinaryOp::GreaterEqual:
          return cannot_fail(*b.lhs, params) && cannot_fail(*b.rhs, params);
        // Operators not named above count as able to fail. That answer costs no more than the
        // early test of the edges, since the caller then leaves the predicate whole.
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

}  // namespace

// Splits a filter's predicate into the conjuncts that read nothing but the relationship, which can
// be tested per edge before a row is made, and the rest. For relationship `r`, `r.w > 5 AND b.x =
// 1` gives the condition `r.w > 5` and the rest `b.x = 1`. Optional, variable-length, shortest and
// path expansions are left alone.
std::optional<EdgeConditions> EdgeConditions::of(const OpContext& c, const op::Expand& o, const Expr& predicate) {
  if (!o.rel_variable || o.var_length || o.optional || o.shortest || o.path_variable) return std::nullopt;
  std::vector<Expr> conditions, rest;
  for (Expr& conjunct : split_conjuncts(predicate)) {
    // One conjunct that can fail rules out the split, even if it would land in the rest: testing
    // the others first could refuse an edge and so hide the error its row would have raised.
    if (!cannot_fail(conjunct, c.params())) return std::nullopt;
    std::set<std::string> vars;
    collect_expr_variables(conjunct, vars);
    // A conjunct without variables, such as a lone literal, has an empty set here and goes to the
    // rest.
    const bool alone = vars.size() == 1 && *vars.begin() == *o.rel_variable;
    (alone ? conditions : rest).push_back(std::move(conjunct));
  }
  if (conditions.empty()) return std::nullopt;
  return EdgeConditions(c, *o.rel_variable, std::move(conditions), conjoin(std::move(rest)));
}

bool EdgeConditions::admits(const RuntimeValue& rel) {
  // The row's one binding is replaced in place: no row is made per edge.
  row_.bind(row_.begin()->first, rel);
  // The first condition that is not Boolean true refuses the edge, so NULL refuses it as well. A
  // failed evaluation does not refuse: `of` admits only conditions that cannot fail.
  for (const Expr& condition : conditions_) {
    auto v = eval(*c_, condition, row_);
    if (v && !is_true(*v)) return false;
  }
  return true;
}

bool edges_all_visible(const GraphReader& graph, EdgeEndsCheck how, const std::vector<std::string>* types) {
  return !graph.may_hold_edges_to_gone_nodes(how, types);
}

// Counts, per type, the edges whose two ends are both live. If no stored edge can point to a gone
// node, the graph's own counts are the answer. Otherwise the live nodes are collected first and
// their outgoing edges counted: with A -> B and A -> C where C is gone, the count is 1. Looking at
// outgoing edges alone counts an edge once.
ExecResult<std::vector<std::uint64_t>> count_visible_edges(const OpContext& c,
                                                           const std::vector<std::string>& types) {
  GraphReader& graph = c.graph();
  std::vector<std::uint64_t> out(types.size(), 0);
  if (edges_all_visible(graph, EdgeEndsCheck::Verify)) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      auto n = read(graph.count_edges(types[i]));
      if (!n) return std::unexpected(std::move(n.error()));
      out[i] = *n;
    }
    return out;
  }
  // Every live node, as the unlabelled scan finds them: the edges' possible sources, and the
  // partners a hop may reach.
  const std::optional<std::vector<std::string>> no_properties(std::in_place);
  std::unordered_set<core::NodeId> live;
  std::vector<core::NodeId> sources;
  auto take = [&](ReadResult<std::vector<NodeValue>> nodes) -> ExecResult<void> {
    auto n = read(std::move(nodes));
    if (!n) return std::unexpected(std::move(n.error()));
    for (const NodeValue& v : *n) {
      // A node with two labels turns up in two label scans. It becomes a source only at its first
      // insertion, or its edges would be counted twice.
      if (live.insert(v.id).second) sources.push_back(v.id);
    }
    return {};
  };
  for (const std::string& label : graph.label_names()) {
    if (auto t = take(graph.scan_label(label, no_properties, {})); !t) return std::unexpected(std::move(t.error()));
  }
  if (auto t = take(graph.scan_unlabelled(no_properties, {})); !t) return std::unexpected(std::move(t.error()));
  for (std::size_t k = 0; k < sources.size(); ++k) {
    // Tests the deadline at sources 0, 1024, 2048 and so on, so a long count can be stopped
    // without asking at each node.
    if ((k & 1023) == 0) {
      if (auto d = c.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
      auto edges = read(graph.edges(sources[k], types[i], EdgeDirection::Outgoing, false));
      if (!edges) return std::unexpected(std::move(edges.error()));
      for (const RelValue& e : *edges) out[i] += live.contains(e.dst) ? 1 : 0;
    }
  }
  return out;
}

// An empty `labels` asks for nothing, so any node has them.
bool has_labels(const NodeValue& n, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    if (!n.labels.contains(l)) return false;
  }
  return true;
}

ExecResult<std::optional<NodeValue>> read_target(GraphReader& graph, const op::Expand& o,
                                                 const core::NodeId& partner) {
  return read_target(graph, o, partner, o.to_projected_properties);
}

ExecResult<std::optional<NodeValue>> read_target(GraphReader& graph, const op::Expand& o,
                                                 const core::NodeId& partner,
                                                 const std::optional<std::vector<std::string>>& projected) {
  if (o.to_labels.empty()) return lookup_node_any_label(graph, partner, projected);
  auto n = read(graph.lookup_node(partner, o.to_labels.front(), projected));
  // The lookup confirms the first label only; the others are checked on the node it returned. A
  // node lacking one becomes an empty result, the same as an absent node, which is why `know` has
  // to look again before a walk goes on through it.
  if (n && *n && !has_labels(**n, o.to_labels)) n->reset();
  return n;
}

std::optional<std::vector<std::string>> target_projection(const OpContext& c, const op::Expand& o) {
  // An empty list asks for no properties at all, unlike an absent one, which asks for the whole
  // node. It is given only when neither the target nor a path can show the node's properties.
  if (!o.to_bound && !o.path_variable && !c.uses(o.to)) return std::vector<std::string>();
  return o.to_projected_properties;
}

// Whether the target node need not be read: nothing reads it, and the schema already says
// every partner reached over the listed types carries the single target label, or, for an
// unlabelled target, where every listed type ends (the partner then has nothing to confirm).
bool can_skip_target_fetch(const OpContext& c, const op::Expand& o) {
  if (o.to_bound || c.uses(o.to) || c.uses(o.path_variable)) return false;
  // The schema gives one label for each end of a type, so it cannot vouch for a second target
  // label. Without listed types there are no declarations to check.
  if (o.to_labels.size() > 1 || !o.rel_types) return false;
  // A variable length passes only when it is exactly one hop, since longer walks need to know the
  // nodes on the way.
  if (o.var_length && !(o.var_length->min == 1 && o.var_length->max == 1)) return false;
  for (const std::string& t : *o.rel_types) {
    auto ends = c.graph().declared_endpoints(t);
    if (!ends) return false;
    if (o.to_labels.empty()) continue;
    const std::string& label = o.to_labels.front();
    // The end that has to carry the label depends on the direction. With a type declared from
    // Person to Company, a Right hop to Company qualifies; an undirected one does not, as it may
    // arrive at the Person end.
    bool ok = o.direction == Direction::Right  ? ends->second == label
              : o.direction == Direction::Left ? ends->first == label
                                               : ends->first == label && ends->second == label;
    if (!ok) return false;
  }
  // A partner left unread is taken as live: only sound where every stored edge of the types is
  // visible.
  return edges_all_visible(c.graph(), EdgeEndsCheck::KnownOnly, &*o.rel_types);
}

// Collects a node's edges type by type, outgoing before incoming. For types A and B undirected the
// order is A out, A in, B out, B in. The pinned branch of `HopPartners::edges` follows the same
// order, so the two ways of asking list matches alike.
ExecResult<std::vector<RelValue>> fetch_edges(GraphReader& graph, const core::NodeId& id,
                                              const std::vector<std::string>& types,
                                              Direction dir, bool with_properties) {
  std::vector<RelValue> out;
  // An undirected step meets a self-loop among the node's outgoing and again among its incoming
  // edges; it is one relationship and matches once, as an outgoing one.
  const bool undirected = dir == Direction::Undirected;
  auto side = [&](const std::string& t, EdgeDirection s) -> ExecResult<void> {
    auto edges = read(graph.edges(id, t, s, with_properties));
    if (!edges) return std::unexpected(std::move(edges.error()));
    if (undirected && s == EdgeDirection::Incoming) std::erase_if(*edges, [](const RelValue& e) { return e.src == e.dst; });
    // The first batch is taken over whole; later ones are appended to it.
    if (out.empty()) {
      out = std::move(*edges);
    } else {
      for (RelValue& e : *edges) out.push_back(std::move(e));
    }
    return {};
  };
  for (const std::string& t : types) {
    if (dir != Direction::Left) {
      if (auto r = side(t, EdgeDirection::Outgoing); !r) return std::unexpected(std::move(r.error()));
    }
    if (dir != Direction::Right) {
      if (auto r = side(t, EdgeDirection::Incoming); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

// `from` matters only for an undirected step, where the edge may have been met from either end. A
// self-loop gives the node itself.
core::NodeId partner_of(const RelValue& e, const core::NodeId& from, Direction dir) {
  if (dir == Direction::Right) return e.dst;
  if (dir == Direction::Left) return e.src;
  return e.src == from ? e.dst : e.src;
}

// Checks the ends a walk starts from. A NULL source or bound target gives an empty result, meaning
// no match and no error, while a missing variable or a value of another kind is an error. `source`
// in the result points to the node the given value holds, so that value must stay alive as long as
// the walk start is used.
ExecResult<std::optional<WalkStart>> walk_start(const op::Expand& o, const RuntimeValue* source,
                                                const RuntimeValue* target) {
  if (source && source->is_null()) return std::optional<WalkStart>();
  WalkStart s;
  s.source = source ? source->as_node() : nullptr;
  if (!s.source) {
    return std::unexpected(
        ExecError::runtime(fmt::format("Expand source `{}` is not a Node", o.from)));
  }
  if (o.to_bound) {
    if (target && target->is_null()) return std::optional<WalkStart>();
    const NodeValue* tn = target ? target->as_node() : nullptr;
    if (!tn) {
      return std::unexpected(ExecError::runtime(
          fmt::format("Expand back-reference target `{}` is not a Node (got {})", o.to,
                      optional_debug_text(target))));
    }
    s.pinned = tn->id;
  }
  return s;
}

// A walk of zero hops ends where it starts, so the source itself must carry the target labels and,
// for a bound target, be that very node. `step` does not cover this case, as it counts hops from
// 1.
bool HopPartners::zero_hop_matches(const WalkStart& s) const {
  return min_hops_ == 0 && has_labels(*s.source, o_.to_labels) &&
         (!s.pinned || *s.pinned == s.source->id);
}

ExecResult<std::vector<RelValue>> HopPartners::edges(const core::NodeId& node,
                                                     const std::optional<core::NodeId>& pinned) {
  // The narrower lookup below serves only a single hop to a pinned node whose relationship is not
  // read. In any other case the node's full edge list is needed, or the properties that lookup
  // does not ask for.
  if (!pinned || max_hops_ != 1 || rel_used_) {
    if (auto ahead = fetched_ahead_.find(node); ahead != fetched_ahead_.end()) {
      // A list fetched by `read_ahead_liveness` is handed over once and then forgotten. It has no
      // properties, which fits because lists are stored there only when the relationship is not
      // used.
      std::vector<RelValue> fetched = std::move(ahead->second);
      fetched_ahead_.erase(ahead);
      return fetched;
    }
    auto fetched = fetch_edges(graph_, node, types_, o_.direction, rel_used_);
    if (!fetched) return fetched;
    // Partners are requested together before the caller steps along the edges one by one.
    if (auto p = prefetch(*fetched, node); !p) return std::unexpected(std::move(p.error()));
    return fetched;
  }
  // One hop to a known node, the relationship unread: only the edges that end there can match,
  // so they are asked for alone, in the order `fetch_edges` gives them.
  std::vector<RelValue> out;
  const bool undirected = o_.direction == Direction::Undirected;
  for (const std::string& t : types_) {
    for (EdgeDirection side : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      // Left skips the outgoing side and Right the incoming one; undirected visits both.
      if (side == EdgeDirection::Outgoing ? o_.direction == Direction::Left : o_.direction == Direction::Right) {
        continue;
      }
      // A self-loop met by an undirected step is one relationship: taken as an outgoing one.
      if (undirected && side == EdgeDirection::Incoming && *pinned == node) continue;
      auto found = ops::read(graph_.edges_to(node, t, side, *pinned));
      if (!found) return std::unexpected(std::move(found.error()));
      for (RelValue& e : *found) out.push_back(std::move(e));
    }
  }
  return out;
}

// Gives a node's edges as shared values, from the memo where possible. The span points into a memo
// entry or into `uncached_`, so it must not be used after a later call, which may clear the one or
// replace the other.
ExecResult<std::span<const RuntimeValue>> HopPartners::edge_values(
    const core::NodeId& node, const std::optional<core::NodeId>& pinned) {
  if (!memo_nodes_) memo_nodes_ = &memo_->nodes(types_, o_.direction, rel_used_);
  EdgeMemo::Entry* memo = nullptr;
  // Meeting the same node again skips the map lookup. The generation is part of the test because
  // `last_entry_` points to nothing usable once the memo has been cleared.
  if (last_entry_ && last_generation_ == memo_->generation() && *last_node_ == node) {
    memo = last_entry_;
  } else if (auto it = memo_nodes_->find(node); it != memo_nodes_->end()) {
    memo = &it->second;
  } else {
    // Fetched without the pinned node, so that the entry holds the full list and can serve later
    // calls with any target.
    auto fetched = edges(node);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    std::uint64_t bytes = 0;
    EdgeMemo::Entry fresh;
    fresh.edges.reserve(fetched->size());
    for (RelValue& e : *fetched) {
      bytes += approx_bytes(e);
      fresh.edges.emplace_back(std::move(e));
    }
    if (bytes <= EdgeMemo::kBytes) memo = memo_->keep(*memo_nodes_, node, fresh, bytes);
    // The list was larger than the whole memo or the budget refused it. `fresh` is still intact
    // then and is held here until another list that cannot be kept takes its place.
    if (memo == nullptr) {
      uncached_ = std::move(fresh);
      memo = &uncached_;
    }
  }
  if (memo != &uncached_) {
    last_node_ = node;
    last_entry_ = memo;
    last_generation_ = memo_->generation();
  } else {
    // A null `last_entry_` also tells `matches` that the list just returned is not held by the
    // memo.
    last_entry_ = nullptr;
  }
  if (!pinned || max_hops_ != 1) return std::span<const RuntimeValue>(memo->edges);
  // One hop to a known node: only the edges that end there can match.
  auto partner_at = [&](const RuntimeValue& v) { return partner_of(*v.as_rel(), node, o_.direction); };
  // The copy sorted by partner is made at the first pinned question and reused after that.
  // Different sizes mean it has not been made; for a node without edges both are empty and no
  // sorting is due.
  if (memo->by_partner.size() != memo->edges.size()) {
    memo->by_partner = memo->edges;
    std::stable_sort(memo->by_partner.begin(), memo->by_partner.end(),
                     [&](const RuntimeValue& a, const RuntimeValue& b) { return partner_at(a) < partner_at(b); });
  }
  // Two binary searches bound the run of edges to the pinned node. With partners 2, 5, 5, 9 and 5
  // pinned, `lo` stands at index 1 and `hi` at index 3, which gives both edges to 5. The stable
  // sort has kept those two in list order.
  auto lo = std::partition_point(memo->by_partner.begin(), memo->by_partner.end(),
                                 [&](const RuntimeValue& v) { return partner_at(v) < *pinned; });
  auto hi = std::partition_point(lo, memo->by_partner.end(),
                                 [&](const RuntimeValue& v) { return !(*pinned < partner_at(v)); });
  return std::span<const RuntimeValue>(lo, hi);
}

// Gives one flag per edge, in the order of `edges`, computed at the first call for a node. The
// flags are filed under the node alone, so later calls have to bring the same edge list and the
// same conditions.
std::span<const std::uint8_t> HopPartners::admitted(const core::NodeId& node, std::span<const RuntimeValue> edges,
                                                    EdgeConditions& conditions) {
  // Bounded with the memo: the flags start anew whenever it does.
  if (admitted_generation_ != memo_->generation()) {
    admitted_.clear();
    admitted_generation_ = memo_->generation();
  }
  auto [it, fresh] = admitted_.try_emplace(node);
  if (fresh) {
    it->second.reserve(edges.size());
    for (const RuntimeValue& e : edges) it->second.push_back(conditions.admits(e) ? 1 : 0);
  }
  return it->second;
}

// Gives the partners at which a single hop from the node matches, sorted by partner and kept for
// the next meeting. A null result without an error means the memo did not keep the edge list;
// `Match::edge` is a position in that list and would have nothing to refer to. The returned
// pointer leads into `matches_`, which a later call may empty.
ExecResult<const HopPartners::Matches*> HopPartners::matches(const core::NodeId& node, EdgeConditions* conditions) {
  // Bounded with the memo, and by their own number: past it they start anew.
  constexpr std::size_t kMaxKept = 1u << 18;
  if (matches_generation_ != memo_->generation() || matches_kept_ > kMaxKept) {
    matches_.clear();
    matches_kept_ = 0;
    matches_generation_ = memo_->generation();
  }
  if (auto it = matches_.find(node); it != matches_.end()) return &it->second;
  assert(!passing_);
  // Relationship values are taken from the memo only if they are used and the relationship or path
  // has a variable to carry them. Otherwise plain edges are enough.
  const bool shared = rel_used_ && (o_.rel_variable || o_.path_variable);
  std::vector<RelValue> plain;
  std::span<const RuntimeValue> values;
  if (shared) {
    auto fetched = edge_values(node);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (last_entry_ == nullptr) return nullptr;  // not kept by the memo
    values = *fetched;
  } else {
    auto fetched = edges(node);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    plain = std::move(*fetched);
  }
  std::span<const std::uint8_t> flags;
  if (conditions && shared) flags = admitted(node, values, *conditions);
  Matches out;
  const std::size_t count = shared ? values.size() : plain.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (!flags.empty() && flags[k] == 0) {
      // Edges refused by the conditions are counted apart from those whose partner does not match,
      // which are dropped below without a count.
      ++out.refused;
      continue;
    }
    const RelValue& e = shared ? *values[k].as_rel() : plain[k];
    auto hop = step(e, node, 1, std::nullopt);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (!*hop || !(*hop)->is_match) continue;
    Matches::Match m{.partner = (*hop)->partner, .edge = static_cast<std::uint32_t>(k), .value = std::move((*hop)->value)};
    // `e` refers to this same element, so the edge is moved away only after `step` has finished
    // with it.
    if (!shared && o_.rel_variable) m.rel = RuntimeValue(std::move(plain[k]));
    out.by_partner.push_back(std::move(m));
  }
  // Stable: one partner's matches keep the list's order.
  std::stable_sort(out.by_partner.begin(), out.by_partner.end(),
                   [](const Matches::Match& x, const Matches::Match& y) { return x.partner < y.partner; });
  // Sorting by partner loses which match came first in the edge list, so its index is noted. Edges
  // to partners 7, 3, 7 sort as 3 (edge 1), 7 (edge 0), 7 (edge 2), and `first` becomes 1.
  for (std::size_t m = 1; m < out.by_partner.size(); ++m) {
    if (out.by_partner[m].edge < out.by_partner[out.first].edge) out.first = static_cast<std::uint32_t>(m);
  }
  // The extra one counts the node itself, so nodes without a match also bring the limit nearer.
  matches_kept_ += out.by_partner.size() + 1;
  return &matches_.insert_or_assign(node, std::move(out)).first->second;
}

namespace {

Direction reverse(Direction d) {
  if (d == Direction::Right) return Direction::Left;
  if (d == Direction::Left) return Direction::Right;
  return d;
}

}  // namespace

// Asks for the unmet partners of an edge list in one batch, so that the single reads that follow
// find them at hand. It does nothing where no partner would be read or where there is no label to
// read them under. Whole nodes are prefetched and a failure is reported; projected ones go through
// `read_ahead`, which reports none.
ExecResult<void> HopPartners::prefetch(const std::vector<RelValue>& edges, const core::NodeId& from) {
  if (o_.to_bound || shortcut_ || o_.to_labels.empty()) return {};
  std::vector<core::NodeId> ids;
  for (const RelValue& e : edges) {
    core::NodeId partner = partner_of(e, from, o_.direction);
    if (known_at_.find(partner) < 0) ids.push_back(partner);
  }
  if (ids.empty()) return {};
  if (!projected_) return ops::read(graph_.prefetch_nodes(o_.to_labels.front(), ids));
  if (read_ahead_projected_) read_ahead(std::move(ids));
  return {};
}

void HopPartners::read_ahead(std::vector<core::NodeId> partners) {
  // Partners that only have their labels confirmed read few columns: nothing to gain.
  if (o_.to_bound || shortcut_ || o_.to_labels.empty() || !projected_ || projected_->empty()) return;
  // Partners already met are answered from `known_` and would be read for nothing.
  std::erase_if(partners, [&](const core::NodeId& partner) { return known_at_.find(partner) >= 0; });
  // Sorting brings duplicates together, which `std::unique` needs: 5, 2, 5 becomes 2, 5, 5 and
  // then 2, 5.
  std::ranges::sort(partners);
  partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
  // One partner is read as `read` reads it: a batch of one gains nothing.
  if (partners.size() > 1) graph_.read_ahead_nodes(o_.to_labels.front(), partners, *projected_);
}

// Reads ahead for hops that want no properties of their partners and only need to learn whether
// they exist with the labels, the case `read_ahead` leaves out. It fetches the edges of the coming
// sources, gathers the partners not met yet and requests them in one batch.
void HopPartners::read_ahead_liveness(std::span<const core::NodeId> sources) {
  if (o_.to_bound || shortcut_ || label_nodes_ || passing_ || !projected_ || !projected_->empty()) return;
  // A bounded batch, so that what is held and walked for it stays small beside the query's
  // budget and deadline: past it, the walks' own reads decode the groups they keep meeting whole.
  constexpr std::size_t kMaxBatch = std::size_t{1} << 16;
  std::vector<core::NodeId> from(sources.begin(), sources.begin() + std::min(sources.size(), kMaxBatch));
  std::ranges::sort(from);
  from.erase(std::unique(from.begin(), from.end()), from.end());
  std::vector<core::NodeId> partners;
  // The edges held for the walks, counted: they are not charged to the query's budget, so no
  // more than a batch of them is held (the walks fetch the others again).
  std::size_t held = 0;
  for (const core::NodeId& node : from) {
    // Tested between nodes, so the list of the last node is taken in full and the batch may end
    // above the limit.
    if (partners.size() >= kMaxBatch) break;
    auto edges = fetch_edges(graph_, node, types_, o_.direction, false);
    // Reading ahead is optional, so a failure ends it without an error. The walk fetches the same
    // edges itself and reports what goes wrong there.
    if (!edges) return;
    for (const RelValue& e : *edges) {
      core::NodeId partner = partner_of(e, node, o_.direction);
      if (known_at_.find(partner) == PartnerMemo::kUnknown) partners.push_back(partner);
    }
    // The walk from the node asks for these edges next: they are handed over, not read again.
    if (!rel_used_ && held + edges->size() <= kMaxBatch) {
      held += edges->size();
      fetched_ahead_.insert_or_assign(node, std::move(*edges));
    }
  }
  std::ranges::sort(partners);
  partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
  // One partner is read as `read` reads it: a batch of one gains nothing.
  if (partners.size() < 2) return;
  if (o_.to_labels.empty()) {
    graph_.read_ahead_nodes_any(partners, *projected_);
  } else {
    graph_.read_ahead_nodes(o_.to_labels.front(), partners, *projected_);
  }
}

// Fills the caller's buffer with the matches found through the passing lists, replacing what it
// held. `edge` numbers the matches, not the list's partners: if the second of three partners does
// not match, the other two get 0 and 1.
ExecResult<void> HopPartners::passing_matches(const core::NodeId& node, std::vector<Matches::Match>& out) {
  out.clear();
  for (const core::NodeId& partner : passing_->of(node)) {
    auto p = read(partner, true);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p || !(*p)->matches) continue;
    out.push_back(Matches::Match{.partner = partner,
                                 .edge = static_cast<std::uint32_t>(out.size()),
                                 .value = std::move((*p)->value),
                                 .rel = passing_rel(node, partner)});
  }
  return {};
}

// Makes the match for one partner already accepted by `ends_at`; the caller supplies its position,
// as there is no list to count along here.
ExecResult<HopPartners::Matches::Match> HopPartners::passing_match(const core::NodeId& node,
                                                                   const core::NodeId& partner,
                                                                   std::uint32_t position) {
  auto p = read(partner, true);
  if (!p) return std::unexpected(std::move(p.error()));
  // Asked only for a partner `ends_at` takes, which `read` takes alike.
  assert(*p && (*p)->matches);
  return Matches::Match{.partner = partner,
                        .edge = position,
                        .value = *p ? std::move((*p)->value) : std::nullopt,
                        .rel = passing_rel(node, partner)};
}

// Gives a node's passing partners and how many of them match. The count is worked out at the first
// request and kept by the node's position; a node without a position in the lists gets an empty
// reach.
ExecResult<HopPartners::PassingReach> HopPartners::passing_reach(const core::NodeId& node) {
  const std::optional<std::size_t> at = passing_->position(node);
  if (!at) return PassingReach{};
  PassingReach out{.partners = passing_->at(*at)};
  // Minus one marks a node not counted yet, so that a count of 0 is remembered like any other.
  if (passing_counts_.empty()) passing_counts_.assign(passing_->node_count(), -1);
  std::int64_t& count = passing_counts_[*at];
  if (count < 0) {
    std::int64_t n = 0;
    for (const core::NodeId& partner : out.partners) {
      auto ends = ends_at(partner);
      if (!ends) return std::unexpected(std::move(ends.error()));
      n += *ends ? 1 : 0;
    }
    // Stored after the loop has finished, so a failed read leaves the node uncounted and not half
    // counted.
    count = n;
  }
  out.matches = static_cast<std::uint64_t>(count);
  return out;
}

// Builds a relationship from its type and two ends, without properties. It takes the first type
// and treats any direction but Right as incoming, so it fits a directed hop over a single type.
RuntimeValue HopPartners::passing_rel(const core::NodeId& node, const core::NodeId& partner) const {
  const bool outgoing = o_.direction == Direction::Right;
  RelValue e;
  e.edge_type = types_.front();
  e.src = outgoing ? node : partner;
  e.dst = outgoing ? partner : node;
  return RuntimeValue(std::move(e));
}

// Goes straight to the graph, past the memo, and asks for no properties. `reversed` looks at the
// hop from its far end; an undirected hop is the same from both.
ExecResult<std::vector<RelValue>> HopPartners::edges_unread(const core::NodeId& node, bool reversed) {
  return fetch_edges(graph_, node, types_, reversed ? reverse(o_.direction) : o_.direction, false);
}

// Unlike `edges_unread`, this brings the properties along when the relationship or path is used.
ExecResult<std::vector<RelValue>> HopPartners::edges_reversed(const core::NodeId& node) {
  return fetch_edges(graph_, node, types_, reverse(o_.direction), rel_used_);
}

// `reversed` must be the same as when the edge was fetched. For a Right hop, the edge a -> b met
// from b in reverse gives a; without the flag it would give b, the node the walk already stands
// on.
core::NodeId HopPartners::partner(const RelValue& e, const core::NodeId& from, bool reversed) const {
  return partner_of(e, from, reversed ? reverse(o_.direction) : o_.direction);
}

// Follows one edge and tells whether the walk can end at its partner and whether it can go on from
// there. `hop` counts from 1. For lengths 2 to 3, hop 1 only goes on, hop 2 may match and go on,
// and hop 3 may match but stops. An empty result means that the partner cannot be used at all.
ExecResult<std::optional<HopPartners::Hop>> HopPartners::step(const RelValue& e,
                                                              const core::NodeId& from,
                                                              std::uint32_t hop,
                                                              const std::optional<core::NodeId>& pinned) {
  const core::NodeId partner = partner_of(e, from, o_.direction);
  auto p = read(partner, hop >= max_hops_);
  if (!p) return std::unexpected(std::move(p.error()));
  if (!*p) return std::optional<Hop>();
  // A minimum of 0 is raised to 1 here because the walk of zero hops is judged by
  // `zero_hop_matches`. A pinned target is compared by id, and a partner that differs from it can
  // still be passed through.
  Hop h{.partner = partner,
        .value = std::move((*p)->value),
        .is_match = (*p)->matches && hop >= std::max<std::uint32_t>(min_hops_, 1) &&
                    (!pinned || partner == *pinned),
        .goes_on = hop < max_hops_};
  return h;
}

}  // namespace velkor::query::ops
