// Statement entry and clauses: EXPLAIN prefix, UNION branches, the clause parsers and their
// items.
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "query/parser/lexer.h"
#include "query/parser/parse_util.h"
#include "query/parser/parser.h"

namespace velkor::query {

using parse_util::fail;

namespace {

// A plain (not backtick) identifier spelling `lower` in any ASCII case.
bool ident_equals(const Token& t, std::string_view lower) {
  return t.kind == TokenKind::Ident && parse_util::ascii_iequals(t.text(), lower);
}

// Shared by the DROP entry and both schema_statement errors, so the three give the same advice.
constexpr std::string_view kSchemaAdvice = "indexes follow the schema, not statements";

// Clauses of openCypher the dialect lacks, by the word that starts them.
struct RefusedClause {
  std::string_view word;       // in any ASCII case, not quoted
  std::string_view construct;  // as the error names it
  std::string_view advice;
};
// None of these words is in the lexer's keyword table, so they arrive as plain identifiers and
// stay usable as variable or label names; they are refused only where a clause should start. The
// array size is written out, so it must change along with the entries: one entry too few would
// leave an element with an empty word.
constexpr std::array<RefusedClause, 7> kRefusedClauses = {{
    {"call", "`CALL`", ""},
    {"drop", "`DROP`", kSchemaAdvice},
    {"foreach", "`FOREACH`", "use `UNWIND`"},
    {"load", "`LOAD CSV`", ""},
    {"profile", "`PROFILE`", ""},
    {"show", "`SHOW`", ""},
    {"use", "`USE`", ""},
}};

// Whether `c` ends with a WHERE predicate.
bool ends_with_where(const Clause& c) {
  // MATCH and WITH are the two clauses here that take a WHERE. A new clause with a predicate must
  // be added, or a label test after it falls back to the general keyword error.
  if (const auto* m = std::get_if<MatchClause>(&c)) return m->where.has_value();
  if (const auto* w = std::get_if<WithClause>(&c)) return w->where.has_value();
  return false;
}

// The error for `t`, a token where a clause should start after the clauses `read` of its branch.
// A word that starts a clause the dialect lacks is named, and so is the ":" of a label test
// written without parentheses in WHERE (`WHERE n:Label` ends its predicate before the ":");
// anything else is no clause keyword.
ParseError not_a_clause(const Parser& p, const std::vector<Clause>& read) {
  // The cursor must be on a token, as in parse_single_query, which gets here only after peek()
  // returned one.
  const Token& t = p.tokens[p.cursor];
  for (const auto& c : kRefusedClauses) {
    if (ident_equals(t, c.word)) return parse_errors::not_supported(c.construct, c.advice, t.span);
  }
  // In `MATCH (n) WHERE n:Label` the predicate stops after the second `n`, token 5, and the cursor
  // is on the ":", token 6. Looking back for an identifier tells this apart from a stray colon
  // after, say, a literal. A non-empty `read` also means tokens were consumed, so `cursor - 1`
  // cannot wrap below zero.
  if (t.kind == TokenKind::Colon && !read.empty() && ends_with_where(read.back()) &&
      is_identifier(p.tokens[p.cursor - 1].kind)) {
    return parse_errors::label_test_without_parentheses(t.span);
  }
  return parse_errors::expected_clause_keyword(t.kind, t.span);
}

// `CREATE INDEX ...`, `CREATE TEXT INDEX ...` or `CREATE CONSTRAINT ...`, the cursor after
// CREATE. A pattern starts with "(" or with a path variable and "=", so a word followed by
// anything else never parses as one.
std::optional<ParseError> schema_statement(const Parser& p, Span create) {
  // `CREATE INDEX` matches in the first round. For `CREATE TEXT INDEX` the first round sees TEXT,
  // finds neither word and goes on, and the second matches INDEX; the reported span runs from
  // CREATE to the end of the matched word.
  for (std::size_t i = 0; i < 2; ++i) {  // the word itself, or after one word (TEXT, RANGE, ...)
    const std::size_t at = p.cursor + i;
    // A "(" or a backtick-quoted name ends the search here, which leaves ordinary patterns to the
    // pattern parser.
    if (at >= p.tokens.size() || p.tokens[at].kind != TokenKind::Ident) return std::nullopt;
    // A word followed by "=" is a path variable, so `CREATE index = (a)` is still read as a
    // pattern. This test has to come before the words are compared.
    if (p.peek_kind_at(i + 1) == TokenKind::Eq) return std::nullopt;
    const Token& t = p.tokens[at];
    Span span{create.start, t.span.end};
    if (ident_equals(t, "index")) return parse_errors::not_supported("`CREATE INDEX`", kSchemaAdvice, span);
    if (ident_equals(t, "constraint")) {
      return parse_errors::not_supported("`CREATE CONSTRAINT`", kSchemaAdvice, span);
    }
  }
  return std::nullopt;
}

}  // namespace

// Lexes the whole text before any grammar runs, so a lexical error near the end is reported ahead
// of a grammar error near the start. Parsing stops at the first error, and the returned vector
// then holds exactly that one.
std::expected<Query, std::vector<ParseError>> parse_statement(std::string_view text) {
  auto fail_with = [](ParseError e) {
    return std::unexpected(std::vector<ParseError>{std::move(e)});
  };
  auto tokens = lexer::tokenize(text);
  if (!tokens) return fail_with(std::move(tokens.error()));
  // Text made up of nothing but whitespace and comments ends here. The check also makes reading
  // `toks[0]` below valid.
  if (tokens->empty()) return fail_with(parse_errors::query_empty());
  Parser p(std::move(*tokens), text);

  Query q;
  std::optional<std::size_t> explain_start;
  const auto& toks = p.tokens;
  // EXPLAIN is no keyword, so it is recognised by spelling and only as the first token. The size
  // test comes first so that `toks[1]` is not read when EXPLAIN stands alone.
  if (ident_equals(toks[0], "explain") &&
      (toks.size() == 1 || toks[1].kind != TokenKind::LParen)) {
    explain_start = toks[0].span.start;
    q.explain = true;
    p.cursor = 1;
    // The options have a fixed order, RAW before VERBOSE. In `EXPLAIN VERBOSE RAW ...` the word
    // RAW is not consumed here and is left standing where a clause should start.
    if (p.peek() && ident_equals(*p.peek(), "raw")) {
      q.raw = true;
      ++p.cursor;
    }
    if (p.peek() && ident_equals(*p.peek(), "verbose")) {
      q.verbose = true;
      ++p.cursor;
    }
  }

  auto first = grammar::parse(p);
  if (!first) return fail_with(std::move(first.error()));
  q.first = std::move(*first);
  // With `EXPLAIN RETURN 1`, explain_start is 0 and the statement's span begins there rather than
  // at RETURN. The end is provisional: each UNION branch below moves it forward.
  q.span = Span{explain_start.value_or(q.first.span.start), q.first.span.end};

  while (p.at(TokenKind::Union)) {
    // The first query counts as a part but is not in `unions`, hence the + 1. If the limit were 3,
    // two stored branches would make three parts, and the next UNION would give 2 + 1 >= 3 and
    // fail before its branch is parsed.
    if (q.unions.size() + 1 >= kMaxUnionParts) return fail_with(parse_errors::union_limit(p.peek()->span));
    std::size_t union_start = p.peek()->span.start;
    ++p.cursor;
    bool all = false;
    if (p.at(TokenKind::All)) {
      ++p.cursor;
      all = true;
    }
    auto branch = grammar::parse(p);
    if (!branch) return fail_with(std::move(branch.error()));
    // The part's span starts at the UNION keyword, while the branch keeps its own span starting at
    // its first clause. It is built before `*branch` is moved from.
    Span span{union_start, branch->span.end};
    q.span.end = span.end;
    q.unions.push_back(UnionPart{all, std::move(*branch), span});
  }

  // The statement must use up all tokens. In `RETURN 1; RETURN 2` the second RETURN is left over
  // and is reported here.
  if (const Token* left = p.peek()) {
    return fail_with(parse_errors::expected_end_of_input(left->kind, left->span));
  }
  return q;
}

// Reads clauses until the tokens end or a ";" or UNION follows, dispatching on the keyword without
// consuming it: each clause parser expects its own keyword again and takes its span start from it.
// Which clauses may follow one another is not checked here.
ParseResult<SingleQuery> Parser::parse_single_query() {
  std::size_t start = current_span().start;
  SingleQuery q;
  while (const Token* t = peek()) {
    if (t->kind == TokenKind::Semicolon || t->kind == TokenKind::Union) break;
    // Starts as an error only because no clause exists yet; each case either assigns it or
    // returns.
    ParseResult<Clause> clause = std::unexpected(ParseError{});
    switch (t->kind) {
      case TokenKind::Match: clause = parse_match_clause(false); break;
      case TokenKind::Optional:
        // OPTIONAL is the one keyword consumed before dispatch. The clause's span therefore starts
        // at MATCH, while the query's span, whose start was taken earlier, still includes
        // OPTIONAL.
        ++cursor;
        if (!at(TokenKind::Match)) {
          return std::unexpected(parse_errors::expected_match_after_optional(current_span()));
        }
        clause = parse_match_clause(true);
        break;
      case TokenKind::Return: clause = parse_return_clause(); break;
      case TokenKind::With: clause = parse_with_clause(); break;
      case TokenKind::Unwind: clause = parse_unwind_clause(); break;
      case TokenKind::Create: clause = parse_create_clause(); break;
      case TokenKind::Merge: clause = parse_merge_clause(); break;
      case TokenKind::Set: clause = parse_set_clause(); break;
      // DETACH is left for parse_delete_clause, which needs it to set the flag and the start of
      // the span.
      case TokenKind::Detach:
      case TokenKind::Delete: clause = parse_delete_clause(); break;
      case TokenKind::Remove: clause = parse_remove_clause(); break;
      default: return std::unexpected(not_a_clause(*this, q.clauses));
    }
    if (!clause) return fail(clause);
    q.clauses.push_back(std::move(*clause));
  }
  // Reached when the branch is empty, as after the UNION in `RETURN 1 UNION`, or when it begins
  // with ";". The span has zero length because there is no text to mark. Returning here also keeps
  // `back()` below valid.
  if (q.clauses.empty()) return std::unexpected(parse_errors::query_has_no_clauses(Span{start, start}));
  while (at(TokenKind::Semicolon)) ++cursor;
  // Trailing semicolons are consumed but stay outside the span, which ends with the last clause.
  q.span = Span{start, clause_span(q.clauses.back()).end};
  return q;
}

ParseResult<Clause> Parser::parse_match_clause(bool optional) {
  auto kw = expect(TokenKind::Match);
  if (!kw) return fail(kw);
  MatchClause m;
  m.optional = optional;
  auto parts = comma_separated([&] { return parse_pattern_part(); });
  if (!parts) return fail(parts);
  m.parts = std::move(*parts);
  // Variable-length relationships are refused under OPTIONAL only once the whole pattern list has
  // parsed, so a syntax error in any of its parts is reported first. The error marks the whole
  // pattern part, not just the relationship.
  if (optional) {
    for (const auto& part : m.parts) {
      for (const auto& step : part.chain.steps) {
        if (step.rel.var_length) {
          return std::unexpected(parse_errors::optional_variable_length(part.span));
        }
      }
    }
  }
  auto where = parse_optional_expression(TokenKind::Where);
  if (!where) return fail(where);
  m.where = std::move(*where);
  // Without WHERE the clause ends at its last part, so this relies on comma_separated giving at
  // least one element when it succeeds. The other clause parsers that call `back()` rely on the
  // same.
  m.span = Span{kw->span.start, m.where ? m.where->span.end : m.parts.back().span.end};
  return m;
}

// Parses what RETURN and WITH have in common, from DISTINCT up to LIMIT. It stops before WHERE, so
// that WITH can read one and RETURN leaves it unconsumed.
ParseResult<Parser::Projection> Parser::parse_projection_body() {
  Projection p;
  if (at(TokenKind::Distinct)) {
    ++cursor;
    p.distinct = true;
  }
  auto items = parse_projection_items();
  if (!items) return fail(items);
  p.items = std::move(*items);
  auto osl = parse_order_skip_limit();
  if (!osl) return fail(osl);
  // Has to be computed before `*osl` is moved away. The end of the last item is the fallback for a
  // projection without ORDER BY, SKIP or LIMIT.
  p.end = osl->end_or(p.items.back().span.end);
  p.osl = std::move(*osl);
  return p;
}

ParseResult<Clause> Parser::parse_return_clause() {
  auto kw = expect(TokenKind::Return);
  if (!kw) return fail(kw);
  auto p = parse_projection_body();
  if (!p) return fail(p);
  // Fields are filled by position, so the order here must match the declaration; skip and limit
  // are neighbours and easily swapped unnoticed.
  return ReturnClause{p->distinct,           std::move(p->items),
                      std::move(p->osl.order_by), std::move(p->osl.skip),
                      std::move(p->osl.limit),    Span{kw->span.start, p->end}};
}

ParseResult<Clause> Parser::parse_with_clause() {
  auto kw = expect(TokenKind::With);
  if (!kw) return fail(kw);
  auto p = parse_projection_body();
  if (!p) return fail(p);
  // WHERE comes after ORDER BY, SKIP and LIMIT, so `WITH n LIMIT 3 WHERE n.x = 1` is the accepted
  // order.
  auto where = parse_optional_expression(TokenKind::Where);
  if (!where) return fail(where);
  // `where` is a result holding an optional: `*where` tests for a predicate and `**where` would be
  // the expression. The end is read before the predicate is moved into the clause.
  std::size_t end = *where ? (*where)->span.end : p->end;
  return WithClause{p->distinct,           std::move(p->items),   std::move(p->osl.order_by),
                    std::move(p->osl.skip), std::move(p->osl.limit), std::move(*where),
                    Span{kw->span.start, end}};
}

ParseResult<Clause> Parser::parse_unwind_clause() {
  auto kw = expect(TokenKind::Unwind);
  if (!kw) return fail(kw);
  auto list = parse_nested_expression();
  if (!list) return fail(list);
  auto as = expect(TokenKind::As);
  if (!as) return fail(as);
  auto alias = parse_identifier();
  if (!alias) return fail(alias);
  Span span{kw->span.start, alias->span.end};
  return UnwindClause{std::move(*list), std::move(*alias), span};
}

ParseResult<Clause> Parser::parse_create_clause() {
  auto kw = expect(TokenKind::Create);
  if (!kw) return fail(kw);
  // Runs before the pattern parser, so `CREATE INDEX` gets an error naming the construct instead
  // of one about a malformed pattern.
  if (auto schema = schema_statement(*this, kw->span)) return std::unexpected(std::move(*schema));
  CreateClause c;
  auto parts = comma_separated([&] { return parse_pattern_part(); });
  if (!parts) return fail(parts);
  c.parts = std::move(*parts);
  c.span = Span{kw->span.start, c.parts.back().span.end};
  return c;
}

ParseResult<Clause> Parser::parse_merge_clause() {
  auto kw = expect(TokenKind::Merge);
  if (!kw) return fail(kw);
  auto part = parse_pattern_part();
  if (!part) return fail(part);
  MergeClause m{std::move(*part), {}, {}};
  m.span = Span{kw->span.start, m.part.span.end};
  // Actions may come in any number and order. `ON MATCH SET ... ON CREATE SET ...` gives two
  // entries in source order, and repeated ON CREATE actions stay separate. Each one moves the end
  // of the clause's span forward.
  while (at(TokenKind::On)) {
    std::size_t on_start = tokens[cursor++].span.start;
    bool on_create;
    if (at(TokenKind::Match)) {
      on_create = false;
    } else if (at(TokenKind::Create)) {
      on_create = true;
    } else {
      return std::unexpected(parse_errors::expected_merge_action(current_span()));
    }
    ++cursor;
    auto set = expect(TokenKind::Set);
    if (!set) return fail(set);
    auto items = parse_set_items();
    if (!items) return fail(items);
    Span span{on_start, set_item_span(items->back()).end};
    m.span.end = span.end;
    m.actions.push_back(MergeAction{on_create, std::move(*items), span});
  }
  return m;
}

ParseResult<Clause> Parser::parse_set_clause() {
  auto kw = expect(TokenKind::Set);
  if (!kw) return fail(kw);
  auto items = parse_set_items();
  if (!items) return fail(items);
  Span span{kw->span.start, set_item_span(items->back()).end};
  return SetClause{std::move(*items), span};
}

ParseResult<Clause> Parser::parse_delete_clause() {
  DeleteClause d;
  std::optional<std::size_t> start;
  if (at(TokenKind::Detach)) {
    // For `DETACH DELETE n` this stores 0, so the clause's span is 0 to 15; without DETACH it
    // starts at DELETE.
    start = tokens[cursor++].span.start;
    d.detach = true;
  }
  auto kw = expect(TokenKind::Delete);
  if (!kw) return fail(kw);
  auto es = comma_separated([&] { return parse_nested_expression(); });
  if (!es) return fail(es);
  d.exprs = std::move(*es);
  d.span = Span{start.value_or(kw->span.start), d.exprs.back().span.end};
  return d;
}

ParseResult<Clause> Parser::parse_remove_clause() {
  auto kw = expect(TokenKind::Remove);
  if (!kw) return fail(kw);
  RemoveClause r;
  auto items = comma_separated([&] { return parse_remove_item(); });
  if (!items) return fail(items);
  r.items = std::move(*items);
  r.span = Span{kw->span.start, remove_item_span(r.items.back()).end};
  return r;
}

ParseResult<std::vector<ProjectionItem>> Parser::parse_projection_items() {
  return comma_separated([&] { return parse_projection_item(); });
}

// The three parts are optional but their order is fixed. In `RETURN n LIMIT 5 SKIP 2` the LIMIT is
// read and SKIP remains, which parse_single_query then reports as no clause keyword.
ParseResult<Parser::OrderSkipLimit> Parser::parse_order_skip_limit() {
  OrderSkipLimit out;
  if (at(TokenKind::Order)) {
    ++cursor;
    auto by = expect(TokenKind::By);
    if (!by) return fail(by);
    auto items = comma_separated([&] { return parse_sort_item(); });
    if (!items) return fail(items);
    out.order_by = std::move(*items);
  }
  auto skip = parse_optional_expression(TokenKind::Skip);
  if (!skip) return fail(skip);
  out.skip = std::move(*skip);
  auto limit = parse_optional_expression(TokenKind::Limit);
  if (!limit) return fail(limit);
  out.limit = std::move(*limit);
  return out;
}

ParseResult<std::vector<SetItem>> Parser::parse_set_items() {
  return comma_separated([&] { return parse_set_item(); });
}

// Returns an empty list when the cursor is not on a ":". Callers that use `back()` on the result
// must check for the colon first, as the SET and REMOVE items do.
ParseResult<std::vector<Identifier>> Parser::parse_label_list() {
  std::vector<Identifier> labels;
  while (at(TokenKind::Colon)) {
    ++cursor;
    auto label = parse_identifier();
    if (!label) return fail(label);
    labels.push_back(std::move(*label));
  }
  return labels;
}

// Every form starts with a variable, so that is read first and the following token picks the form:
// "=" replaces, "+=" merges, "." sets one property and ":" adds labels.
ParseResult<SetItem> Parser::parse_set_item() {
  auto var = parse_identifier();
  if (!var) return fail(var);
  std::size_t start = var->span.start;
  auto k = peek_kind();
  // The lexer has no "+=" token, so it shows up as Plus then Eq and takes two steps of the cursor.
  if ((k == TokenKind::Plus && peek_kind_at(1) == TokenKind::Eq) || k == TokenKind::Eq) {
    bool merge = k == TokenKind::Plus;
    cursor += merge ? 2 : 1;
    auto value = parse_nested_expression();
    if (!value) return fail(value);
    Span span{start, value->span.end};
    if (merge) return SetMerge{std::move(*var), std::move(*value), span};
    return SetReplace{std::move(*var), std::move(*value), span};
  }
  if (k == TokenKind::Dot) {
    ++cursor;
    auto key = parse_identifier();
    if (!key) return fail(key);
    // Only one property level is allowed: in `n.a.b = 1` this expects "=" after `a` and fails on
    // the second dot.
    auto eq = expect(TokenKind::Eq);
    if (!eq) return fail(eq);
    auto value = parse_nested_expression();
    if (!value) return fail(value);
    // In `SET n.age = 3` the target spans 4 to 9 and the whole item 4 to 13.
    Span target_span{start, key->span.end};
    Span span{start, value->span.end};
    Expr base = Expr::variable(std::move(*var));
    return SetProperty{PropertyAccess{std::move(base), std::move(*key), target_span},
                       std::move(*value), span};
  }
  if (k == TokenKind::Colon) {
    auto labels = parse_label_list();
    if (!labels) return fail(labels);
    Span span{start, labels->back().span.end};
    return SetLabels{std::move(*var), std::move(*labels), span};
  }
  return std::unexpected(parse_errors::bad_set_item(current_span()));
}

ParseResult<RemoveItem> Parser::parse_remove_item() {
  auto var = parse_identifier();
  if (!var) return fail(var);
  std::size_t start = var->span.start;
  if (at(TokenKind::Colon)) {
    auto labels = parse_label_list();
    if (!labels) return fail(labels);
    Span span{start, labels->back().span.end};
    return RemoveLabels{std::move(*var), std::move(*labels), span};
  }
  if (at(TokenKind::Dot)) {
    ++cursor;
    auto key = parse_identifier();
    if (!key) return fail(key);
    // Serves as the span of the whole item too, since the property access is all that
    // RemoveProperty is given.
    Span span{start, key->span.end};
    Expr base = Expr::variable(std::move(*var));
    return RemoveProperty{PropertyAccess{std::move(base), std::move(*key), span}};
  }
  return std::unexpected(parse_errors::bad_remove_item(current_span()));
}

}  // namespace velkor::query
