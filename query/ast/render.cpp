// Text form of expressions and patterns. Not a pretty printer: every operator node is fully
// parenthesised and keywords are upper-case, so one tree always gives one text. Unaliased
// projection items take this text as their column name.
#include <charconv>
#include <cmath>

#include "query/ast/expr.h"

namespace velkor::query {

namespace {

void fmt_float(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test has to pass before the cast below, because converting a double outside the
  // int64 range is undefined. The strict comparison also sends 2^63 itself to the general path.
  if (v == std::trunc(v) && std::fabs(v) < kTwo63) {
    out += fmt::format("{}.0", static_cast<std::int64_t>(v));  // -0.0 gives 0.0
    return;
  }
  // Shortest text that reads back as the same double, in positional notation. Integral values
  // beyond 2^63 are written in full with ".0", like the smaller ones.
  char buf[400];
  // 400 bytes hold any finite double in fixed notation: the largest has 309 integer digits, and
  // the tiniest need a sign, "0." and about 324 decimals.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  // Fixed notation writes 1e20 as digits alone, so the point is added here.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

// Only the quote, the backslash and three control characters are escaped; all other bytes are
// copied as they are, which keeps multi-byte UTF-8 sequences whole. The text it's becomes 'it\'s'.
void fmt_string(std::string_view s, std::string& out) {
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '\'';
}

void fmt_properties(const PatternProperties& p, std::string& out) {
  if (const auto* m = std::get_if<MapLiteral>(&p)) {
    fmt_map_literal(*m, out);
  } else {
    out += '$';
    out += std::get<PatternParameter>(p).name;
  }
}

// The space before the properties is written even when nothing precedes it, so a node with only a
// map gives ( {age: 3}) and a full one (n:Person {age: 3}).
void fmt_node(const NodePattern& n, std::string& out) {
  out += '(';
  if (n.variable) fmt_identifier(*n.variable, out);
  for (const auto& label : n.labels) {
    out += ':';
    fmt_identifier(label, out);
  }
  if (n.properties) {
    out += ' ';
    fmt_properties(*n.properties, out);
  }
  out += ')';
}

// The two ends are chosen separately: Left changes only the opening and Right only the closing, so
// Undirected gets a plain dash at both. With nothing to put in the brackets they are left out,
// giving -->, <-- or --.
void fmt_rel(const RelPattern& r, std::string& out) {
  out += r.direction == Direction::Left ? "<-" : "-";
  if (r.variable || !r.types.empty() || r.var_length || r.properties) {
    out += '[';
    if (r.variable) fmt_identifier(*r.variable, out);
    for (std::size_t i = 0; i < r.types.size(); ++i) {
      out += i == 0 ? ":" : "|";
      fmt_identifier(r.types[i], out);
    }
    if (r.var_length) {
      // Equal bounds collapse to one number: 2 and 2 give *2, while 1 and 3 give *1..3.
      if (r.var_length->min == r.var_length->max) {
        out += fmt::format("*{}", r.var_length->min);
      } else {
        out += fmt::format("*{}..{}", r.var_length->min, r.var_length->max);
      }
    }
    if (r.properties) {
      out += ' ';
      fmt_properties(*r.properties, out);
    }
    out += ']';
  }
  out += r.direction == Direction::Right ? "->" : "-";
}

// An empty range writes nothing, so callers supply the surrounding brackets themselves.
template <class Range>
void fmt_list(const Range& items, std::string& out) {
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    e.fmt_to(out);
  }
}

// Visitor with one overload per expression alternative. Nested expressions go back through
// Expr::fmt_to, which makes another Renderer over the same string, so the whole tree is appended
// to one buffer in source order without temporary strings.
struct Renderer {
  std::string& out;

