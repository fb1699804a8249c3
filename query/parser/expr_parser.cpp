// Expressions: precedence climbing over binding powers, atoms with their postfix forms, map
// literals, and the RETURN / WITH and ORDER BY items.
//
// Binding powers (left, right), loosest first, following openCypher:
//   OR 1/2, XOR 3/4, AND 5/6, prefix NOT (operand at 7),
//   comparisons, =~, IN, IS [NOT] NULL, STARTS WITH, ENDS WITH, CONTAINS 7/8,
//   + - 9/10, * / % 11/12, ^ 13/14 (groups to the left), prefix - (operand at 15),
//   then the postfix property access, index and slice.
// So NOT a AND b is (NOT a) AND b, NOT a = b is NOT (a = b), 2^3^2 is (2^3)^2 and -2^2 is
// (-2)^2. Chained comparisons mean their conjunction: a < b < c is a < b AND b < c.
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "query/parser/parse_util.h"
#include "query/parser/parser.h"

namespace velkor::query {

using parse_util::fail;

namespace {

// Turns a run of tokens into an expression tree. parse_expression reads a prefix operator or an
// atom, then loops over the operators that follow and calls itself for their right operands;
// parse_atom picks a form by its first token and passes the result to parse_postfix. The methods
// share the cursor, which moves forward as tokens are taken, and the chain_ counter, which
// parse_expression puts back when it ends. Errors travel up as return values, and the first one
// ends the parse. parse_name_atom, parse_bracket_atom and parse_case read the current token
// unchecked, so the caller must have looked at it first.
constexpr unsigned kPredicatePower = 7;  // left power of comparisons and the other predicates
// Equal to the left power of comparisons, so the operand of NOT takes them in but stops at AND,
// whose left power is 5: NOT a = b AND c becomes (NOT (a = b)) AND c.
constexpr unsigned kNotOperandPower = 7;
// Above the left power of every infix operator, so the operand is a single atom with its postfix
// forms: -a.b negates a.b, while in -2^2 the ^ is left to the outer loop.
constexpr unsigned kMinusOperandPower = 15;

// The left power is compared with the minimum of the running parse; the right power becomes the
// minimum for the right operand. Right being left + 1 groups to the left: in a - b - c the operand
// b is parsed at 10, the second minus has 9 and stops it, and the outer loop builds (a - b) - c.
struct Infix {
  unsigned left;
  unsigned right;
  BinaryOp op;
};

// Gives nothing for IN, IS, STARTS, ENDS and CONTAINS, which build other nodes and are handled
// apart in parse_expression, nor for tokens that end an expression.
std::optional<Infix> binary_infix(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return Infix{1, 2, BinaryOp::Or};
    case TokenKind::Xor: return Infix{3, 4, BinaryOp::Xor};
    case TokenKind::And: return Infix{5, 6, BinaryOp::And};
    case TokenKind::Eq: return Infix{7, 8, BinaryOp::Equal};
    case TokenKind::NotEq: return Infix{7, 8, BinaryOp::NotEqual};
    case TokenKind::Lt: return Infix{7, 8, BinaryOp::Less};
    case TokenKind::Gt: return Infix{7, 8, BinaryOp::Greater};
    case TokenKind::Le: return Infix{7, 8, BinaryOp::LessEqual};
    case TokenKind::Ge: return Infix{7, 8, BinaryOp::GreaterEqual};
    case TokenKind::RegexMatch: return Infix{7, 8, BinaryOp::RegexMatch};
    case TokenKind::Plus: return Infix{9, 10, BinaryOp::Add};
    case TokenKind::Minus: return Infix{9, 10, BinaryOp::Subtract};
    case TokenKind::Star: return Infix{11, 12, BinaryOp::Multiply};
    case TokenKind::Slash: return Infix{11, 12, BinaryOp::Divide};
    case TokenKind::Percent: return Infix{11, 12, BinaryOp::Modulo};
    case TokenKind::Caret: return Infix{13, 14, BinaryOp::Power};
    default: return std::nullopt;
  }
}

// The operators whose chains mean a conjunction (a < b < c). =~ is not one of them.
bool is_comparison(BinaryOp op) {
  // Depends on the order of BinaryOp: the comparisons must stand together from Equal to
  // GreaterEqual. An operator added between them would start to chain.
  return op >= BinaryOp::Equal && op <= BinaryOp::GreaterEqual;
}

// Meant for the literal kinds that parse_atom lists. NULL takes the default branch, and so would
// any other kind passed in.
Literal literal_of(const Token& t) {
  switch (t.kind) {
    case TokenKind::IntegerLiteral: return t.integer();
    case TokenKind::FloatLiteral: return t.floating();
    case TokenKind::StringLiteral: return t.text();
    case TokenKind::True: return true;
    case TokenKind::False: return false;
    default: return NullValue{};
  }
}

// `reduce` and the list predicates, which the dialect lacks: their forms (`acc = 0, x IN list |
// ...`, `x IN list WHERE ...`) are no argument lists, so a call of them that fails to parse is
// reported as the function it is. The name as the error spells it, or none.
std::optional<std::string_view> list_form_function(const std::vector<Identifier>& name) {
  // A dotted or backtick-quoted name does not count as one of these forms and keeps its ordinary
  // error.
  if (name.size() != 1 || name.front().quoted) return std::nullopt;
  // "all" is missing because ALL arrives as a keyword token and is caught in parse_atom. The view
  // returned points at these literals, so it stays valid after the name is moved away.
  for (std::string_view f : {"reduce", "any", "none", "single"}) {
    if (parse_util::ascii_iequals(name.front().name, f)) return f;
  }
  return std::nullopt;
}

ParseError list_form_not_supported(std::string_view name, Span span) {
  return parse_errors::not_supported(fmt::format("`{}(...)`", name), "", span);
}

}  // namespace

