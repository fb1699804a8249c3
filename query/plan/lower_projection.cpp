// Lowering of RETURN and WITH: star expansion, pattern comprehensions, column names, aggregate
// extraction and grouping, ORDER BY resolution, paging, the projection and WITH ... WHERE.
//
// Operator stack from the bottom up: input -> PatternList per top-level pattern comprehension ->
// Aggregate (when an item aggregates) -> TopN (ORDER BY / SKIP / LIMIT) -> Project -> Filter
// (WITH ... WHERE). With DISTINCT the TopN sits above the ProjectDistinct instead, so duplicates
// are removed before rows are skipped or limited.
#include <fmt/format.h>

#include <map>

#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {

namespace {

// Under aggregation, replaces each maximal aggregate-free sub-expression that reads a variable by
// a grouping key "__grp{n}", so RETURN n.x + count(*) groups on n.x.
void extract_group_keys(Expr& e, std::vector<ProjectItem>& extra_keys) {
  if (!lower::references_aggregate(e)) {
    if (!free_variables(e).empty()) {
      std::string name = fmt::format("__grp{}", extra_keys.size());
      Span s = e.span;
      extra_keys.emplace_back(std::move(e), name);
      e = make_variable(name, s);
    }
    return;
  }
  if (e.is<VariableExpr>()) return;
  for_each_operand_mut(e, [&](Expr& c) { extract_group_keys(c, extra_keys); });
}

// One item of the projection as the ORDER BY resolution sees it.
struct Column {
  std::string name;
  std::string text;  // text form of the item's expression as written
  Expr rewritten;    // the item's expression after aggregate extraction
  bool grouping = false;
};

// ORDER BY below the projection: a sub-expression written like an item (under aggregation) reads
// that item's value; a variable naming a grouping column stays; a variable naming a column is
// replaced by the column's expression; anything else is evaluated on the rows below. Rewrites
// `e` in place, so each sub-expression is visited once and none is copied.
Expr resolve_below(Expr e, const std::vector<Column>& cols, const std::map<std::string, const Column*>& by_name,
                   bool aggregating) {
  if (aggregating) {
    std::string text = e.fmt();
    for (const auto& c : cols) {
      if (c.text == text) return c.grouping ? make_variable(c.name, e.span) : c.rewritten;
    }
  }
  if (const auto* v = e.get_if<VariableExpr>()) {
    auto it = by_name.find(v->name.name);
    if (it == by_name.end() || it->second->grouping) return e;
    Expr out = it->second->rewritten;
    out.span = e.span;
    return out;
  }
  for_each_operand_mut(e, [&](Expr& c) { c = resolve_below(std::move(c), cols, by_name, aggregating); });
  return e;
}

// ORDER BY above a DISTINCT projection: only the columns exist there, so an expression written
// like an item reads that column. Rewrites `e` in place, as resolve_below does.
Expr resolve_above(Expr e, const std::vector<Column>& cols) {
  std::string text = e.fmt();
  for (const auto& c : cols) {
    if (c.text == text) return make_variable(c.name, e.span);
  }
  if (e.is<VariableExpr>()) return e;
  for_each_operand_mut(e, [&](Expr& c) { c = resolve_above(std::move(c), cols); });
  return e;
}

}  // namespace

