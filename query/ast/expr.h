// Expr: the one expression tree of the query engine.
//
// The parser builds it; statements and patterns hold it; the planner copies and rewrites it into
// plan operators; the evaluator runs it. Every node carries the span of the query text it came
// from. Children are owned exclusively by their parent (no sharing), and the whole tree is a
// plain value: deep copy, structural equality (every field, spans and quoted flags included;
// floats by IEEE equality, so NaN differs from itself) and destruction of the whole subtree.
//
// The alternatives of `Expr::Node` are in the order of `ExprKind`; `Expr::kind()` is the
// variant index. Large payloads (`Property`, `ListComprehension`, `PatternComprehension`,
// `Exists`) live in one separately allocated record so a node stays small.
//
// Depth: the parser refuses expressions whose tree would be deep enough to threaten recursive
// walks (see `kMaxExprNesting` and `kMaxExprChain` in query/ast/limits.h): a parsed tree is
// at most a few thousand levels deep, so code walking it (copy, equality, rendering,
// destruction, planner rewrites, evaluation) may recurse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/ast/box.h"
#include "query/ast/span.h"

namespace velkor::query {

struct Expr;
struct PatternChain;  // query/ast/pattern.h
struct CaseBranch;
struct MapEntry;
struct PropertyAccess;
struct ListComprehension;
struct PatternComprehension;

enum class ExprKind : std::uint8_t {
  Literal = 0,
  Variable = 1,
  Parameter = 2,
  Property = 3,
  Index = 4,
  Slice = 5,
  Unary = 6,
  Binary = 7,
  In = 8,
  StringMatch = 9,
  IsNull = 10,
  FunctionCall = 11,
  Case = 12,
  Exists = 13,
  List = 14,
  Map = 15,
  ListComprehension = 16,
  PatternComprehension = 17,
  Star = 18,
};

enum class UnaryOp : std::uint8_t { Minus = 0, Not = 1 };

enum class BinaryOp : std::uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Modulo = 4,
  Power = 5,
  And = 6,
  Or = 7,
  Xor = 8,
  Equal = 9,
  NotEqual = 10,
  Less = 11,
  Greater = 12,
  LessEqual = 13,
  GreaterEqual = 14,
  RegexMatch = 15,
};

enum class StringMatchOp : std::uint8_t { StartsWith = 0, EndsWith = 1, Contains = 2 };

// Operator texts as the parser reads them and the renderer writes them ("+", "AND", "=~",
// "STARTS WITH", ...).
std::string_view binary_op_text(BinaryOp op);
std::string_view string_match_op_text(StringMatchOp op);

// The NULL literal.
struct NullValue {
  friend bool operator==(NullValue, NullValue) = default;
};

// A literal value. Alternatives in this order: Integer, Float, String (escapes resolved), Bool,
// Null. There are no negative numeric literals in parsed queries: -5 is Unary Minus over 5.
using Literal = std::variant<std::int64_t, double, std::string, bool, NullValue>;

// Indices of `Literal` alternatives.
enum class LiteralKind : std::uint8_t { Integer = 0, Float = 1, String = 2, Bool = 3, Null = 4 };

// A map literal `{k: v, ...}`: entries in source order; a repeated key stays as written.
// Also the property map of node and relationship patterns.
struct MapLiteral {
  std::vector<MapEntry> entries;
  Span span;  // "{" to "}"

  friend bool operator==(const MapLiteral&, const MapLiteral&);
};

// --- The 19 alternatives, in `ExprKind` order. ---

