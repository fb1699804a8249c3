// Lowering of a branch clause by clause, the write clauses, OPTIONAL MATCH and UNION.
#include <algorithm>

#include <fmt/format.h>

#include "platform/variant/overloaded.h"
#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {

using platform::Overloaded;

namespace {

std::pair<std::vector<std::pair<std::string, Expr>>, std::optional<Expr>> pattern_properties(
    const std::optional<PatternProperties>& props) {
  std::vector<std::pair<std::string, Expr>> entries;
  std::optional<Expr> spread;
  if (props) {
    if (const auto* m = std::get_if<MapLiteral>(&*props)) {
      for (const auto& en : m->entries) entries.emplace_back(en.key.name, en.value);
    } else {
      const auto& p = std::get<PatternParameter>(*props);
      spread = Expr::parameter(p.name, p.span);
    }
  }
  return {std::move(entries), std::move(spread)};
}

// An OPTIONAL MATCH that the executors' OptionalExpand answers exactly: one hop from a bound
// node that carries no constraints of its own, nothing filtering the hop or its target (labels
// written on a new target are the hop's own test; on a target bound before they filter it).
bool single_optional_hop(const MatchClause& c, const Scope& scope) {
  if (c.where || c.parts.size() != 1) return false;
  const PatternPart& part = c.parts[0];
  if (part.variable || part.shortest || part.chain.steps.size() != 1) return false;
  const NodePattern& start = part.chain.start;
  if (!start.variable || !scope.contains(start.variable->name)) return false;
  if (!start.labels.empty() || start.properties) return false;
  const PatternStep& step = part.chain.steps[0];
  // Labels written on a target bound before are a test of that node, which the hop does not make.
  const bool bound_target = step.node.variable && scope.contains(step.node.variable->name);
  if (bound_target && !step.node.labels.empty()) return false;
  return !step.rel.properties && !step.node.properties;
}

// Whether a pattern part reads a variable bound before it: a node or relationship it names, or
// a value of an inline property map (`(b {city: a.city})`).
bool reads_bound_variable(const PatternPart& part, const Scope& scope) {
  auto bound = [&](const std::optional<Identifier>& v) { return v && scope.contains(v->name); };
  auto reads = [&](const std::optional<PatternProperties>& props) {
    const auto* m = props ? std::get_if<MapLiteral>(&*props) : nullptr;
    if (!m) return false;
    for (const auto& en : m->entries) {
      for (const auto& n : free_variables(en.value)) {
        if (scope.contains(n)) return true;
      }
    }
    return false;
  };
  const PatternChain& chain = part.chain;
  if (bound(chain.start.variable) || reads(chain.start.properties)) return true;
  for (const PatternStep& step : chain.steps) {
    if (bound(step.rel.variable) || reads(step.rel.properties)) return true;
    if (bound(step.node.variable) || reads(step.node.properties)) return true;
  }
  return false;
}

// The labels of a pattern predicate that names one node bound before and nothing else but
// labels, `(b:A)`: none for any other pattern. Its subplan would pass the row's b through one
// label test per label, so the predicate is those tests made on the row itself; as a subplan,
// decorrelation would turn it into a scan of b's whole label, once per run of an enclosing
// subplan (an OPTIONAL MATCH's WHERE).
std::optional<std::vector<std::string>> bound_node_labels(const PatternChain& chain, const Scope& scope) {
  const NodePattern& n = chain.start;
  if (!chain.steps.empty() || n.labels.empty() || n.properties) return std::nullopt;
  if (!n.variable || !scope.contains(n.variable->name)) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& l : n.labels) labels.push_back(l.name);
  return labels;
}

// The negated predicate NOT (b:A:...): true unless every test is true, as the anti-join of the
// subplan keeps the row (b NULL included, whose tests are NULL).
Expr lacks_labels(const std::string& variable, const std::vector<std::string>& labels, Span span) {
  Expr all = lower::label_test(variable, labels.front(), span);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    all = make_binary(BinaryOp::And, std::move(all), lower::label_test(variable, labels[i], span), span);
  }
  std::vector<Expr> args;
  args.push_back(std::move(all));
  args.push_back(Expr(LiteralExpr{Literal{false}}, span));
  return Expr(UnaryExpr{UnaryOp::Not, Box<Expr>(make_call("coalesce", std::move(args), span))}, span);
}

}  // namespace