ParseResult<Expr> Parser::parse_nested_expression() { return parse_nested_at(current_span()); }

// Two layers: an error if the expression is broken, an empty optional if the introducer is absent,
// in which case nothing is consumed. Once the introducer is taken, an expression must follow.
ParseResult<std::optional<Expr>> Parser::parse_optional_expression(TokenKind introducer) {
  if (!at(introducer)) return std::optional<Expr>{};
  ++cursor;
  auto e = parse_nested_expression();
  if (!e) return fail(e);
  return std::optional<Expr>{std::move(*e)};
}

// Takes only operators whose left power is at least min and leaves weaker ones to the caller. In 1
// + 2 * 3 the right operand of + is parsed at 10, the * has 11 and is taken there, giving 1 + (2 *
// 3); in 1 * 2 + 3 the operand is parsed at 12, the + has 9, and the outer loop takes it.
ParseResult<Expr> Parser::parse_expression(unsigned min) {
  // Chained operators counted by this parse (and its atom) end with it.
  std::size_t saved_chain = chain_;
  // Run as a lambda called on the spot, so that each early return, errors included, still passes
  // the line that restores chain_.
  auto result = [&]() -> ParseResult<Expr> {
    std::optional<Expr> first;
    // A prefix operator is accepted whatever min is, which is what lets 2 ^ -3 parse although the
    // operand of ^ asks for 14. Each one recurses, so its operand goes through nested just as
    // right operands do.
    if (const Token* t = peek(); t && (t->kind == TokenKind::Minus || t->kind == TokenKind::Not)) {
      bool minus = t->kind == TokenKind::Minus;
      std::size_t op_start = t->span.start;
      ++cursor;
      auto operand = nested(current_span(), [&] {
        return parse_expression(minus ? kMinusOperandPower : kNotOperandPower);
      });
      if (!operand) return fail(operand);
      first = Expr::unary(minus ? UnaryOp::Minus : UnaryOp::Not, std::move(*operand), op_start);
    } else {
      auto atom = parse_atom();
      if (!atom) return fail(atom);
      first = std::move(*atom);
    }
    Expr lhs = std::move(*first);
    // Comparisons chained so far in this loop; lhs is then the comparison itself (1) or
    // AND(previous links, last comparison) (more than 1).
    unsigned comparisons = 0;
    while (const Token* op = peek()) {
      TokenKind k = op->kind;
      Span op_span = op->span;
      if (auto inf = binary_infix(k)) {
        // The operator is not consumed: the enclosing parse sees it next and decides with its own
        // minimum.
        if (inf->left < min) break;
        ++cursor;
        // This loop makes the tree one level deeper for each operator without recursing, so a long
        // a + b + c + ... has to be counted apart from the nesting.
        if (auto e = step_chain(op_span)) return std::unexpected(std::move(*e));
        unsigned right = inf->right;
        auto rhs = nested(current_span(), [&] { return parse_expression(right); });
        if (!rhs) return fail(rhs);
        // For a < b < c, lhs is a < b with one comparison counted; b is copied out, b < c is
        // built, and lhs becomes (a < b) AND (b < c). With a further < d the last comparison is
        // the right side of that AND, so c is the operand repeated. A parenthesised (a < b) < c
        // arrives as an atom with a count of 0 and remains a plain comparison.
        if (is_comparison(inf->op) && comparisons > 0) {
          const Expr& last = comparisons == 1 ? lhs : *lhs.get_if<BinaryExpr>()->rhs;
          // A copy, since the middle operand appears in both comparisons. It must be taken before
          // lhs is moved below, because last refers into lhs.
          Expr middle = *last.get_if<BinaryExpr>()->rhs;
          Expr link = Expr::binary(inf->op, std::move(middle), std::move(*rhs));
          lhs = Expr::binary(BinaryOp::And, std::move(lhs), std::move(link));
        } else {
          lhs = Expr::binary(inf->op, std::move(lhs), std::move(*rhs));
        }
        // Another operator breaks the chain: in a < b =~ c < d the count is 0 after =~, so the
        // last < compares the whole result so far with d.
        comparisons = is_comparison(inf->op) ? comparisons + 1 : 0;
        continue;
      }
      if (k != TokenKind::In && k != TokenKind::Is && k != TokenKind::Starts &&
          k != TokenKind::Ends && k != TokenKind::Contains) {
        break;
      }
      // The same test as for the infix table. In a + b IN list the operand b is parsed at 10, so
      // IN is left alone there and applies to the whole sum.
      if (min > kPredicatePower) break;
      ++cursor;
      if (auto e = step_chain(op_span)) return std::unexpected(std::move(*e));
      comparisons = 0;
      if (k == TokenKind::Is) {
        bool negated = false;
        if (at(TokenKind::Not)) {
          ++cursor;
          negated = true;
        }
        auto null = expect(TokenKind::Null);
        if (!null) return fail(null);
        // Read from lhs before the next line moves it.
        Span span{lhs.span.start, null->span.end};
        lhs = Expr(IsNullExpr{std::move(lhs), negated}, span);
        continue;
      }
      // STARTS and ENDS need WITH as their second word; CONTAINS stands alone.
      if (k == TokenKind::Starts || k == TokenKind::Ends) {
        auto with = expect(TokenKind::With);
        if (!with) return fail(with);
      }
      // One above the predicates' own power, so x IN a = b groups as (x IN a) = b.
      auto rhs = nested(current_span(), [&] { return parse_expression(kPredicatePower + 1); });
      if (!rhs) return fail(rhs);
      if (k == TokenKind::In) {
        lhs = Expr::in(std::move(lhs), std::move(*rhs));
      } else {
        StringMatchOp op = k == TokenKind::Starts ? StringMatchOp::StartsWith
                           : k == TokenKind::Ends ? StringMatchOp::EndsWith
                                                  : StringMatchOp::Contains;
        lhs = Expr::string_match(op, std::move(lhs), std::move(*rhs));
      }
    }
    return lhs;
  }();
  chain_ = saved_chain;
  return result;
}