  void operator()(const LiteralExpr& e) const { fmt_literal(e.value, out); }
  void operator()(const VariableExpr& e) const { fmt_identifier(e.name, out); }
  void operator()(const ParameterExpr& e) const {
    out += '$';
    out += e.name;
  }
  void operator()(const PropertyExpr& e) const {
    e.access->base.fmt_to(out);
    out += '.';
    fmt_identifier(e.access->key, out);
  }
  void operator()(const IndexExpr& e) const {
    e.base->fmt_to(out);
    out += '[';
    e.index->fmt_to(out);
    out += ']';
  }
  void operator()(const SliceExpr& e) const {
    e.base->fmt_to(out);
    out += '[';
    // Either bound may be missing while the dots stay, giving x[1..], x[..3] or x[..].
    if (e.start) (*e.start)->fmt_to(out);
    out += "..";
    if (e.end) (*e.end)->fmt_to(out);
    out += ']';
  }
  // The operand always gets parentheses, so a double minus gives -(-(x)) and two dashes never
  // meet.
  void operator()(const UnaryExpr& e) const {
    out += e.op == UnaryOp::Minus ? "-(" : "NOT (";
    e.operand->fmt_to(out);
    out += ')';
  }
  // The parentheses enclose the whole operation, so the text needs no precedence rules: a + b * c
  // gives (a + (b * c)).
  void infix(const Expr& lhs, std::string_view op, const Expr& rhs) const {
    out += '(';
    lhs.fmt_to(out);
    out += ' ';
    out += op;
    out += ' ';
    rhs.fmt_to(out);
    out += ')';
  }
  void operator()(const BinaryExpr& e) const { infix(*e.lhs, binary_op_text(e.op), *e.rhs); }
  void operator()(const InExpr& e) const { infix(*e.lhs, "IN", *e.rhs); }
  void operator()(const StringMatchExpr& e) const {
    infix(*e.lhs, string_match_op_text(e.op), *e.rhs);
  }
  void operator()(const IsNullExpr& e) const {
    out += '(';
    e.operand->fmt_to(out);
    out += e.negated ? " IS NOT NULL)" : " IS NULL)";
  }
  void operator()(const FunctionCallExpr& e) const {
    for (std::size_t i = 0; i < e.name.size(); ++i) {
      if (i > 0) out += '.';
      out += e.name[i].name;  // function-name parts are always written raw
    }
    out += '(';
    if (e.distinct) out += "DISTINCT ";
    fmt_list(e.args, out);
    out += ')';
  }
  void operator()(const CaseExpr& e) const {
    out += "CASE";
    if (e.operand) {
      out += ' ';
      (*e.operand)->fmt_to(out);
    }
    for (const auto& b : e.branches) {
      out += " WHEN ";
      b.when.fmt_to(out);
      out += " THEN ";
      b.then.fmt_to(out);
    }
    if (e.otherwise) {
      out += " ELSE ";
      (*e.otherwise)->fmt_to(out);
    }
    out += " END";
  }
  void operator()(const ExistsExpr& e) const {
    out += "exists(";
    e.pattern->fmt_to(out);
    out += ')';
  }
  void operator()(const ListExpr& e) const {
    out += '[';
    fmt_list(e.elements, out);
    out += ']';
  }
  void operator()(const MapExpr& e) const { fmt_map_literal(e.map, out); }
  void operator()(const ListComprehensionExpr& e) const {
    const ListComprehension& c = *e.comp;
    out += '[';
    fmt_identifier(c.variable, out);
    out += " IN ";
    c.list.fmt_to(out);
    if (c.where) {
      out += " WHERE ";
      c.where->fmt_to(out);
    }
    if (c.projection) {
      out += " | ";
      c.projection->fmt_to(out);
    }
    out += ']';
  }
  // The projection is mandatory here, unlike in a list comprehension, so the bar is always
  // written. The path variable is not part of the text.
  void operator()(const PatternComprehensionExpr& e) const {
    const PatternComprehension& c = *e.comp;
    out += '[';
    c.pattern.fmt_to(out);
    if (c.where) {
      out += " WHERE ";
      c.where->fmt_to(out);
    }
    out += " | ";
    c.projection.fmt_to(out);
    out += ']';
  }
  void operator()(const StarExpr&) const { out += '*'; }
};

}  // namespace

// The variant's index is cast straight to LiteralKind, so the enumerators must keep the order of
// the variant's alternatives. If the two drift apart, std::get throws std::bad_variant_access.
void fmt_literal(const Literal& v, std::string& out) {
  switch (static_cast<LiteralKind>(v.index())) {
    case LiteralKind::Integer: out += fmt::format("{}", std::get<std::int64_t>(v)); break;
    case LiteralKind::Float: fmt_float(std::get<double>(v), out); break;
    case LiteralKind::String: fmt_string(std::get<std::string>(v), out); break;
    case LiteralKind::Bool: out += std::get<bool>(v) ? "TRUE" : "FALSE"; break;
    case LiteralKind::Null: out += "NULL"; break;
  }
}

// A backtick inside a quoted name is doubled so that it does not end the name: a`b is written
// `a``b`. Unquoted names are copied unchanged.
void fmt_identifier(const Identifier& id, std::string& out) {
  if (!id.quoted) {
    out += id.name;
    return;
  }
  out += '`';
  for (char c : id.name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

// Entries keep their stored order, so two maps with the same keys in a different order give
// different texts.
void fmt_map_literal(const MapLiteral& m, std::string& out) {
  out += '{';
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    if (i > 0) out += ", ";
    fmt_identifier(m.entries[i].key, out);
    out += ": ";
    m.entries[i].value.fmt_to(out);
  }
  out += '}';
}

// Each nesting level of the tree adds stack frames here, so this relies on the tree depth being
// bounded.
void Expr::fmt_to(std::string& out) const { std::visit(Renderer{out}, node); }

std::string Expr::fmt() const {
  std::string out;
  fmt_to(out);
  return out;
}

void PatternChain::fmt_to(std::string& out) const {
  fmt_node(start, out);
  for (const auto& step : steps) {
    fmt_rel(step.rel, out);
    fmt_node(step.node, out);
  }
}

std::string PatternChain::fmt() const {
  std::string out;
  fmt_to(out);
  return out;
}

}  // namespace velkor::query