LowerResult<LogicalPlan> Lowerer::pattern_subplan(const PatternChain& chain,
                                                  const Expr& whole) const {
  Lowerer sub;
  sub.scope = scope;
  // The subplan runs once per outer row and sees only what its Argument passes in: every outer
  // variable the pattern (or the comprehension around it) reads, not only its start node.
  std::vector<std::string> outer;
  for (const auto& n : free_variables(whole)) {
    if (scope.contains(n)) outer.push_back(n);
  }
  std::optional<LogicalPlan> input;
  if (!outer.empty()) input = LogicalPlan(op::Argument{std::move(outer)});
  return sub.lower_pattern_chain(chain, std::move(input), false, std::nullopt);
}

LowerResult<LogicalPlan> Lowerer::lower_match_parts(const MatchClause& clause,
                                                    std::optional<LogicalPlan> input,
                                                    bool optional) {
  std::optional<LogicalPlan> acc;
  for (std::size_t i = 0; i < clause.parts.size(); ++i) {
    const PatternPart& part = clause.parts[i];
    if (i == 0) {
      auto r = lower_pattern_part(part, std::move(input), optional);
      if (!r) return r;
      acc = std::move(*r);
      continue;
    }
    // A part that shares a variable with what came before continues from the rows that bound
    // it, exactly as a separate MATCH clause would; only an independent part is a cross product.
    if (reads_bound_variable(part, scope)) {
      auto r = lower_pattern_part(part, std::move(acc), optional);
      if (!r) return r;
      acc = std::move(*r);
    } else {
      auto r = lower_pattern_part(part, std::nullopt, optional);
      if (!r) return r;
      acc = LogicalPlan(op::CrossProduct{std::move(*acc), std::move(*r)});
    }
  }
  if (!clause.where) return std::move(*acc);
  return lower_where(*clause.where, std::move(*acc));
}

LowerResult<LogicalPlan> Lowerer::lower_where(const Expr& where, LogicalPlan plan) {
  if (auto r = check_bound(where); !r) return std::unexpected(r.error());
  std::vector<Expr> kept;
  for (Expr& c : lower::flatten_and(where)) {
    const ExistsExpr* ex = c.get_if<ExistsExpr>();
    bool anti = false;
    if (!ex) {
      if (const auto* u = c.get_if<UnaryExpr>(); u && u->op == UnaryOp::Not) {
        ex = u->operand->get_if<ExistsExpr>();
        anti = ex != nullptr;
      }
    }
    if (!ex) {
      kept.push_back(std::move(c));
      continue;
    }
    if (auto labels = bound_node_labels(*ex->pattern, scope)) {
      const NodePattern& n = ex->pattern->start;
      plan = anti ? LogicalPlan(op::Filter{std::move(plan), lacks_labels(n.variable->name, *labels, n.span)})
                  : lower::add_label_filters(std::move(plan), n.variable->name, *labels, n.span);
      continue;
    }
    auto sub = pattern_subplan(*ex->pattern, c);
    if (!sub) return std::unexpected(sub.error());
    plan = op::SemiApply{std::move(plan), std::move(*sub), anti};
  }
  if (kept.empty()) return plan;
  Expr pred = std::move(kept.front());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    Span s{kept.front().span.start, kept[i].span.end};
    pred = make_binary(BinaryOp::And, std::move(pred), std::move(kept[i]), s);
  }
  return op::Filter{std::move(plan), std::move(pred)};
}