ParseResult<Expr> Parser::parse_atom() {
  const Token* t = peek();
  if (t == nullptr) return std::unexpected(parse_errors::expected_expression_eof(end_span()));
  // Only a placeholder: each case below either replaces it or returns.
  ParseResult<Expr> atom = std::unexpected(ParseError{});
  switch (t->kind) {
    case TokenKind::IntegerLiteral:
    case TokenKind::FloatLiteral:
    case TokenKind::StringLiteral:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
      ++cursor;
      atom = Expr::literal(literal_of(*t), t->span);
      break;
    case TokenKind::Parameter:
      ++cursor;
      atom = Expr::parameter(t->text(), t->span);
      break;
    // A star is an atom only where an operand is expected. After an operand, the loop of
    // parse_expression has already read it as multiplication.
    case TokenKind::Star:
      ++cursor;
      atom = Expr::star(t->span);
      break;
    case TokenKind::Ident:
    case TokenKind::QuotedIdent: atom = parse_name_atom(); break;
    case TokenKind::LParen: atom = parse_paren_atom(); break;
    case TokenKind::LBracket: atom = parse_bracket_atom(); break;
    case TokenKind::LBrace: {
      auto map = parse_map_literal();
      if (!map) return fail(map);
      // Copied out first, as the map is moved on the next line.
      Span span = map->span;
      atom = Expr(MapExpr{std::move(*map)}, span);
      break;
    }
    case TokenKind::Case: atom = parse_case(); break;
    case TokenKind::All:  // the list predicate all(x IN list WHERE ...); ALL is a keyword
      if (peek_kind_at(1) == TokenKind::LParen) return std::unexpected(list_form_not_supported("all", t->span));
      return std::unexpected(parse_errors::expected_expression(t->kind, t->span));
    default: return std::unexpected(parse_errors::expected_expression(t->kind, t->span));
  }
  if (!atom) return atom;
  // Postfix forms are attached here, before any operator is looked at, so they bind tighter than
  // all of them and also work on literals: [1, 2][0].
  return parse_postfix(std::move(*atom));
}

