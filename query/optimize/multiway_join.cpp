// Multiway-join rewrite: a cyclic chain of plain, typed, fixed-length hops that starts at a
// labelled NodeScan, such as the triangle (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a), becomes one
// MultiwayJoin leaf that the factorised executor answers with a worst-case-optimal join.
//
// Filters between the hops and above the topmost one travel into the join when each of their
// conditions reads one relationship of the chain alone (r1.since < $d) or nodes of the chain
// alone (a.num < b.num), through comparisons and null tests of properties, literals and
// parameters: such a test never fails, so testing it on the join's partial matches, which the
// row path may never form, changes no answer. A relationship variable is taken only when nothing
// else in the plan names it: the join binds no relationship in its output. Any other condition
// between two hops leaves the chain as it is; one above the topmost hop stays above the join.
#include <algorithm>
#include <cassert>
#include <map>
#include <numeric>
#include <set>

#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::multiway_join {

namespace {
std::vector<std::uint64_t> variable_order(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::string& head);
}  // namespace

namespace {

struct Hop {
  std::string from;
  std::string to;
  std::vector<std::string> rel_types;
  std::optional<std::string> to_label;
  Direction direction;
  std::optional<std::string> rel_variable;
};

// How many places of the whole plan name each variable: each condition of a Filter, each other
// operator expression, each relationship or path an Expand binds, each Argument's variable.
using NameUses = std::map<std::string, std::size_t>;

void count_uses(const LogicalPlan& plan, NameUses& uses) {
  auto add = [&](const Expr& e) {
    for (const std::string& v : free_variables(e)) ++uses[v];
  };
  if (const auto* f = plan.get_if<op::Filter>()) {
    for (const Expr& c : split_conjuncts(f->predicate)) add(c);
  } else {
    for_each_operator_expr(plan, add);
  }
  if (const auto* e = plan.get_if<op::Expand>()) {
    if (e->rel_variable) ++uses[*e->rel_variable];
    if (e->path_variable) ++uses[*e->path_variable];
  }
  if (const auto* a = plan.get_if<op::Argument>()) {
    for (const std::string& v : a->variables) ++uses[v];
  }
  for (const LogicalPlan* c : plan.children()) count_uses(*c, uses);
}

// A property of a variable, a literal or a parameter: what a condition the join takes compares.
bool plain_operand(const Expr& e) {
  if (e.get_if<LiteralExpr>() || e.get_if<ParameterExpr>()) return true;
  const auto* p = e.get_if<PropertyExpr>();
  return p && p->access->base.get_if<VariableExpr>();
}

// A comparison or null test of plain operands: true, false or null, never an error.
bool never_fails(const Expr& e) {
  if (const auto* b = e.get_if<BinaryExpr>()) {
    switch (b->op) {
      case BinaryOp::Equal:
      case BinaryOp::NotEqual:
      case BinaryOp::Less:
      case BinaryOp::Greater:
      case BinaryOp::LessEqual:
      case BinaryOp::GreaterEqual: return plain_operand(*b->lhs) && plain_operand(*b->rhs);
      default: return false;
    }
  }
  if (const auto* n = e.get_if<IsNullExpr>()) return plain_operand(*n->operand);
  return false;
}

// Conditions met on the way down the chain: those of the Filters between its hops (every one
// must go into the join) and those of the Filters above its topmost hop (the rest stay there).
struct Conditions {
  std::vector<Expr> inside;
  std::vector<Expr> above;
};

struct Registry {
  std::vector<std::string> names;
  std::map<std::string, std::uint64_t> index;
  std::map<std::string, std::string> labels;

  // False only on a label conflict.
  bool register_variable(const std::string& name, const std::optional<std::string>& label) {
    if (!index.contains(name)) {
      index[name] = names.size();
      names.push_back(name);
    }
    if (!label) return true;
    auto it = labels.find(name);
    if (it == labels.end()) {
      labels[name] = *label;
      return true;
    }
    return it->second == *label;
  }
};

bool plain(const op::Expand& e) {
  return !e.var_length && e.rel_types && !e.optional && !e.shortest &&
         !e.path_variable && e.direction != Direction::Undirected && e.to_labels.size() <= 1;
}

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

bool closes_cycle(std::size_t n, const std::vector<Hop>& hops, const Registry& reg) {
  std::vector<std::uint64_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& h : hops) {
    std::uint64_t a = reg.index.at(h.from), b = reg.index.at(h.to);
    std::pair<std::uint64_t, std::uint64_t> key{std::min(a, b), std::max(a, b)};
    if (seen.contains(key)) return true;
    std::uint64_t ra = find_root(parent, a), rb = find_root(parent, b);
    if (ra == rb) return true;
    seen.insert(key);
    parent[ra] = rb;
  }
  return false;
}

// The Filters' conditions from `plan` down to the first operator that is not a Filter.
const LogicalPlan* through_filters(const LogicalPlan* plan, std::vector<Expr>& conditions) {
  while (const auto* f = plan->get_if<op::Filter>()) {
    split_conjuncts(f->predicate, conditions);
    plan = f->input.get();
  }
  return plan;
}