// OPTIONAL MATCH: the pattern and its WHERE run as a subplan per input row; the rows it finds
// extend the input row, and an input row for which it finds nothing is kept once with every new
// variable null. As operators:
//   Project(extend) [__optrowK.v AS v ...]
//     Unwind CASE __optK WHEN [] THEN [null] ELSE __optK END AS __optrowK
//       PatternList __optK = {v: v, ...}   (left: the input, right: the pattern and WHERE over
//                                           Argument(every name in scope))
LowerResult<LogicalPlan> Lowerer::lower_optional_match(const MatchClause& clause,
                                                       std::optional<LogicalPlan> input) {
  if (single_optional_hop(clause, scope)) return lower_match_parts(clause, std::move(input), true);
  Span s = clause.span;
  Lowerer sub;
  sub.scope = scope;
  sub.anon_counter = anon_counter;
  std::optional<LogicalPlan> sub_input;
  if (!scope.names().empty()) {
    sub_input = LogicalPlan(op::Argument{{scope.names().begin(), scope.names().end()}});
  }
  auto right = sub.lower_match_parts(clause, std::move(sub_input), false);
  if (!right) return right;
  anon_counter = sub.anon_counter;

  std::vector<std::string> added;
  for (const auto& n : sub.scope.names()) {
    if (!scope.contains(n) && !is_internal_name(n)) added.push_back(n);
  }
  std::string list = fmt::format("__opt{}", opt_counter);
  std::string row = fmt::format("__optrow{}", opt_counter);
  ++opt_counter;

  MapLiteral map;
  map.span = s;
  for (const auto& n : added) map.entries.push_back(MapEntry{Identifier{n, s, false}, make_variable(n, s)});
  LogicalPlan plan = op::PatternList{input ? std::move(*input) : LogicalPlan(op::Empty{}),
                                     std::move(*right), Expr(MapExpr{std::move(map)}, s), list};
  CaseExpr pick;
  pick.operand = Box<Expr>(make_variable(list, s));
  std::vector<Expr> nulls;
  nulls.push_back(Expr(LiteralExpr{Literal{NullValue{}}}, s));
  pick.branches.push_back(CaseBranch{Expr(ListExpr{}, s), Expr(ListExpr{std::move(nulls)}, s), s});
  pick.otherwise = Box<Expr>(make_variable(list, s));
  plan = op::Unwind{std::move(plan), Expr(std::move(pick), s), row};
  if (!added.empty()) {
    op::Project proj{std::move(plan), {}, false, false};
    for (const auto& n : added) proj.items.emplace_back(make_property(make_variable(row, s), n, s), n);
    plan = std::move(proj);
  }
  for (const auto& n : added) scope.insert(n);
  return plan;
}

LowerResult<LogicalPlan> Lowerer::lower_match(const MatchClause& clause,
                                              std::optional<LogicalPlan> plan) {
  if (clause.optional) return lower_optional_match(clause, std::move(plan));
  return lower_match_parts(clause, std::move(plan), false);
}

LowerResult<std::string> Lowerer::lower_create_node(const NodePattern& node,
                                                    std::vector<CreateItem>& items) {
  if (node.variable && scope.contains(node.variable->name)) return node.variable->name;
  std::string name = node.variable ? node.variable->name : fresh_alias();
  scope.insert(name);
  if (node.labels.empty()) return std::unexpected(lower_errors::create_node_label(node.span));
  CreateItem it;
  it.kind = CreateItem::Kind::Node;
  it.variable = name;
  for (const auto& l : node.labels) it.labels.push_back(l.name);
  std::tie(it.properties, it.spread) = pattern_properties(node.properties);
  items.push_back(std::move(it));
  return name;
}