// Each round wraps the tree built so far, so a[0].b is the property b of a[0]. Steps count towards
// the same chain limit as operators, because they deepen the tree without recursion.
ParseResult<Expr> Parser::parse_postfix(Expr base) {
  while (true) {
    if (at(TokenKind::Dot)) {
      Span dot = tokens[cursor++].span;
      if (auto e = step_chain(dot)) return std::unexpected(std::move(*e));
      auto key = parse_identifier();
      if (!key) return fail(key);
      base = Expr::property(std::move(base), std::move(*key));
    } else if (at(TokenKind::LBracket)) {
      Span open = tokens[cursor++].span;
      if (auto e = step_chain(open)) return std::unexpected(std::move(*e));
      std::optional<Expr> start;
      // The position of .. decides the form: list[..3] has no start, list[1..] no end, list[..]
      // neither. Without .. the brackets hold a single index.
      if (!at(TokenKind::DotDot)) {
        auto s = parse_nested_expression();
        if (!s) return fail(s);
        start = std::move(*s);
      }
      if (at(TokenKind::DotDot)) {
        ++cursor;
        std::optional<Expr> end;
        if (!at(TokenKind::RBracket)) {
          auto e = parse_nested_expression();
          if (!e) return fail(e);
          end = std::move(*e);
        }
        auto close = expect(TokenKind::RBracket);
        if (!close) return fail(close);
        Span span{base.span.start, close->span.end};
        SliceExpr slice{std::move(base), std::nullopt, std::nullopt};
        if (start) slice.start = Box<Expr>(std::move(*start));
        if (end) slice.end = Box<Expr>(std::move(*end));
        base = Expr(std::move(slice), span);
      } else {
        auto close = expect(TokenKind::RBracket);
        if (!close) return fail(close);
        Span span{base.span.start, close->span.end};
        // start is set here: it is skipped only when .. comes first, and that leads to the slice
        // branch.
        base = Expr(IndexExpr{std::move(base), std::move(*start)}, span);
      }
    } else {
      return base;
    }
  }
}

