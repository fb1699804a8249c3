// Path patterns: pattern parts, node and relationship patterns, hop bounds and property
// constraints.
#include <limits>

#include "query/parser/parse_util.h"
#include "query/parser/parser.h"

namespace velkor::query {

using parse_util::fail;

namespace {

// A name may stand here: identifiers, and reserved words (which `parse_identifier` then refuses
// with a clear message).
bool starts_name(std::optional<TokenKind> k) {
  return k && (is_identifier(*k) || is_reserved_word(*k));
}

}  // namespace

// Reads `[name =] chain` or `[name =] shortestPath(chain)`. The chain itself is read by
// `parse_pattern_elements` in both cases; only the parentheses around it differ.
ParseResult<PatternPart> Parser::parse_pattern_part() {
  PatternPart part;
  std::size_t start = current_span().start;
  // Two tokens decide: a name counts as the path variable only when "=" follows. In `p =
  // (a)-->(b)` it is taken here, while in `shortestPath((a)-->(b))` the name is left for the check
  // below.
  if (peek_kind() && is_identifier(*peek_kind()) && peek_kind_at(1) == TokenKind::Eq) {
    auto var = parse_identifier();
    if (!var) return fail(var);
    part.variable = std::move(*var);
    ++cursor;  // "="
  }
  // Only the plain identifier kind is compared, so a name in backticks never selects a
  // shortest-path mode. The comparison ignores ASCII case.
  if (const Token* t = peek(); t && t->kind == TokenKind::Ident) {
    std::optional<ShortestPathMode> mode;
    if (parse_util::ascii_iequals(t->text(), "allshortestpaths")) mode = ShortestPathMode::AllShortest;
    if (parse_util::ascii_iequals(t->text(), "shortestpath")) mode = ShortestPathMode::Shortest;
    if (mode) {
      ++cursor;
      auto open = expect(TokenKind::LParen);
      if (!open) return fail(open);
      part.shortest = mode;
    }
  }
  auto chain = parse_pattern_elements();
  if (!chain) return fail(chain);
  part.chain = std::move(*chain);
  // Balances the "(" consumed after the mode name; without a mode no outer parenthesis was opened.
  if (part.shortest) {
    auto close = expect(TokenKind::RParen);
    if (!close) return fail(close);
  }
  part.span = Span{start, part.chain.span.end};
  return part;
}

ParseResult<PatternChain> Parser::parse_pattern_elements() {
  auto first = parse_node_pattern();
  if (!first) return fail(first);
  PatternChain chain{std::move(*first), {}, {}};
  // Either token can only begin a relationship here, and a node must follow each one, so every
  // step holds a complete pair. A lone node leaves `steps` empty.
  while (at(TokenKind::Minus) || at(TokenKind::LeftArrow)) {
    auto rel = parse_rel_pattern();
    if (!rel) return fail(rel);
    auto node = parse_node_pattern();
    if (!node) return fail(node);
    chain.steps.push_back(PatternStep{std::move(*rel), std::move(*node)});
  }
  std::size_t end = chain.steps.empty() ? chain.start.span.end : chain.steps.back().node.span.end;
  chain.span = Span{chain.start.span.start, end};
  return chain;
}

// The opening token only records whether there was a left arrow; the direction is settled by the
// closing one. `-->` is "-" then "->" and gives Right, `<--` is "<-" then "-" and gives Left, and
// `--` gives Undirected. Inside the brackets, variable, types, hop bounds and properties are each
// optional but must come in that order.
ParseResult<RelPattern> Parser::parse_rel_pattern() {
  RelPattern rel;
  std::size_t start = current_span().start;
  bool left = false;
  if (at(TokenKind::LeftArrow)) {
    ++cursor;
    left = true;
  } else {
    auto dash = expect(TokenKind::Minus);
    if (!dash) return fail(dash);
  }
  if (at(TokenKind::LBracket)) {
    ++cursor;
    if (starts_name(peek_kind())) {
      auto var = parse_identifier();
      if (!var) return fail(var);
      rel.variable = std::move(*var);
    }
    if (at(TokenKind::Colon)) {
      ++cursor;
      auto type = parse_identifier();
      if (!type) return fail(type);
      rel.types.push_back(std::move(*type));
      while (at(TokenKind::Pipe)) {
        ++cursor;
        // The colon after "|" is optional, so `:A|B` and `:A|:B` give the same two types.
        if (at(TokenKind::Colon)) ++cursor;
        auto next = parse_identifier();
        if (!next) return fail(next);
        rel.types.push_back(std::move(*next));
      }
    }
    if (at(TokenKind::Star)) {
      Span star = tokens[cursor++].span;
      auto bounds = parse_var_length(star);
      if (!bounds) return fail(bounds);
      rel.var_length = *bounds;
    }
    auto props = parse_pattern_properties();
    if (!props) return fail(props);
    rel.properties = std::move(*props);
    auto close = expect(TokenKind::RBracket);
    if (!close) return std::unexpected(parse_errors::while_parsing(close.error(), "relationship pattern"));
  }
  if (at(TokenKind::Arrow)) {
    Span arrow = tokens[cursor++].span;
    // The arrow is consumed before this check so that the error span runs from the opening "<-" to
    // the end of "->".
    if (left) return std::unexpected(parse_errors::both_arrows(Span{start, arrow.end}));
    rel.direction = Direction::Right;
    rel.span = Span{start, arrow.end};
  } else {
    auto dash = expect(TokenKind::Minus);
    if (!dash) return fail(dash);
    rel.direction = left ? Direction::Left : Direction::Undirected;
    rel.span = Span{start, dash->span.end};
  }
  return rel;
}

// Reads the bounds after "*": `*3` gives 3 to 3, `*2..5` gives 2 to 5 and `*..4` gives 1 to 4. A
// bare `*` and a missing upper bound as in `*2..` are refused. `star` is used only as an error
// position.
ParseResult<VarLength> Parser::parse_var_length(Span star) {
  std::int64_t min, max;
  if (auto n = take_integer_literal()) {
    min = n->first;
    max = min;
    if (at(TokenKind::DotDot)) {
      ++cursor;
      auto m = take_integer_literal();
      if (!m) return std::unexpected(parse_errors::missing_upper_bound(current_span()));
      max = m->first;
    }
  } else if (at(TokenKind::DotDot)) {
    ++cursor;
    auto m = take_integer_literal();
    if (!m) return std::unexpected(parse_errors::missing_upper_bound(current_span()));
    // An omitted lower bound means one hop, so `*..0` becomes 1 to 0 and is refused by the range
    // check below.
    min = 1;
    max = m->first;
  } else {
    return std::unexpected(parse_errors::unbounded_variable_length(star));
  }
  // Literals are never negative; bounds are stored in 32 bits, so a larger one is out of range
  // rather than silently truncated.
  constexpr std::int64_t kMaxHops = std::numeric_limits<std::uint32_t>::max();
  // The check must precede the narrowing casts. 4294967295 is the largest bound accepted, and `*0`
  // is valid.
  if (max < min || max > kMaxHops || min > kMaxHops) {
    return std::unexpected(parse_errors::invalid_hop_range(min, max, star));
  }
  return VarLength{static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(max)};
}

std::optional<std::pair<std::int64_t, Span>> Parser::take_integer_literal() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::IntegerLiteral) return std::nullopt;
  ++cursor;
  return std::pair{t->integer(), t->span};
}