LowerResult<void> Lowerer::lower_create_part(const PatternPart& part,
                                             std::vector<CreateItem>& items) {
  auto cur = lower_create_node(part.chain.start, items);
  if (!cur) return std::unexpected(cur.error());
  for (const auto& step : part.chain.steps) {
    auto next = lower_create_node(step.node, items);
    if (!next) return std::unexpected(next.error());
    const RelPattern& rel = step.rel;
    if (rel.variable && !scope.insert(rel.variable->name)) {
      return std::unexpected(lower_errors::double_binding(rel.variable->name, rel.variable->span));
    }
    if (rel.types.size() != 1) return std::unexpected(lower_errors::create_rel_one_type(rel.span));
    if (rel.direction == Direction::Undirected) {
      return std::unexpected(lower_errors::create_rel_directed(rel.span));
    }
    if (rel.var_length) return std::unexpected(lower_errors::create_var_length(rel.span));
    CreateItem it;
    it.kind = CreateItem::Kind::Relationship;
    if (rel.variable) it.variable = rel.variable->name;
    it.rel_type = rel.types[0].name;
    it.from = *cur;
    it.to = *next;
    it.direction = rel.direction;
    std::tie(it.properties, it.spread) = pattern_properties(rel.properties);
    items.push_back(std::move(it));
    cur = std::move(next);
  }
  return {};
}

LowerResult<PlanSetItem> Lowerer::lower_set_item(const SetItem& item) const {
  auto need = [&](const Identifier& id) -> LowerResult<void> {
    if (!scope.contains(id.name)) return std::unexpected(lower_errors::binding_not_found(id.name, id.span));
    return {};
  };
  return std::visit(
      Overloaded{
          [&](const SetProperty& s) -> LowerResult<PlanSetItem> {
            const auto* v = s.target.base.get_if<VariableExpr>();
            if (!v) return std::unexpected(lower_errors::set_target(s.target.span));
            if (!scope.contains(v->name.name)) {
              return std::unexpected(lower_errors::binding_not_found(v->name.name, s.target.base.span));
            }
            if (auto r = check_bound(s.value); !r) return std::unexpected(r.error());
            return PlanSetItem{PlanSetItem::Kind::Property, v->name.name, s.target.key.name, s.value, {}};
          },
          [&](const SetReplace& s) -> LowerResult<PlanSetItem> {
            if (auto r = need(s.variable); !r) return std::unexpected(r.error());
            if (auto r = check_bound(s.value); !r) return std::unexpected(r.error());
            return PlanSetItem{PlanSetItem::Kind::Replace, s.variable.name, "", s.value, {}};
          },
          [&](const SetMerge& s) -> LowerResult<PlanSetItem> {
            if (auto r = need(s.variable); !r) return std::unexpected(r.error());
            if (auto r = check_bound(s.value); !r) return std::unexpected(r.error());
            return PlanSetItem{PlanSetItem::Kind::Merge, s.variable.name, "", s.value, {}};
          },
          [&](const SetLabels& s) -> LowerResult<PlanSetItem> {
            if (auto r = need(s.variable); !r) return std::unexpected(r.error());
            PlanSetItem it{PlanSetItem::Kind::Labels, s.variable.name, "", std::nullopt, {}};
            for (const auto& l : s.labels) it.labels.push_back(l.name);
            return it;
          },
      },
      item);
}