ParseResult<Expr> Parser::parse_name_atom() {
  const Token& first = tokens[cursor];
  std::size_t start = first.span.start;
  if (parse_util::ascii_iequals(first.text(), "exists") && peek_kind_at(1) == TokenKind::LParen) {
    // exists(n.prop), the property test the dialect lacks: a pattern starts with "(".
    if (auto k = peek_kind_at(2); k && is_identifier(*k) && peek_kind_at(3) == TokenKind::Dot) {
      return std::unexpected(parse_errors::not_supported("`exists(...)` on a property",
                                                         "write `n.prop IS NOT NULL`", first.span));
    }
    // Steps over the name and the opening parenthesis. The pattern brings its own, as in
    // exists((a)-->(b)).
    cursor += 2;
    auto chain = parse_pattern_elements();
    if (!chain) return fail(chain);
    auto close = expect(TokenKind::RParen);
    if (!close) return fail(close);
    return Expr(ExistsExpr{std::move(*chain)}, Span{start, close->span.end});
  }
  // Whether a.b.c is a function name or a property access shows only at the token after it, so the
  // parts are collected first and given a meaning below.
  std::vector<Identifier> parts;
  auto name = parse_identifier();
  if (!name) return fail(name);
  parts.push_back(std::move(*name));
  while (at(TokenKind::Dot)) {
    Span dot = tokens[cursor++].span;
    if (auto e = step_chain(dot)) return std::unexpected(std::move(*e));
    auto part = parse_identifier();
    if (!part) return fail(part);
    parts.push_back(std::move(*part));
  }
  if (at(TokenKind::LParen)) {
    ++cursor;
    FunctionCallExpr call;
    call.name_span = Span{start, parts.back().span.end};
    // A failed call of `reduce` or a list predicate fails as that function.
    auto failed = [list_form = list_form_function(parts), name = call.name_span](ParseError e) {
      return std::unexpected(list_form ? list_form_not_supported(*list_form, name) : std::move(e));
    };
    // Must come after failed is built, which has already drawn what it needs from parts; they are
    // empty from here on.
    call.name = std::move(parts);
    if (at(TokenKind::Distinct)) {
      ++cursor;
      call.distinct = true;
    }
    if (at(TokenKind::Star) && peek_kind_at(1) == TokenKind::RParen) {
      call.args.push_back(Expr::star(tokens[cursor++].span));
    } else if (!at(TokenKind::RParen)) {
      auto args = comma_separated([&] { return parse_nested_expression(); });
      if (!args) return failed(std::move(args.error()));
      call.args = std::move(*args);
    }
    auto close = expect(TokenKind::RParen);
    // This is where reduce(acc = 0, x IN list | acc + x) ends up: both arguments parse as ordinary
    // expressions, then | stands where the parenthesis should close, and the error names reduce
    // instead. For other functions the missing parenthesis is reported with the hint.
    if (!close) return failed(parse_errors::while_parsing(close.error(), "function call arguments"));
    return Expr(std::move(call), Span{start, close->span.end});
  }
  Expr e = Expr::variable(std::move(parts.front()));
  // Builds from the left: a.b.c becomes property c of property b of variable a.
  for (std::size_t i = 1; i < parts.size(); ++i) e = Expr::property(std::move(e), std::move(parts[i]));
  return e;
}