// Which conditions the join takes (into `taken`, in the order met) and which stay above it
// (`kept`); false when a condition between two hops cannot go in, or a relationship of the
// chain is named outside the conditions taken.
bool take_conditions(Conditions conditions, const std::vector<Hop>& hops, const Registry& reg,
                     const NameUses& uses, std::vector<Expr>& taken, std::vector<Expr>& kept) {
  std::map<std::string, std::size_t> rels;  // relationship variable -> uses taken
  for (const Hop& h : hops) {
    if (!h.rel_variable) continue;
    // A name given to two hops, or to a hop and a node, is left to the row path.
    if (rels.contains(*h.rel_variable) || reg.index.contains(*h.rel_variable)) return false;
    rels[*h.rel_variable] = 0;
  }
  auto fits = [&](const Expr& c) {
    if (!never_fails(c)) return false;
    const std::set<std::string> vars = free_variables(c);
    std::size_t rel_count = 0, node_count = 0;
    for (const std::string& v : vars) {
      if (rels.contains(v)) ++rel_count;
      else if (reg.index.contains(v)) ++node_count;
      else return false;
    }
    return (rel_count == 1 && node_count == 0) || (rel_count == 0 && node_count > 0);
  };
  auto take = [&](Expr c) {
    for (const std::string& v : free_variables(c)) {
      if (auto it = rels.find(v); it != rels.end()) ++it->second;
    }
    taken.push_back(std::move(c));
  };
  for (Expr& c : conditions.inside) {
    if (!fits(c)) return false;
    take(std::move(c));
  }
  for (Expr& c : conditions.above) {
    if (fits(c)) {
      take(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  // Every name of a relationship: its own hop, and then only the conditions taken.
  for (const auto& [name, count] : rels) {
    auto it = uses.find(name);
    if ((it == uses.end() ? 0 : it->second) != count + 1) return false;
  }
  return true;
}

std::optional<LogicalPlan> try_chain(const op::Expand& top, Conditions conditions, const NameUses& uses) {
  std::vector<Hop> hops;
  const LogicalPlan* cur = nullptr;
  const op::Expand* e = &top;
  while (true) {
    if (!plain(*e)) return std::nullopt;
    std::optional<std::string> label;
    if (!e->to_labels.empty()) label = e->to_labels.front();
    hops.push_back(Hop{e->from, e->to, *e->rel_types, label, e->direction, e->rel_variable});
    cur = through_filters(e->input.get(), conditions.inside);
    e = cur->get_if<op::Expand>();
    if (!e) break;
  }
  const auto* scan = cur->get_if<op::NodeScan>();
  if (!scan || !scan->label) return std::nullopt;
  Registry reg;
  reg.register_variable(scan->alias, scan->label);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!reg.index.contains(it->from)) return std::nullopt;
    if (!it->to_label && !reg.labels.contains(it->to)) return std::nullopt;
    if (!reg.register_variable(it->to, it->to_label)) return std::nullopt;
  }
  if (!closes_cycle(reg.names.size(), hops, reg)) return std::nullopt;
  std::vector<Expr> taken, kept;
  if (!take_conditions(std::move(conditions), hops, reg, uses, taken, kept)) return std::nullopt;
  op::MultiwayJoin m;
  for (const auto& name : reg.names) {
    MultiwayVar v{name, reg.labels.at(name), {}};
    if (name == scan->alias) v.predicates = scan->predicates;
    m.vars.push_back(std::move(v));
  }
  for (const auto& h : hops) {
    m.relations.push_back(
        MultiwayRelation{reg.index.at(h.from), reg.index.at(h.to), h.rel_types, h.direction, h.rel_variable});
  }
  m.ordering = variable_order(m.vars, m.relations, scan->alias);
  m.factorize_required = true;
  m.filters = std::move(taken);
  LogicalPlan out(std::move(m));
  if (auto rest = conjoin(std::move(kept))) out = op::Filter{std::move(out), std::move(*rest)};
  return out;
}

}  // namespace

namespace {
std::vector<std::uint64_t> variable_order(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::string& head) {
  std::vector<std::uint64_t> count(vars.size(), 0);
  for (const auto& r : relations) {
    ++count[r.source];
    ++count[r.target];
  }
  std::optional<std::uint64_t> h;
  for (std::uint64_t i = 0; i < vars.size(); ++i) {
    if (vars[i].name == head) h = i;
  }
  assert(h && "head alias must be in vars");
  std::vector<std::uint64_t> order{*h};
  std::vector<bool> placed(vars.size(), false);
  placed[*h] = true;
  while (order.size() < vars.size()) {
    std::optional<std::uint64_t> best;
    for (const auto& r : relations) {
      for (auto [a, b] : {std::pair{r.source, r.target}, std::pair{r.target, r.source}}) {
        if (!placed[a] || placed[b]) continue;
        if (!best || count[b] > count[*best] ||
            (count[b] == count[*best] && vars[b].name < vars[*best].name)) {
          best = b;
        }
      }
    }
    if (!best) break;
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}
}  // namespace

namespace {

LogicalPlan rewrite_with(LogicalPlan plan, const NameUses& uses) {
  if (const auto* e = plan.get_if<op::Expand>()) {
    if (auto m = try_chain(*e, {}, uses)) return std::move(*m);
  }
  if (plan.is<op::Filter>()) {
    // Filters over the topmost hop: the conditions the join can take go into it.
    Conditions conditions;
    const LogicalPlan* below = through_filters(&plan, conditions.above);
    if (const auto* e = below->get_if<op::Expand>()) {
      if (auto m = try_chain(*e, std::move(conditions), uses)) return std::move(*m);
    }
  }
  if (auto* s = plan.get_if<op::SemiApply>()) {
    *s->left = rewrite_with(std::move(*s->left), uses);
    return plan;
  }
  if (auto* p = plan.get_if<op::PatternList>()) {
    *p->left = rewrite_with(std::move(*p->left), uses);
    return plan;
  }
  return map_children(std::move(plan), [&](LogicalPlan c) { return rewrite_with(std::move(c), uses); });
}

}  // namespace

LogicalPlan rewrite(LogicalPlan plan) {
  NameUses uses;
  count_uses(plan, uses);
  return rewrite_with(std::move(plan), uses);
}

}  // namespace velkor::query::multiway_join
