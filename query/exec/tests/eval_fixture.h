// Shared by the tests of query execution: node ids, and expression texts evaluated for the
// tables of the evaluator tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "query/exec/expr/evaluate.h"
#include "query/parser/parser.h"

namespace velkor::query::testing {

// The node id whose last byte is `last` (all others zero), and the texts of ids 1 and 2.
inline core::NodeId id_of(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{};
  b[15] = last;
  return core::NodeId(b);
}
inline const std::string kId1 = "00000000-0000-0000-0000-000000000001";
inline const std::string kId2 = "00000000-0000-0000-0000-000000000002";

// The expression of "RETURN <text>"; aborts the test on a parse error.
inline Expr parse_expr(std::string_view text) {
  auto q = parse_statement("RETURN " + std::string(text));
  if (!q) {
    ADD_FAILURE() << "parse error in " << text << ": " << q.error().front().message;
    return Expr::literal(NullValue{}, Span{});
  }
  return std::get<ReturnClause>(q->first.clauses.front()).items.front().expr;
}

// The debug text of the value; for an evaluation error "error: " and its message (its span is
// checked separately), for any other error its text.
inline std::string eval_text(std::string_view text, const Row& row = {}, const Params& params = {},
                             const ExecContext& ctx = ExecContext()) {
  auto v = expr::evaluate(parse_expr(text), row, params, ctx);
  if (!v) {
    if (const auto* e = v.error().get_if<EvalError>()) return "error: " + e->message;
    return v.error().to_string();
  }
  return v->debug_string();
}

struct TextCase {
  std::string expr;
  std::string expected;
};

inline void run_cases(const std::vector<TextCase>& cases, const Row& row = {}, const Params& params = {}) {
  ExecContext ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(eval_text(c.expr, row, params, ctx), c.expected);
  }
}

}  // namespace velkor::query::testing
