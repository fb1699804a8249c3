// Lowering of MATCH pattern parts and of the bare pattern chains of pattern predicates and
// pattern comprehensions.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {

namespace {

std::vector<std::string> label_names(const std::vector<Identifier>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.name);
  return out;
}

// A relationship's type list is a set: `[:T|T]` walks each T edge once. First occurrences, in
// the order written (the order edges of different types come out in).
std::vector<std::string> type_names(const std::vector<Identifier>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (std::ranges::find(out, id.name) == out.end()) out.push_back(id.name);
  }
  return out;
}

// Wraps `plan` in one equality Filter per entry of a node's property map (in the order written);
// a $parameter map fails.
LowerResult<LogicalPlan> node_property_filters(LogicalPlan plan, const std::string& name,
                                               const NodePattern& node, bool skip_id) {
  if (!node.properties) return plan;
  if (const auto* p = std::get_if<PatternParameter>(&*node.properties)) {
    return std::unexpected(lower_errors::params_in_match(p->span));
  }
  for (const auto& en : std::get<MapLiteral>(*node.properties).entries) {
    if (skip_id && en.key.name == "_id") continue;
    plan = op::Filter{std::move(plan), lower::property_equals(name, en.key.name, node.span, en.value)};
  }
  return plan;
}

// Relationship property maps filter the hop: r.k = v for a single hop; for a variable-length hop,
// every relationship of the list must match: size([__e IN r WHERE __e.k = v]) = size(r).
LowerResult<LogicalPlan> rel_property_filters(LogicalPlan plan, const std::string& name,
                                              const RelPattern& rel) {
  if (!rel.properties) return plan;
  if (const auto* p = std::get_if<PatternParameter>(&*rel.properties)) {
    return std::unexpected(lower_errors::params_in_match(p->span));
  }
  Span s = rel.span;
  for (const auto& en : std::get<MapLiteral>(*rel.properties).entries) {
    if (!rel.var_length) {
      plan = op::Filter{std::move(plan), lower::property_equals(name, en.key.name, s, en.value)};
      continue;
    }
    ListComprehension comp{Identifier{"__e", s, false}, make_variable(name, s),
                           lower::property_equals("__e", en.key.name, s, en.value), std::nullopt, s};
    std::vector<Expr> lhs_args;
    lhs_args.push_back(Expr(ListComprehensionExpr{std::move(comp)}, s));
    std::vector<Expr> rhs_args;
    rhs_args.push_back(make_variable(name, s));
    plan = op::Filter{std::move(plan),
                      make_binary(BinaryOp::Equal, make_call("size", std::move(lhs_args), s),
                                  make_call("size", std::move(rhs_args), s), s)};
  }
  return plan;
}

// A chain whose first node is new but which reaches a node bound before it is started at that
// node: with b bound, (c)-[:K]->(b) walks b's incoming K edges instead of pairing every c with
// every row and keeping the pairs that happen to meet. The index of the step whose node is the
// first bound one, or none when the chain starts bound, reaches no bound node, or would match
// differently walked backwards: a named variable-length relationship (its list would come out
// reversed), an `_id` lookup on the first node, a relationship variable met twice (its error
// belongs to the second occurrence in written order), or an optional hop.
std::optional<std::size_t> bound_pivot(const PatternChain& chain, const Scope& scope, bool optional) {
  const NodePattern& start = chain.start;
  if (optional || (start.variable && scope.contains(start.variable->name))) return std::nullopt;
  if (const auto* m = start.properties ? std::get_if<MapLiteral>(&*start.properties) : nullptr) {
    for (const auto& en : m->entries) {
      if (en.key.name == "_id") return std::nullopt;
    }
  }
  std::set<std::string> rels;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const PatternStep& step = chain.steps[i];
    if (const auto& r = step.rel.variable) {
      if (step.rel.var_length || scope.contains(r->name) || !rels.insert(r->name).second) return std::nullopt;
    }
    if (step.node.variable && scope.contains(step.node.variable->name)) return i;
  }
  return std::nullopt;
}

