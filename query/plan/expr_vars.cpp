// Shared expression helpers of the lowering and the rewrite rules. Variable collection looks into
// EXISTS patterns and comprehensions (minus their own variables), because a rule that missed a
// variable read there could move a filter above the operator that binds it.
#include "query/plan/expr_vars.h"

#include "platform/text/ascii.h"

namespace velkor::query {

// For `(a AND b) AND c` the call on the left operand appends a and b, then the loop moves to c,
// finds no AND and appends it, giving a, b, c. Appending after the left operand is done is what
// keeps the source order.
void split_conjuncts(const Expr& e, std::vector<Expr>& out) {
  const Expr* cur = &e;
  // Left operands recurse (their depth is bounded by the parser); the right spine is a loop.
  while (const auto* b = cur->get_if<BinaryExpr>()) {
    // Any other binary operator ends the walk, so `a OR b` is appended whole and its operands are
    // not split.
    if (b->op != BinaryOp::And) break;
    split_conjuncts(*b->lhs, out);
    cur = b->rhs.get();
  }
  // Appends a copy, so the tree behind `e` stays unchanged and the list does not depend on its
  // lifetime.
  out.push_back(*cur);
}

std::vector<Expr> split_conjuncts(const Expr& e) {
  std::vector<Expr> out;
  split_conjuncts(e, out);
  return out;
}

// For a, b, c at 0..1, 6..7 and 12..13, the first round builds `a AND b` over 0..7 and the second
// joins c to it over 0..13. The list is taken by value because its elements are moved into the new
// nodes.
std::optional<Expr> conjoin(std::vector<Expr> list) {
  if (list.empty()) return std::nullopt;
  Expr acc = std::move(list.front());
  std::size_t start = acc.span.start;
  for (std::size_t i = 1; i < list.size(); ++i) {
    // The span is read before `list[i]` is moved from. Building it inside the call would leave the
    // read and the move in unspecified order.
    Span s{start, list[i].span.end};
    acc = make_binary(BinaryOp::And, std::move(acc), std::move(list[i]), s);
  }
  return acc;
}

namespace {

void pattern_free_variables(const PatternChain& chain, std::set<std::string>& out);

// Only a map literal contributes variables, through its values; its keys are not variables. Absent
// properties and the other alternative of the variant add nothing.
void properties_free_variables(const std::optional<PatternProperties>& p,
                               std::set<std::string>& out) {
  if (!p) return;
  if (const auto* m = std::get_if<MapLiteral>(&*p)) {
    for (const auto& en : m->entries) free_variables(en.value, out);
  }
}

// Names the pattern introduces are added along with names bound outside it, since nothing here
// tells them apart. `(a)-[r]->(b)` adds a, r and b even if only a comes from the enclosing query.
void pattern_free_variables(const PatternChain& chain, std::set<std::string>& out) {
  if (chain.start.variable) out.insert(chain.start.variable->name);
  properties_free_variables(chain.start.properties, out);
  for (const auto& step : chain.steps) {
    if (step.rel.variable) out.insert(step.rel.variable->name);
    properties_free_variables(step.rel.properties, out);
    if (step.node.variable) out.insert(step.node.variable->name);
    properties_free_variables(step.node.properties, out);
  }
}

}  // namespace

// Handles the kinds with nested patterns or comprehensions itself, because `for_each_operand`
// skips them and their variables would be lost.
void free_variables(const Expr& e, std::set<std::string>& out) {
  switch (e.kind()) {
    case ExprKind::Variable: out.insert(e.get_if<VariableExpr>()->name.name); return;
    case ExprKind::Exists: pattern_free_variables(*e.get_if<ExistsExpr>()->pattern, out); return;
    case ExprKind::ListComprehension: {
      const auto& c = *e.get_if<ListComprehensionExpr>()->comp;
      // The comprehension's own variable goes in too: `[x IN xs WHERE x > y]` yields x, xs and y.
      out.insert(c.variable.name);
      free_variables(c.list, out);
      if (c.where) free_variables(*c.where, out);
      if (c.projection) free_variables(*c.projection, out);
      return;
    }
    case ExprKind::PatternComprehension: {
      const auto& c = *e.get_if<PatternComprehensionExpr>()->comp;
      pattern_free_variables(c.pattern, out);
      if (c.path_variable) out.insert(c.path_variable->name);
      if (c.where) free_variables(*c.where, out);
      free_variables(c.projection, out);
      return;
    }
    // Kinds without operands, such as literals, make no call, which ends the recursion.
    default: for_each_operand(e, [&](const Expr& x) { free_variables(x, out); });
  }
}

std::set<std::string> free_variables(const Expr& e) {
  std::set<std::string> s;
  free_variables(e, s);
  return s;
}

// Unlike `free_variables`, this adds nothing for an EXISTS or a comprehension, so it can miss
// variables read inside one.
void collect_expr_variables(const Expr& e, std::set<std::string>& out) {
  if (const auto* v = e.get_if<VariableExpr>()) {
    out.insert(v->name.name);
    return;
  }
  for_each_operand(e, [&](const Expr& x) { collect_expr_variables(x, out); });
}

Expr make_variable(std::string name, Span span) {
  return Expr(VariableExpr{Identifier{std::move(name), span, false}}, span);
}

Expr make_property(Expr base, std::string key, Span span) {
  return Expr(PropertyExpr{PropertyAccess{std::move(base), Identifier{std::move(key), span, false},
                                          span}},
              span);
}

Expr make_string(std::string s, Span span) { return Expr(LiteralExpr{Literal{std::move(s)}}, span); }

Expr make_call(std::string name, std::vector<Expr> args, Span span) {
  FunctionCallExpr call;
  // The whole name becomes a single part, even if it contains dots; `call_name_lower` still
  // returns the same dotted text for it.
  call.name.push_back(Identifier{std::move(name), span, false});
  call.name_span = span;
  call.args = std::move(args);
  return Expr(std::move(call), span);
}

Expr make_binary(BinaryOp op, Expr lhs, Expr rhs, Span span) {
  return Expr(BinaryExpr{op, std::move(lhs), std::move(rhs)}, span);
}

// The parts `Foo` and `Bar` give `foo.bar`, so callers can compare against one lower-case
// spelling.
std::string call_name_lower(const FunctionCallExpr& call) {
  std::string name;
  for (std::size_t i = 0; i < call.name.size(); ++i) {
    if (i) name += '.';
    name += call.name[i].name;
  }
  return platform::text::ascii_lower(name);
}

bool is_variable_named(const Expr& e, std::string_view name) {
  const auto* v = e.get_if<VariableExpr>();
  return v && v->name.name == name;
}

// Matches one level only: `a.b` gives a and b, while `a.b.c` gives none because its base is a
// property access and not a variable.
std::optional<std::pair<std::string, std::string>> variable_property(const Expr& e) {
  const auto* p = e.get_if<PropertyExpr>();
  if (!p) return std::nullopt;
  const auto* v = p->access->base.get_if<VariableExpr>();
  if (!v) return std::nullopt;
  return std::make_pair(v->name.name, p->access->key.name);
}

}  // namespace velkor::query