ParseResult<NodePattern> Parser::parse_node_pattern() {
  auto open = expect(TokenKind::LParen);
  if (!open) return fail(open);
  NodePattern node;
  if (starts_name(peek_kind())) {
    auto var = parse_identifier();
    if (!var) return fail(var);
    node.variable = std::move(*var);
  }
  auto labels = parse_label_list();
  if (!labels) return fail(labels);
  node.labels = std::move(*labels);
  auto props = parse_pattern_properties();
  if (!props) return fail(props);
  node.properties = std::move(*props);
  auto close = expect(TokenKind::RParen);
  // Adds the context "node pattern" to the error, since the text may have been meant as a
  // parenthesised expression, as in `[(1 + 2), 3]`.
  if (!close) return std::unexpected(parse_errors::while_parsing(close.error(), "node pattern"));
  node.span = Span{open->span.start, close->span.end};
  return node;
}

ParseResult<std::optional<PatternProperties>> Parser::parse_pattern_properties() {
  // A parameter stands for the whole property map; its entries are not known at parse time.
  if (const Token* t = peek(); t && t->kind == TokenKind::Parameter) {
    ++cursor;
    return PatternProperties{PatternParameter{t->text(), t->span}};
  }
  if (at(TokenKind::LBrace)) {
    auto map = parse_map_literal();
    if (!map) return fail(map);
    return PatternProperties{std::move(*map)};
  }
  // A successful result holding an empty optional: no constraint was written, which is not an
  // error. Nothing is consumed.
  return std::optional<PatternProperties>{};
}

}  // namespace velkor::query