// Binds `path` on the Expand of the relationship variable `rel`, wherever in `plan` it is.
LogicalPlan attach_step_path(LogicalPlan plan, const std::string& rel, const std::string& path) {
  if (auto* e = plan.get_if<op::Expand>(); e && e->rel_variable == rel) {
    e->path_variable = path;
    return plan;
  }
  for (LogicalPlan* c : plan.mutable_children()) *c = attach_step_path(std::move(*c), rel, path);
  return plan;
}

// Whether a node's property map pins it to few nodes: it carries a label (so the scan is of that
// label and index selection can look the value up) and equalities on properties other than `_id`
// (a lookup by id stays the way in where it is written), whose values read only variables bound
// before the chain.
bool pinned_by_properties(const NodePattern& node, const Scope& scope) {
  const auto* m = node.properties ? std::get_if<MapLiteral>(&*node.properties) : nullptr;
  if (node.labels.empty() || !m || m->entries.empty()) return false;
  for (const auto& en : m->entries) {
    if (en.key.name == "_id") return false;
    for (const auto& n : free_variables(en.value)) {
      if (!scope.contains(n)) return false;
    }
  }
  return true;
}

// A chain whose first node is new and has no property map, but which reaches a node pinned by its
// property map, is started at that node: (c:Comment)-[:REPLY_OF*1..3]->(m:Post {num: $n}) finds
// the post and walks its replies backwards instead of walking from every comment and keeping the
// few walks that end there. The index of the step whose node is the first pinned one, or none.
// Refused, as for a bound node, where walking backwards would match differently: a named
// variable-length relationship, a relationship variable bound before or met twice, an optional
// hop; and a variable-length relationship with a property map (its filter reads the hops through
// a variable of their own), a node variable bound before (the bound node is the way in) or met
// twice (each occurrence is checked where the walk meets it).
std::optional<std::size_t> selective_pivot(const PatternChain& chain, const Scope& scope, bool optional) {
  const NodePattern& start = chain.start;
  if (optional || start.properties || (start.variable && scope.contains(start.variable->name))) {
    return std::nullopt;
  }
  std::set<std::string> names;
  if (start.variable) names.insert(start.variable->name);
  std::optional<std::size_t> pivot;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const PatternStep& step = chain.steps[i];
    if (const auto& r = step.rel.variable) {
      if (step.rel.var_length || scope.contains(r->name) || !names.insert(r->name).second) return std::nullopt;
    }
    if (step.rel.var_length && step.rel.properties) return std::nullopt;
    if (const auto& n = step.node.variable) {
      if (scope.contains(n->name) || !names.insert(n->name).second) return std::nullopt;
    }
    if (!pivot && pinned_by_properties(step.node, scope)) pivot = i;
  }
  return pivot;
}

Direction reversed(Direction d) {
  switch (d) {
    case Direction::Right: return Direction::Left;
    case Direction::Left: return Direction::Right;
    case Direction::Undirected: break;
  }
  return Direction::Undirected;
}

// Lowers `chain` from the bound node of step `pivot`: the steps before it walked backwards to the
// first node, then the steps after it.
LowerResult<LogicalPlan> lower_chain_from(Lowerer& l, const PatternChain& chain, std::size_t pivot,
                                          std::optional<LogicalPlan> input) {
  NodePattern at = chain.steps[pivot].node;
  // The forward steps go on from the node the backward walk started at: it needs a name.
  if (!at.variable) at.variable = Identifier{l.fresh_alias(), at.span, false};
  PatternChain back{at, {}, chain.span};
  for (std::size_t i = pivot + 1; i-- > 0;) {
    PatternStep step{chain.steps[i].rel, i == 0 ? chain.start : chain.steps[i - 1].node};
    step.rel.direction = reversed(step.rel.direction);
    back.steps.push_back(std::move(step));
  }
  auto plan = l.lower_pattern_chain(back, std::move(input), false, std::nullopt);
  if (!plan || pivot + 1 == chain.steps.size()) return plan;
  // The pivot's labels and properties were checked when the backward walk started there.
  PatternChain forward{NodePattern{at.variable, {}, std::nullopt, at.span},
                       {chain.steps.begin() + static_cast<std::ptrdiff_t>(pivot) + 1, chain.steps.end()},
                       chain.span};
  return l.lower_pattern_chain(forward, std::move(*plan), false, std::nullopt);
}

}  // namespace