LowerResult<LogicalPlan> Lowerer::lower_projection(const std::vector<ProjectionItem>& items_in,
                                                   bool distinct,
                                                   const std::vector<OrderByItem>& order_by,
                                                   const std::optional<Expr>& skip,
                                                   const std::optional<Expr>& limit,
                                                   const std::optional<Expr>& where,
                                                   LogicalPlan input) {
  // 1. Star expansion.
  std::vector<ProjectionItem> items;
  for (const auto& it : items_in) {
    if (!it.expr.is<StarExpr>()) {
      items.push_back(it);
      continue;
    }
    if (it.alias) return std::unexpected(lower_errors::star_alias(it.expr.span));
    std::size_t before = items.size();
    for (const auto& name : scope.names()) {
      if (is_internal_name(name)) continue;
      Identifier id{name, it.expr.span, false};
      items.push_back(ProjectionItem{Expr::variable(id), id, it.expr.span});
    }
    if (items.size() == before) return std::unexpected(lower_errors::star_needs_binding(it.expr.span));
  }

  // 2. Top-level pattern comprehensions become PatternList subplans.
  LogicalPlan plan = std::move(input);
  std::size_t pc = 0;
  for (const auto& n : scope.names()) pc += n.starts_with("__pc") ? 1 : 0;
  for (auto& it : items) {
    const auto* comp = it.expr.get_if<PatternComprehensionExpr>();
    if (!comp) {
      if (auto r = lower::reject_nested_pattern_comprehension(it.expr); !r) return std::unexpected(r.error());
      continue;
    }
    std::string name = fmt::format("__pc{}", pc++);
    auto subplan = pattern_subplan(comp->comp->pattern, it.expr);
    if (!subplan) return std::unexpected(subplan.error());
    LogicalPlan right = std::move(*subplan);
    if (comp->comp->where) right = op::Filter{std::move(right), *comp->comp->where};
    plan = op::PatternList{std::move(plan), std::move(right), comp->comp->projection, name};
    scope.insert(name);
    it.expr = make_variable(name, it.expr.span);
  }

  // 3. Binding check; 4. column names.
  for (const auto& it : items) {
    if (auto r = check_bound(it.expr); !r) return std::unexpected(r.error());
  }
  std::vector<std::string> names;
  for (const auto& it : items) names.push_back(it.alias ? it.alias->name : it.expr.fmt());

  // 5. Aggregate extraction.
  std::vector<AggregateItem> aggregates;
  std::vector<Expr> rewritten;
  for (const auto& it : items) {
    auto r = lower::extract_aggregates(it.expr, aggregates);
    if (!r) return std::unexpected(r.error());
    rewritten.push_back(std::move(*r));
  }
  const bool aggregating = !aggregates.empty();

  // 6. Grouping.
  std::vector<Column> cols;
  std::vector<ProjectItem> keys;
  std::vector<ProjectItem> extra_keys;
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool grouping = aggregating && !lower::references_aggregate(rewritten[i]);
    if (grouping) keys.emplace_back(rewritten[i], names[i]);
    if (aggregating && !grouping) extract_group_keys(rewritten[i], extra_keys);
    cols.push_back(Column{names[i], items[i].expr.fmt(), rewritten[i], grouping});
  }
  // 7. Column map: the later item wins for a repeated name.
  std::map<std::string, const Column*> by_name;
  for (const auto& c : cols) by_name[c.name] = &c;
  // ORDER BY may also name a grouping expression that only occurs inside a mixed item.
  std::vector<Column> sort_cols;
  if (!order_by.empty()) {
    sort_cols = cols;
    for (const auto& [e, name] : extra_keys) sort_cols.push_back(Column{name, e.fmt(), e, true});
  }

  // 8. Sort items; under aggregation an aggregate written only in ORDER BY is computed too.
  std::vector<SortItem> sort_items;
  for (const auto& ob : order_by) {
    Expr e = distinct ? resolve_above(ob.expr, cols) : resolve_below(ob.expr, sort_cols, by_name, aggregating);
    if (aggregating && !distinct) {
      auto r = lower::extract_aggregates(std::move(e), aggregates);
      if (!r) return std::unexpected(r.error());
      e = std::move(*r);
    }
    sort_items.push_back(SortItem{std::move(e), ob.descending});
  }

  // 9. Paging.
  auto skip_v = lower::limit_value(skip);
  if (!skip_v) return std::unexpected(skip_v.error());
  auto limit_v = lower::limit_value(limit);
  if (!limit_v) return std::unexpected(limit_v.error());
  LimitValue skip_value = skip_v->value_or(LimitValue::literal(0));
  LimitValue limit_value = limit_v->value_or(LimitValue::literal(kNoLimit));
  bool top_n = !sort_items.empty() || skip_value != LimitValue::literal(0) ||
               limit_value != LimitValue::literal(kNoLimit);

  if (aggregating) {
    for (auto& k : extra_keys) keys.push_back(std::move(k));
    plan = op::Aggregate{std::move(plan), std::move(keys), std::move(aggregates)};
  }
  // 10, 11. TopN and Project.
  std::vector<ProjectItem> proj;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].grouping) {
      proj.emplace_back(make_variable(cols[i].name, items[i].expr.span), cols[i].name);
    } else {
      proj.emplace_back(std::move(cols[i].rewritten), cols[i].name);
    }
  }
  if (top_n && !distinct) plan = op::TopN{std::move(plan), std::move(sort_items), skip_value, limit_value};
  plan = op::Project{std::move(plan), std::move(proj), distinct, true};
  if (top_n && distinct) plan = op::TopN{std::move(plan), std::move(sort_items), skip_value, limit_value};

  // 12. Scope; 13. WITH ... WHERE.
  scope.replace_with_names(names);
  if (where) {
    if (auto r = check_bound(*where); !r) return std::unexpected(r.error());
    plan = op::Filter{std::move(plan), *where};
  }
  return plan;
}

}  // namespace velkor::query