// Tells a pattern from a grouped expression by looking up to three tokens ahead, with nothing
// consumed until the choice is made.
ParseResult<Expr> Parser::parse_paren_atom() {
  auto t1 = peek_kind_at(1), t2 = peek_kind_at(2), t3 = peek_kind_at(3);
  auto id = [](std::optional<TokenKind> k) { return k && is_identifier(*k); };
  auto dash = [](std::optional<TokenKind> k) {
    return k == TokenKind::Minus || k == TokenKind::LeftArrow;
  };
  // The forms in order: (:L), then (n:L) or (n {...}), then (n) before a dash or left arrow, then
  // () before one. Something like (n.age) - 1 matches none, since a dot follows the name, and is
  // parsed as arithmetic.
  bool pattern = t1 == TokenKind::Colon ||
                 (id(t1) && (t2 == TokenKind::Colon || t2 == TokenKind::LBrace)) ||
                 (id(t1) && t2 == TokenKind::RParen && dash(t3)) ||
                 (t1 == TokenKind::RParen && dash(t2));
  // The cursor is still on the opening parenthesis, which belongs to the pattern. A bare pattern
  // yields the same node as exists(...).
  if (pattern) {
    auto chain = parse_pattern_elements();
    if (!chain) return fail(chain);
    Span span = chain->span;
    return Expr(ExistsExpr{std::move(*chain)}, span);
  }
  ++cursor;
  auto inner = parse_nested_expression();
  if (!inner) return inner;
  auto close = expect(TokenKind::RParen);
  if (!close) return fail(close);
  // No node is made for the parentheses: the shape of the tree keeps the grouping, and the span is
  // that of the inner expression.
  return inner;
}

// Chooses by the tokens after the bracket: a parenthesis means a pattern comprehension, a name
// followed by IN a list comprehension, and anything else a list literal.
ParseResult<Expr> Parser::parse_bracket_atom() {
  std::size_t start = tokens[cursor++].span.start;
  if (at(TokenKind::LParen)) {
    auto chain = parse_pattern_elements();
    if (!chain) return fail(chain);
    auto where = parse_optional_expression(TokenKind::Where);
    if (!where) return fail(where);
    // The projection is required here, whereas a list comprehension may leave it out.
    auto pipe = expect(TokenKind::Pipe);
    if (!pipe) return fail(pipe);
    auto projection = parse_nested_expression();
    if (!projection) return fail(projection);
    auto close = expect(TokenKind::RBracket);
    if (!close) return fail(close);
    Span span{start, close->span.end};
    // Filled by position: the projection precedes the condition here although the text has them
    // the other way round. ListComprehension below takes the condition first.
    return Expr(PatternComprehensionExpr{PatternComprehension{
                    std::move(*chain), std::nullopt, std::move(*projection), std::move(*where), span}},
                span);
  }
  // So [x IN xs] is a comprehension with neither condition nor projection, not a list holding one
  // membership test.
  if (peek_kind() && is_identifier(*peek_kind()) && peek_kind_at(1) == TokenKind::In) {
    auto var = parse_identifier();
    if (!var) return fail(var);
    ++cursor;  // IN
    // Ends by itself at WHERE, | or the closing bracket, since none of these is an operator.
    auto list = parse_nested_expression();
    if (!list) return fail(list);
    auto where = parse_optional_expression(TokenKind::Where);
    if (!where) return fail(where);
    auto projection = parse_optional_expression(TokenKind::Pipe);
    if (!projection) return fail(projection);
    auto close = expect(TokenKind::RBracket);
    if (!close) return fail(close);
    Span span{start, close->span.end};
    return Expr(ListComprehensionExpr{ListComprehension{std::move(*var), std::move(*list),
                                                        std::move(*where),
                                                        std::move(*projection), span}},
                span);
  }
  ListExpr list;
  if (!at(TokenKind::RBracket)) {
    auto es = comma_separated([&] { return parse_nested_expression(); });
    if (!es) return fail(es);
    list.elements = std::move(*es);
  }
  auto close = expect(TokenKind::RBracket);
  if (!close) return std::unexpected(parse_errors::while_parsing(close.error(), "list literal"));
  return Expr(std::move(list), Span{start, close->span.end});
}