LowerResult<LogicalPlan> Lowerer::lower_pattern_chain(const PatternChain& chain,
                                                      std::optional<LogicalPlan> input,
                                                      bool optional, std::optional<ShortestPathMode> shortest) {
  const NodePattern& start = chain.start;
  std::optional<LogicalPlan> plan;
  std::string source;
  // The labels of the nodes this chain binds, for a hop that comes back to one of them.
  std::map<std::string, std::vector<std::string>> labelled;
  if (start.variable && scope.contains(start.variable->name)) {
    source = start.variable->name;
    plan = input ? std::move(*input) : LogicalPlan(op::Argument{{source}});
    // Labels and properties written on an already bound node constrain it like anywhere else.
    plan = lower::add_label_filters(std::move(*plan), source, label_names(start.labels), start.span);
    auto f = node_property_filters(std::move(*plan), source, start, false);
    if (!f) return std::unexpected(f.error());
    plan = std::move(*f);
  } else {
    source = start.variable ? start.variable->name : fresh_alias();
    scope.insert(source);
    labelled[source] = label_names(start.labels);
    std::optional<std::string> label;
    if (!start.labels.empty()) label = start.labels.front().name;
    std::vector<std::string> extra;
    for (std::size_t i = 1; i < start.labels.size(); ++i) extra.push_back(start.labels[i].name);
    if (start.properties) {
      if (const auto* p = std::get_if<PatternParameter>(&*start.properties)) {
        return std::unexpected(lower_errors::params_in_match(p->span));
      }
    }
    const MapEntry* id_entry = nullptr;
    if (start.properties) {
      for (const auto& en : std::get<MapLiteral>(*start.properties).entries) {
        if (en.key.name == "_id") {
          id_entry = &en;
          break;
        }
      }
    }
    LogicalPlan base = op::Empty{};
    if (id_entry) {
      if (!label) return std::unexpected(lower_errors::id_lookup_label(start.span));
      base = op::NodeById{input ? std::move(*input) : LogicalPlan(op::Empty{}), label, source,
                          id_entry->value};
    } else {
      base = lower::combine_with_input(std::move(input), op::NodeScan{label, source, {}, std::nullopt});
    }
    auto f = node_property_filters(std::move(base), source, start, id_entry != nullptr);
    if (!f) return std::unexpected(f.error());
    plan = lower::add_label_filters(std::move(*f), source, extra, start.span);
  }

  for (const PatternStep& step : chain.steps) {
    std::optional<std::string> rel_var;
    if (step.rel.variable) {
      rel_var = step.rel.variable->name;
      if (!scope.insert(*rel_var)) {
        return std::unexpected(lower_errors::double_binding(*rel_var, step.rel.span));
      }
    } else if (step.rel.properties && std::holds_alternative<MapLiteral>(*step.rel.properties)) {
      // The filter on the relationship's properties needs a name for it.
      rel_var = fresh_alias();
      scope.insert(*rel_var);
    }
    std::string to = step.node.variable ? step.node.variable->name : fresh_alias();
    bool to_bound = !scope.insert(to);
    if (!to_bound) labelled[to] = label_names(step.node.labels);
    op::Expand e{std::move(*plan), source, std::nullopt, step.rel.direction, rel_var, to,
                 label_names(step.node.labels), step.rel.var_length, optional, to_bound,
                 shortest, std::nullopt};
    if (!step.rel.types.empty()) e.rel_types = type_names(step.rel.types);
    LogicalPlan next = std::move(e);
    if (rel_var) {
      auto r = rel_property_filters(std::move(next), *rel_var, step.rel);
      if (!r) return std::unexpected(r.error());
      next = std::move(*r);
    } else if (step.rel.properties) {
      auto r = rel_property_filters(std::move(next), "", step.rel);  // a $parameter: refused
      if (!r) return std::unexpected(r.error());
    }
    if (!optional) {
      // A hop back to a node bound before arrives at that very node: the labels written here
      // still constrain it, unless this chain bound it with them.
      if (to_bound) {
        std::vector<std::string> missing;
        for (const auto& l : label_names(step.node.labels)) {
          if (std::ranges::find(labelled[to], l) == labelled[to].end()) missing.push_back(l);
        }
        next = lower::add_label_filters(std::move(next), to, missing, step.node.span);
      }
      auto f = node_property_filters(std::move(next), to, step.node, false);
      if (!f) return std::unexpected(f.error());
      next = std::move(*f);
    }
    plan = std::move(next);
    source = to;
  }
  return std::move(*plan);
}