LowerResult<LogicalPlan> Lowerer::lower_clause(const Clause& clause,
                                               std::optional<LogicalPlan> plan) {
  auto input_or_empty = [&]() { return plan ? std::move(*plan) : LogicalPlan(op::Empty{}); };
  return std::visit(
      Overloaded{
          [&](const MatchClause& c) { return lower_match(c, std::move(plan)); },
          [&](const ReturnClause& c) {
            return lower_projection(c.items, c.distinct, c.order_by, c.skip, c.limit, std::nullopt,
                                    input_or_empty());
          },
          [&](const WithClause& c) {
            return lower_projection(c.items, c.distinct, c.order_by, c.skip, c.limit, c.where,
                                    input_or_empty());
          },
          [&](const WhereClause& c) -> LowerResult<LogicalPlan> {
            return std::unexpected(lower_errors::free_standing_where(c.span));
          },
          [&](const UnwindClause& c) -> LowerResult<LogicalPlan> {
            LogicalPlan in = input_or_empty();
            if (auto r = check_bound(c.expr); !r) return std::unexpected(r.error());
            if (!scope.insert(c.alias.name)) {
              return std::unexpected(lower_errors::double_binding(c.alias.name, c.alias.span));
            }
            return op::Unwind{std::move(in), c.expr, c.alias.name};
          },
          [&](const CreateClause& c) -> LowerResult<LogicalPlan> {
            LogicalPlan in = input_or_empty();
            std::vector<CreateItem> items;
            for (const auto& part : c.parts) {
              if (part.variable) return std::unexpected(lower_errors::path_in_create(part.span));
              if (auto r = lower_create_part(part, items); !r) return std::unexpected(r.error());
            }
            return op::Create{std::move(in), std::move(items)};
          },
          [&](const MergeClause& c) -> LowerResult<LogicalPlan> {
            LogicalPlan in = input_or_empty();
            if (c.part.variable) return std::unexpected(lower_errors::path_in_merge(c.part.span));
            std::vector<CreateItem> pattern;
            if (auto r = lower_create_part(c.part, pattern); !r) return std::unexpected(r.error());
            op::Merge m{std::move(in), std::move(pattern), {}, {}};
            for (const auto& action : c.actions) {
              for (const auto& item : action.items) {
                auto r = lower_set_item(item);
                if (!r) return std::unexpected(r.error());
                (action.on_create ? m.on_create : m.on_match).push_back(std::move(*r));
              }
            }
            return m;
          },
          [&](const SetClause& c) -> LowerResult<LogicalPlan> {
            if (!plan) return std::unexpected(lower_errors::needs_preceding_clause(c.span));
            op::Set s{std::move(*plan), {}};
            for (const auto& item : c.items) {
              auto r = lower_set_item(item);
              if (!r) return std::unexpected(r.error());
              s.items.push_back(std::move(*r));
            }
            return s;
          },
          [&](const RemoveClause& c) -> LowerResult<LogicalPlan> {
            if (!plan) return std::unexpected(lower_errors::needs_preceding_clause(c.span));
            op::Remove rm{std::move(*plan), {}};
            for (const auto& item : c.items) {
              if (const auto* l = std::get_if<RemoveLabels>(&item)) {
                if (!scope.contains(l->variable.name)) {
                  return std::unexpected(lower_errors::binding_not_found(l->variable.name, l->variable.span));
                }
                PlanRemoveItem it{PlanRemoveItem::Kind::Labels, l->variable.name, "", {}};
                for (const auto& lab : l->labels) it.labels.push_back(lab.name);
                rm.items.push_back(std::move(it));
                continue;
              }
              const auto& target = std::get<RemoveProperty>(item).target;
              const auto* v = target.base.get_if<VariableExpr>();
              if (!v) return std::unexpected(lower_errors::set_target(target.span));
              if (!scope.contains(v->name.name)) {
                return std::unexpected(lower_errors::binding_not_found(v->name.name, target.base.span));
              }
              rm.items.push_back(PlanRemoveItem{PlanRemoveItem::Kind::Property, v->name.name, target.key.name, {}});
            }
            return rm;
          },
          [&](const DeleteClause& c) -> LowerResult<LogicalPlan> {
            if (!plan) return std::unexpected(lower_errors::needs_preceding_clause(c.span));
            for (const auto& e : c.exprs) {
              if (auto r = check_bound(e); !r) return std::unexpected(r.error());
            }
            return op::Delete{std::move(*plan), c.exprs, c.detach};
          },
      },
      clause);
}

