// Operator texts and the out-of-line members of the expression tree. The special members live
// here, not in the header, so that the pattern types an expression holds through Box are complete
// wherever a tree is copied, compared or destroyed, without every includer seeing them.
#include "query/ast/expr.h"

#include <algorithm>

namespace velkor::query {

// Maps each operator to its query spelling, with no spaces around it. The views point at string
// literals, so they stay valid for the whole program and callers may keep them.
std::string_view binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Subtract: return "-";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
    case BinaryOp::Modulo: return "%";
    case BinaryOp::Power: return "^";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
    case BinaryOp::Xor: return "XOR";
    case BinaryOp::Equal: return "=";
    case BinaryOp::NotEqual: return "<>";
    case BinaryOp::Less: return "<";
    case BinaryOp::Greater: return ">";
    case BinaryOp::LessEqual: return "<=";
    case BinaryOp::GreaterEqual: return ">=";
    case BinaryOp::RegexMatch: return "=~";
  }
  // Reached only when `op` holds a value outside the enumerators, such as one cast from 16. The
  // switch has no default label, so a compiler can warn when a new operator lacks a case.
  return "?";
}

std::string_view string_match_op_text(StringMatchOp op) {
  switch (op) {
    case StringMatchOp::StartsWith: return "STARTS WITH";
    case StringMatchOp::EndsWith: return "ENDS WITH";
    case StringMatchOp::Contains: return "CONTAINS";
  }
  return "?";
}

// Special members are out of line so that the pattern types (held through Box by `Exists` and
// `PatternComprehension`) are complete wherever a tree is copied or destroyed.
Expr::Expr(Node n, Span s) : node(std::move(n)), span(s) {}
Expr::Expr(const Expr&) = default;
// Being noexcept matters: a growing `std::vector<Expr>` then moves its elements instead of
// deep-copying every subtree. Boxes in the moved-from tree are left null, so it may only be
// assigned to or destroyed.
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() = default;

// The cheap span test runs first, then the variant compares alternatives and recurses through the
// boxes. The same text parsed at two different offsets therefore gives unequal trees.
bool operator==(const Expr& a, const Expr& b) { return a.span == b.span && a.node == b.node; }

// Entries compare in source order, so {a: 1, b: 2} differs from {b: 2, a: 1}.
bool operator==(const MapLiteral& a, const MapLiteral& b) {
  return a.span == b.span && a.entries == b.entries;
}
// Defined here because `PropertyAccess` is still incomplete where `PropertyExpr` is declared, and
// Box equality compares the pointed-to values, not the addresses.
bool operator==(const PropertyExpr& a, const PropertyExpr& b) { return a.access == b.access; }
bool operator==(const IndexExpr& a, const IndexExpr& b) {
  return a.base == b.base && a.index == b.index;
}
// An absent bound equals only another absent bound, so a slice without a start differs from one
// starting at literal 0.
bool operator==(const SliceExpr& a, const SliceExpr& b) {
  return a.base == b.base && a.start == b.start && a.end == b.end;
}
bool operator==(const UnaryExpr& a, const UnaryExpr& b) {
  return a.op == b.op && a.operand == b.operand;
}
bool operator==(const BinaryExpr& a, const BinaryExpr& b) {
  return a.op == b.op && a.lhs == b.lhs && a.rhs == b.rhs;
}
bool operator==(const InExpr& a, const InExpr& b) { return a.lhs == b.lhs && a.rhs == b.rhs; }
bool operator==(const StringMatchExpr& a, const StringMatchExpr& b) {
  return a.op == b.op && a.lhs == b.lhs && a.rhs == b.rhs;
}
bool operator==(const IsNullExpr& a, const IsNullExpr& b) {
  return a.negated == b.negated && a.operand == b.operand;
}
bool operator==(const FunctionCallExpr& a, const FunctionCallExpr& b) {
  return a.distinct == b.distinct && a.name_span == b.name_span && a.name == b.name &&
         a.args == b.args;
}
bool operator==(const CaseExpr& a, const CaseExpr& b) {
  return a.operand == b.operand && a.branches == b.branches && a.otherwise == b.otherwise;
}
bool operator==(const ExistsExpr& a, const ExistsExpr& b) { return a.pattern == b.pattern; }
bool operator==(const ListExpr& a, const ListExpr& b) { return a.elements == b.elements; }
bool operator==(const MapExpr& a, const MapExpr& b) { return a.map == b.map; }
bool operator==(const ListComprehensionExpr& a, const ListComprehensionExpr& b) {
  return a.comp == b.comp;
}
bool operator==(const PatternComprehensionExpr& a, const PatternComprehensionExpr& b) {
  return a.comp == b.comp;
}

Expr Expr::literal(Literal v, Span s) { return Expr(LiteralExpr{std::move(v)}, s); }

Expr Expr::variable(Identifier id) {
  // Copied before `id` is moved from, since constructor arguments have no fixed evaluation order.
  Span s = id.span;
  return Expr(VariableExpr{std::move(id)}, s);
}

Expr Expr::parameter(std::string name, Span s) { return Expr(ParameterExpr{std::move(name)}, s); }

Expr Expr::property(Expr base, Identifier key) {
  Span s{base.span.start, key.span.end};
  // The access record and the node around it get the same span; equality looks at both, so a
  // rewrite must keep them in step.
  return Expr(PropertyExpr{PropertyAccess{std::move(base), std::move(key), s}}, s);
}

Expr Expr::unary(UnaryOp op, Expr operand, std::size_t op_start) {
  // The operand's span leaves out the operator, hence `op_start`: a minus at 10 over an operand
  // spanning 11 to 12 gives 10 to 12.
  Span s{op_start, operand.span.end};
  return Expr(UnaryExpr{op, std::move(operand)}, s);
}

Expr Expr::binary(BinaryOp op, Expr lhs, Expr rhs) {
  // Taken before the operands are moved into their boxes; operands at 0 to 1 and 4 to 9 give 0 to
  // 9.
  Span s = Span::cover(lhs.span, rhs.span);
  return Expr(BinaryExpr{op, std::move(lhs), std::move(rhs)}, s);
}

Expr Expr::in(Expr lhs, Expr rhs) {
  Span s = Span::cover(lhs.span, rhs.span);
  return Expr(InExpr{std::move(lhs), std::move(rhs)}, s);
}

Expr Expr::string_match(StringMatchOp op, Expr lhs, Expr rhs) {
  Span s = Span::cover(lhs.span, rhs.span);
  return Expr(StringMatchExpr{op, std::move(lhs), std::move(rhs)}, s);
}

Expr Expr::star(Span s) { return Expr(StarExpr{}, s); }

}  // namespace velkor::query