LowerResult<LogicalPlan> Lowerer::lower_pattern_part(const PatternPart& part,
                                                     std::optional<LogicalPlan> input,
                                                     bool optional) {
  auto lower_chain = [&](const PatternChain& chain) {
    if (auto pivot = bound_pivot(chain, scope, optional)) return lower_chain_from(*this, chain, *pivot, std::move(input));
    if (auto pivot = selective_pivot(chain, scope, optional)) {
      return lower_chain_from(*this, chain, *pivot, std::move(input));
    }
    return lower_pattern_chain(chain, std::move(input), optional, std::nullopt);
  };
  if (!part.shortest) {
    if (!part.variable) return lower_chain(part.chain);
    PatternChain chain = part.chain;
    auto name_it = [&](std::optional<Identifier>& v, Span s) {
      if (!v) v = Identifier{fmt::format(" anon{}", anon_counter++), s, false};
    };
    name_it(chain.start.variable, chain.start.span);
    for (auto& step : chain.steps) {
      name_it(step.rel.variable, step.rel.span);
      name_it(step.node.variable, step.node.span);
    }
    auto plan = lower_chain(chain);
    if (!plan) return plan;
    const Identifier& p = *part.variable;
    if (!scope.insert(p.name)) return std::unexpected(lower_errors::double_binding(p.name, p.span));
    if (chain.steps.size() == 1 && chain.steps[0].rel.var_length) {
      return lower::attach_path_variable(std::move(*plan), p.name);
    }
    // Step by step: a single hop adds its relationship and node; a variable-length hop adds the
    // walk its Expand binds to a path of its own (its relationship variable holds only the last
    // relationship), which `__path` splices in after the node it starts from.
    std::vector<Expr> args;
    args.push_back(make_variable(chain.start.variable->name, p.span));
    for (const auto& step : chain.steps) {
      if (step.rel.var_length) {
        const std::string walk = fmt::format(" anon{}", anon_counter++);
        *plan = attach_step_path(std::move(*plan), step.rel.variable->name, walk);
        args.push_back(make_variable(walk, p.span));
        continue;
      }
      args.push_back(make_variable(step.rel.variable->name, p.span));
      args.push_back(make_variable(step.node.variable->name, p.span));
    }
    op::Project proj{std::move(*plan), {}, false, false};
    proj.items.emplace_back(make_call("__path", std::move(args), p.span), p.name);
    return proj;
  }
  if (!part.variable) return std::unexpected(lower_errors::shortest_needs_path(part.span));
  const auto& chain = part.chain;
  if (chain.steps.size() != 1) return std::unexpected(lower_errors::shortest_single_hop(part.span));
  const auto& rel = chain.steps[0].rel;
  if (!rel.var_length || rel.var_length->max == 4294967295u) {
    return std::unexpected(lower_errors::shortest_bounded(rel.span));
  }
  if (!chain.start.variable) return std::unexpected(lower_errors::shortest_source(chain.start.span));
  if (!chain.steps[0].node.variable) {
    return std::unexpected(lower_errors::shortest_target(chain.steps[0].node.span));
  }
  const Identifier& p = *part.variable;
  if (!scope.insert(p.name)) return std::unexpected(lower_errors::double_binding(p.name, p.span));
  // A target written with properties is bound first, so the search runs towards the nodes that
  // match them; searching for the nearest node of the target's labels and filtering afterwards
  // would lose every pair whose shortest path is not the nearest one.
  const NodePattern& target = chain.steps[0].node;
  if (!optional && target.properties && !scope.contains(target.variable->name)) {
    auto bound = lower_pattern_chain(PatternChain{target, {}, target.span}, std::move(input), false, std::nullopt);
    if (!bound) return bound;
    input = std::move(*bound);
  }
  auto plan = lower_pattern_chain(chain, std::move(input), optional, part.shortest);
  if (!plan) return plan;
  return lower::attach_path_variable(std::move(*plan), p.name);
}

}  // namespace velkor::query
