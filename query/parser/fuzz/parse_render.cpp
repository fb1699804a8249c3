// Feeds arbitrary bytes to the statement parser, then walks every tree it returns: deep copy,
// equality, rendering of every expression and pattern, re-parsing of the rendered text, and
// destruction. Checks that diagnostics stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/parser/parser.h"

namespace {

using namespace velkor::query;

void check(bool ok) {
  if (!ok) std::abort();
}

// Renders `e` and parses the text again as an expression; the result is not compared (quoted
// function names and non-finite floats have no re-parseable text) but must not crash.
void render(const Expr& e, std::string& sink) {
  std::string text = e.fmt();
  sink += text;
  auto again = parse_statement("RETURN " + text);
  if (again) sink += std::get<ReturnClause>(again->first.clauses[0]).items[0].expr.fmt();
}

void render(const std::optional<Expr>& e, std::string& sink) {
  if (e) render(*e, sink);
}

void render(const PatternPart& p, std::string& sink) { p.chain.fmt_to(sink); }

void render(const SetItem& item, std::string& sink) {
  std::visit(
      [&](const auto& i) {
        if constexpr (requires { i.value; }) render(i.value, sink);
        if constexpr (requires { i.target; }) render(i.target.base, sink);
      },
      item);
}

void render(const SingleQuery& q, std::string& sink) {
  for (const Clause& c : q.clauses) {
    check(clause_span(c).start <= clause_span(c).end);
    std::visit(
        [&](const auto& clause) {
          using T = std::decay_t<decltype(clause)>;
          if constexpr (std::is_same_v<T, MatchClause>) {
            for (const auto& p : clause.parts) render(p, sink);
            render(clause.where, sink);
          } else if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
            for (const auto& i : clause.items) render(i.expr, sink);
            for (const auto& o : clause.order_by) render(o.expr, sink);
            render(clause.skip, sink);
            render(clause.limit, sink);
            if constexpr (std::is_same_v<T, WithClause>) render(clause.where, sink);
          } else if constexpr (std::is_same_v<T, UnwindClause>) {
            render(clause.expr, sink);
          } else if constexpr (std::is_same_v<T, CreateClause>) {
            for (const auto& p : clause.parts) render(p, sink);
          } else if constexpr (std::is_same_v<T, MergeClause>) {
            render(clause.part, sink);
            for (const auto& a : clause.actions) {
              for (const auto& i : a.items) render(i, sink);
            }
          } else if constexpr (std::is_same_v<T, SetClause>) {
            for (const auto& i : clause.items) render(i, sink);
          } else if constexpr (std::is_same_v<T, DeleteClause>) {
            for (const auto& e : clause.exprs) render(e, sink);
          }
        },
        c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = parse_statement(text);
  if (!q) {
    check(q.error().size() == 1);
    const ParseError& e = q.error().front();
    check(!e.message.empty());
    check(e.span.start <= e.span.end && e.span.end <= size);
    return 0;
  }
  check(q->span.start <= q->span.end && q->span.end <= size);
  Query copy = *q;
  check(copy == *q);
  std::string sink;
  render(copy.first, sink);
  for (const auto& u : copy.unions) render(u.query, sink);
  return sink.size() == 0x7fffffff;  // keeps the rendering from being optimised away
}