namespace {

std::size_t property_entries(const std::optional<PatternProperties>& p) {
  if (!p) return 0;
  if (const auto* m = std::get_if<MapLiteral>(&*p)) return m->entries.size();
  return 0;
}

// An upper bound of the operators one clause stacks on the plan, so that a clause that would
// nest too deeply is refused before its plan is built.
std::size_t clause_growth(const Clause& c) {
  std::size_t n = 4;
  auto chain = [&](const PatternChain& ch) {
    // Scan and cross product, one Filter per further label and per property entry.
    n += 1 + std::max<std::size_t>(ch.start.labels.size(), 1) + property_entries(ch.start.properties);
    for (const auto& st : ch.steps) {
      n += 1 + property_entries(st.rel.properties) + property_entries(st.node.properties);
    }
  };
  auto items = [&](const std::vector<ProjectionItem>& its) {
    for (const auto& it : its) {
      if (const auto* pc = it.expr.get_if<PatternComprehensionExpr>()) {
        n += 2;
        chain(pc->comp->pattern);
      }
    }
  };
  if (const auto* m = std::get_if<MatchClause>(&c)) {
    for (const auto& part : m->parts) chain(part.chain);
    if (m->where) {
      for (const Expr& conj : split_conjuncts(*m->where)) {
        const Expr* e = &conj;
        if (const auto* u = e->get_if<UnaryExpr>()) e = u->operand.get();
        if (const auto* ex = e->get_if<ExistsExpr>()) chain(*ex->pattern);  // a SemiApply
      }
      n += 1;  // the Filter of the other conjuncts
    }
  } else if (const auto* r = std::get_if<ReturnClause>(&c)) {
    items(r->items);
  } else if (const auto* w = std::get_if<WithClause>(&c)) {
    items(w->items);
  }
  return n;
}

}  // namespace

namespace lower {

LowerResult<LogicalPlan> lower_single_query(const SingleQuery& query) {
  if (query.clauses.empty()) return std::unexpected(lower_errors::no_operators(query.span));
  Lowerer l;
  std::optional<LogicalPlan> plan;
  std::size_t depth = 0;
  for (const Clause& c : query.clauses) {
    if (depth + clause_growth(c) > kMaxPlanDepth) {
      return std::unexpected(lower_errors::plan_too_deep(clause_span(c)));
    }
    auto r = l.lower_clause(c, std::move(plan));
    if (!r) return r;
    // Plans nest one level per operator; refusing very deep ones keeps every recursive walk of
    // the planner and the executors within the stack.
    depth = plan_depth(*r);
    if (depth > kMaxPlanDepth) return std::unexpected(lower_errors::plan_too_deep(clause_span(c)));
    plan = std::move(*r);
  }
  return std::move(*plan);
}

std::optional<std::vector<std::string>> plan_columns(const LogicalPlan& plan) {
  const LogicalPlan* p = &plan;
  while (true) {
    if (const auto* t = p->get_if<op::TopN>()) {
      p = t->input.get();
    } else if (const auto* d = p->get_if<op::Distinct>()) {
      p = d->input.get();
    } else if (const auto* u = p->get_if<op::Union>()) {
      p = u->left.get();
    } else {
      break;
    }
  }
  const auto* proj = p->get_if<op::Project>();
  if (!proj) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [e, n] : proj->items) out.push_back(n);
  return out;
}

LowerResult<LoweredQuery> lower_query(const Query& query) {
  auto first = lower_single_query(query.first);
  if (!first) return std::unexpected(first.error());
  std::vector<std::string> columns = plan_columns(*first).value_or(std::vector<std::string>{});
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const std::vector<std::string> first_set = sorted(columns);
  LogicalPlan plan = std::move(*first);
  bool distinct = false;
  for (const auto& u : query.unions) {
    auto branch = lower_single_query(u.query);
    if (!branch) return std::unexpected(branch.error());
    if (sorted(plan_columns(*branch).value_or(std::vector<std::string>{})) != first_set) {
      return std::unexpected(lower_errors::union_columns(u.span));
    }
    plan = op::Union{std::move(plan), std::move(*branch), u.all};
    distinct = distinct || !u.all;
  }
  if (distinct) plan = op::Distinct{std::move(plan)};
  // EXPLAIN changes nothing about how a query runs, so before a query that writes it would write:
  // refused here, before anything runs.
  if (query.explain && plan.any_of(&LogicalPlan::is_write)) {
    return std::unexpected(lower_errors::explain_writes(Span{query.span.start, query.span.start + 7}));
  }
  return LoweredQuery{std::move(plan), std::move(columns)};
}

}  // namespace lower
}  // namespace velkor::query
