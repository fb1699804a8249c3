// Small shared functions on expressions that the lowering and the rewrite rules use: conjunct
// splitting and joining, the variables an expression reads, and a copy-rebuild of an
// expression's operands.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/ast/expr.h"

namespace velkor::query {

// Appends copies of the AND-conjuncts of `e`, left to right (Or, Xor, Not ... are leaves).
void split_conjuncts(const Expr& e, std::vector<Expr>& out);
std::vector<Expr> split_conjuncts(const Expr& e);
// Left-deep AND chain of the list; none for an empty list, the element itself for one. Each new
// node spans from the first conjunct's start to its right operand's end.
std::optional<Expr> conjoin(std::vector<Expr> list);

// Adds every variable the expression reads, looking into EXISTS patterns (every node and
// relationship variable and the property values there) and comprehensions (whose own variable
// counts as free).
void free_variables(const Expr& e, std::set<std::string>& out);
std::set<std::string> free_variables(const Expr& e);
// Adds the name of every `Variable` read, searching the ordinary operands (property bases,
// index/slice parts, operators, IN, string matches, IS NULL, call arguments, CASE, list elements
// and map values); not EXISTS or comprehensions.
void collect_expr_variables(const Expr& e, std::set<std::string>& out);


// Common builders. Every new node carries `span`; identifiers are unquoted.
Expr make_variable(std::string name, Span span);
Expr make_property(Expr base, std::string key, Span span);
Expr make_string(std::string s, Span span);
Expr make_call(std::string name, std::vector<Expr> args, Span span);
Expr make_binary(BinaryOp op, Expr lhs, Expr rhs, Span span);

// Name of a call: its parts joined with "." and ASCII lower-cased.
std::string call_name_lower(const FunctionCallExpr& call);
bool is_variable_named(const Expr& e, std::string_view name);
// v.k with v a plain variable: the variable's name and the key.
std::optional<std::pair<std::string, std::string>> variable_property(const Expr& e);

// Calls `f` on each ordinary operand of `e` (the operands `collect_expr_variables` searches), in
// order.
template <class F>
void for_each_operand_mut(Expr& e, F&& f) {
  switch (e.kind()) {
    case ExprKind::Property: f((*e.get_if<PropertyExpr>()->access).base); break;
    case ExprKind::Index: {
      auto& x = *e.get_if<IndexExpr>();
      f(*x.base);
      f(*x.index);
      break;
    }
    case ExprKind::Slice: {
      auto& x = *e.get_if<SliceExpr>();
      f(*x.base);
      if (x.start) f(**x.start);
      if (x.end) f(**x.end);
      break;
    }
    case ExprKind::Unary: f(*e.get_if<UnaryExpr>()->operand); break;
    case ExprKind::Binary: {
      auto& x = *e.get_if<BinaryExpr>();
      f(*x.lhs);
      f(*x.rhs);
      break;
    }
    case ExprKind::In: {
      auto& x = *e.get_if<InExpr>();
      f(*x.lhs);
      f(*x.rhs);
      break;
    }
    case ExprKind::StringMatch: {
      auto& x = *e.get_if<StringMatchExpr>();
      f(*x.lhs);
      f(*x.rhs);
      break;
    }
    case ExprKind::IsNull: f(*e.get_if<IsNullExpr>()->operand); break;
    case ExprKind::FunctionCall:
      for (Expr& a : e.get_if<FunctionCallExpr>()->args) f(a);
      break;
    case ExprKind::Case: {
      auto& x = *e.get_if<CaseExpr>();
      if (x.operand) f(**x.operand);
      for (auto& b : x.branches) {
        f(b.when);
        f(b.then);
      }
      if (x.otherwise) f(**x.otherwise);
      break;
    }
    case ExprKind::List:
      for (Expr& el : e.get_if<ListExpr>()->elements) f(el);
      break;
    case ExprKind::Map:
      for (auto& en : e.get_if<MapExpr>()->map.entries) f(en.value);
      break;
    default: break;
  }
}

template <class F>
void for_each_operand(const Expr& e, F&& f) {
  // The walk only reads through the reference it is given.
  for_each_operand_mut(const_cast<Expr&>(e), [&](Expr& x) { f(static_cast<const Expr&>(x)); });
}

}  // namespace velkor::query