struct LiteralExpr {
  Literal value;
  friend bool operator==(const LiteralExpr&, const LiteralExpr&) = default;
};
struct VariableExpr {
  Identifier name;
  friend bool operator==(const VariableExpr&, const VariableExpr&) = default;
};
struct ParameterExpr {
  std::string name;  // without the "$"
  friend bool operator==(const ParameterExpr&, const ParameterExpr&) = default;
};
struct PropertyExpr {
  Box<PropertyAccess> access;  // base.key
  friend bool operator==(const PropertyExpr&, const PropertyExpr&);
};
struct IndexExpr {
  Box<Expr> base;
  Box<Expr> index;
  friend bool operator==(const IndexExpr&, const IndexExpr&);
};
struct SliceExpr {
  Box<Expr> base;
  std::optional<Box<Expr>> start;
  std::optional<Box<Expr>> end;
  friend bool operator==(const SliceExpr&, const SliceExpr&);
};
struct UnaryExpr {
  UnaryOp op;
  Box<Expr> operand;
  friend bool operator==(const UnaryExpr&, const UnaryExpr&);
};
struct BinaryExpr {
  BinaryOp op;
  Box<Expr> lhs;
  Box<Expr> rhs;
  friend bool operator==(const BinaryExpr&, const BinaryExpr&);
};
struct InExpr {
  Box<Expr> lhs;  // the element
  Box<Expr> rhs;  // the list
  friend bool operator==(const InExpr&, const InExpr&);
};
struct StringMatchExpr {
  StringMatchOp op;
  Box<Expr> lhs;
  Box<Expr> rhs;
  friend bool operator==(const StringMatchExpr&, const StringMatchExpr&);
};
struct IsNullExpr {
  Box<Expr> operand;
  bool negated = false;  // IS NOT NULL
  friend bool operator==(const IsNullExpr&, const IsNullExpr&);
};
struct FunctionCallExpr {
  std::vector<Identifier> name;  // dotted name parts, at least one
  Span name_span;                // first part's start to last part's end
  std::vector<Expr> args;        // count(*) has one Star argument
  bool distinct = false;
  friend bool operator==(const FunctionCallExpr&, const FunctionCallExpr&);
};
struct CaseExpr {
  std::optional<Box<Expr>> operand;  // simple form CASE x WHEN ...
  std::vector<CaseBranch> branches;  // at least one
  std::optional<Box<Expr>> otherwise;
  friend bool operator==(const CaseExpr&, const CaseExpr&);
};
struct ExistsExpr {
  Box<PatternChain> pattern;  // exists(pattern) or a bare pattern used as a value
  friend bool operator==(const ExistsExpr&, const ExistsExpr&);
};
struct ListExpr {
  std::vector<Expr> elements;
  friend bool operator==(const ListExpr&, const ListExpr&);
};
struct MapExpr {
  MapLiteral map;
  friend bool operator==(const MapExpr&, const MapExpr&);
};
struct ListComprehensionExpr {
  Box<ListComprehension> comp;
  friend bool operator==(const ListComprehensionExpr&, const ListComprehensionExpr&);
};
struct PatternComprehensionExpr {
  Box<PatternComprehension> comp;
  friend bool operator==(const PatternComprehensionExpr&, const PatternComprehensionExpr&);
};
struct StarExpr {
  friend bool operator==(const StarExpr&, const StarExpr&) = default;
};

struct Expr {
  using Node = std::variant<LiteralExpr, VariableExpr, ParameterExpr, PropertyExpr, IndexExpr,
                            SliceExpr, UnaryExpr, BinaryExpr, InExpr, StringMatchExpr, IsNullExpr,
                            FunctionCallExpr, CaseExpr, ExistsExpr, ListExpr, MapExpr,
                            ListComprehensionExpr, PatternComprehensionExpr, StarExpr>;

  Node node;
  Span span;

  Expr(Node n, Span s);
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }

  // The query text of this expression: every operator fully parenthesised, keywords upper-case,
  // so one tree always gives one text. Used as the column name of an unaliased projection item.
  std::string fmt() const;
  // Appends the text form to `out`.
  void fmt_to(std::string& out) const;

  friend bool operator==(const Expr& a, const Expr& b);

  // Constructors for the common nodes. Operator nodes span from the smaller operand start to the
  // larger operand end; `unary` spans from `op_start` to the operand's end.
  static Expr literal(Literal v, Span s);
  static Expr variable(Identifier id);  // span = the identifier's span
  static Expr parameter(std::string name, Span s);
  static Expr property(Expr base, Identifier key);  // span = base start .. key end
  static Expr unary(UnaryOp op, Expr operand, std::size_t op_start);
  static Expr binary(BinaryOp op, Expr lhs, Expr rhs);
  static Expr in(Expr lhs, Expr rhs);
  static Expr string_match(StringMatchOp op, Expr lhs, Expr rhs);
  static Expr star(Span s);
};

// `base.key`; span from the base's start to the key's end. Also the target of SET / REMOVE items.
struct PropertyAccess {
  Expr base;
  Identifier key;
  Span span;
  friend bool operator==(const PropertyAccess&, const PropertyAccess&) = default;
};

struct CaseBranch {
  Expr when;  // the condition, or in the simple form the value compared with the operand
  Expr then;
  Span span;  // start of `when` to end of `then`
  friend bool operator==(const CaseBranch&, const CaseBranch&) = default;
};

struct MapEntry {
  Identifier key;
  Expr value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// [variable IN list WHERE where | projection]
struct ListComprehension {
  Identifier variable;
  Expr list;
  std::optional<Expr> where;
  std::optional<Expr> projection;
  Span span;  // "[" to "]"
  friend bool operator==(const ListComprehension&, const ListComprehension&) = default;
};

// [pattern WHERE where | projection]; `path_variable` is never set by the parser.
struct PatternComprehension;

// Renders a literal as query text (integral floats as "3.0", strings single-quoted with escapes).
void fmt_literal(const Literal& v, std::string& out);
// Renders an identifier: raw when written plainly, in backticks (inner backticks doubled) when
// it was written in backticks.
void fmt_identifier(const Identifier& id, std::string& out);
void fmt_map_literal(const MapLiteral& m, std::string& out);

}  // namespace velkor::query

// PatternChain and PatternComprehension hold expressions and are held by them; they are defined
// in the pattern header, which every user of Exists / PatternComprehension needs anyway.
#include "query/ast/pattern.h"  // IWYU pragma: export