// Checks its opening brace itself, unlike parse_bracket_atom, and returns the bare literal with
// its span; parse_atom makes the expression out of it.
ParseResult<MapLiteral> Parser::parse_map_literal() {
  auto open = expect(TokenKind::LBrace);
  if (!open) return fail(open);
  MapLiteral map;
  if (!at(TokenKind::RBrace)) {
    auto entries = comma_separated([&]() -> ParseResult<MapEntry> {
      auto key = parse_identifier();
      if (!key) return fail(key);
      auto colon = expect(TokenKind::Colon);
      if (!colon) return fail(colon);
      auto value = parse_nested_expression();
      if (!value) return fail(value);
      return MapEntry{std::move(*key), std::move(*value)};
    });
    if (!entries) return fail(entries);
    map.entries = std::move(*entries);
  }
  auto close = expect(TokenKind::RBrace);
  if (!close) return std::unexpected(parse_errors::while_parsing(close.error(), "map literal"));
  map.span = Span{open->span.start, close->span.end};
  return map;
}

ParseResult<Expr> Parser::parse_case() {
  Span case_span = tokens[cursor++].span;
  CaseExpr c;
  // Anything but WHEN after CASE is the operand that the branches are matched with: CASE x WHEN 1
  // THEN 'a' END has one, CASE WHEN x = 1 THEN 'a' END has none.
  if (!at(TokenKind::When)) {
    auto operand = parse_nested_expression();
    if (!operand) return fail(operand);
    c.operand = Box<Expr>(std::move(*operand));
  }
  while (at(TokenKind::When)) {
    ++cursor;
    auto when = parse_nested_expression();
    if (!when) return fail(when);
    auto then_kw = expect(TokenKind::Then);
    if (!then_kw) return fail(then_kw);
    auto then = parse_nested_expression();
    if (!then) return fail(then);
    // Runs from the condition to the result, without the WHEN keyword, and is taken before both
    // are moved.
    Span span{when->span.start, then->span.end};
    c.branches.push_back(CaseBranch{std::move(*when), std::move(*then), span});
  }
  // Tested before ELSE and END, so CASE x END is reported as lacking a branch, at the CASE
  // keyword. Without ELSE, otherwise stays empty.
  if (c.branches.empty()) return std::unexpected(parse_errors::case_without_when(case_span));
  if (at(TokenKind::Else)) {
    ++cursor;
    auto otherwise = parse_nested_expression();
    if (!otherwise) return fail(otherwise);
    c.otherwise = Box<Expr>(std::move(*otherwise));
  }
  auto end = expect(TokenKind::End);
  if (!end) return std::unexpected(parse_errors::while_parsing(end.error(), "CASE expression"));
  return Expr(std::move(c), Span{case_span.start, end->span.end});
}

ParseResult<OrderByItem> Parser::parse_sort_item() {
  auto e = parse_nested_expression();
  if (!e) return fail(e);
  OrderByItem item{std::move(*e), false, {}};
  item.span = item.expr.span;
  if (at(TokenKind::Asc) || at(TokenKind::Desc)) {
    // Read before the next line steps past the keyword. A written ASC gives the same order as none
    // and only lengthens the span.
    item.descending = at(TokenKind::Desc);
    item.span.end = tokens[cursor++].span.end;
  }
  return item;
}

ParseResult<ProjectionItem> Parser::parse_projection_item() {
  auto e = parse_nested_expression();
  if (!e) return fail(e);
  ProjectionItem item{std::move(*e), std::nullopt, {}};
  item.span = item.expr.span;
  if (at(TokenKind::As)) {
    ++cursor;
    auto alias = parse_identifier();
    if (!alias) return fail(alias);
    // The span grows to cover the alias, and is read before the alias is moved. Without AS the
    // alias stays empty and the span is the expression's own.
    item.span.end = alias->span.end;
    item.alias = std::move(*alias);
  }
  return item;
}

}  // namespace velkor::query
