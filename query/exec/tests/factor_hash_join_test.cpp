// The hash joins on hand-built plans, run on the walker and on the factorised executor: both must
// give the expected rows in the expected order. Each side is an UNWIND of maps (`l` on the left,
// `r` on the right), so key values, NULL keys and duplicates are written out in the table.
#include <gtest/gtest.h>

#include "query/exec/factor/executor.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/tests/eval_fixture.h"
#include "query/exec/tests/result_text.h"
#include "query/exec/tests/social_graph.h"

namespace velkor::query {
namespace {

using testing::parse_expr;

LogicalPlan unwind(LogicalPlan input, const char* list, const char* alias) {
  return op::Unwind{PlanBox(std::move(input)), parse_expr(list), alias};
}
LogicalPlan unwind(const char* list, const char* alias) { return unwind(op::Empty{}, list, alias); }

enum class Join { Inner, Semi, Anti };

LogicalPlan join(Join kind, LogicalPlan left, LogicalPlan right, const char* first,
                 const char* second, const char* residual) {
  std::vector<KeyPair> keys;
  keys.emplace_back(parse_expr(first), parse_expr(second));
  std::optional<Expr> res;
  if (residual) res = parse_expr(residual);
  if (kind == Join::Inner) {
    return op::HashJoin{PlanBox(std::move(left)), PlanBox(std::move(right)), std::move(keys), std::move(res)};
  }
  return op::HashSemiJoin{PlanBox(std::move(left)), PlanBox(std::move(right)), std::move(keys),
                          std::move(res), kind == Join::Anti};
}

// Rows as "name=value" in name order; a map shows as the text of its `n` entry, unquoted.
std::string text(const Rows& rows) {
  std::string s;
  for (const Row& row : rows) {
    std::string r;
    for (const auto& [name, v] : row) {
      std::string value = testing::value_text(v);
      if (const ValueMap* m = v.get_if<ValueMap>(); m && m->contains("n")) {
        value = *m->at("n").get_if<std::string>();
      }
      r += (r.empty() ? "" : " ") + name + "=" + value;
    }
    s += (s.empty() ? "" : " | ") + r;
  }
  return s;
}

struct Answers {
  std::string walker;
  std::string factorised;
};

Answers run(const LogicalPlan& plan, QueryLimits limits = {}) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx(limits);
  Params params;
  auto used = ops::used_variables(plan);
  walker::Walker w(g, params, used, ctx);
  auto rows = w.execute(plan);
  auto chunk = factor::execute_factor(plan, g, params, used, ctx);
  return {rows ? text(*rows) : rows.error().to_string(),
          chunk ? text(factor::to_rows(*chunk)) : chunk.error().to_string()};
}

TEST(FactorHashJoin, MatchesAndOrder) {
  struct C {
    const char* what;
    Join kind;
    const char* left;
    const char* right;
    const char* residual;
    const char* expected;
  };
  // Inner joins build on `l` and probe with `r`; semi joins build on `r` and probe with `l`.
  const char* nulls_l = "[{k: 1, n: 'a'}, {k: null, n: 'b'}, {n: 'c'}, {k: 2, n: 'd'}]";
  const char* nulls_r = "[{k: null, n: 'x'}, {k: 1, n: 'y'}, {n: 'z'}]";
  const C cases[] = {
      {"NULL keys on either side never match", Join::Inner, nulls_l, nulls_r, nullptr, "l=a r=y"},
      {"", Join::Semi, nulls_l, nulls_r, nullptr, "l=a"},
      {"a probe entry without keys is kept only by the anti join", Join::Anti, nulls_l, nulls_r,
       nullptr, "l=b | l=c | l=d"},
      {"empty build side", Join::Inner, "[]", "[{k: 1, n: 'x'}]", nullptr, ""},
      {"", Join::Semi, "[{k: 1, n: 'a'}]", "[]", nullptr, ""},
      {"", Join::Anti, "[{k: 1, n: 'a'}, {k: null, n: 'b'}]", "[]", nullptr, "l=a | l=b"},
      {"right-major; per right row its matches in build order", Join::Inner,
       "[{k: 1, n: 'a'}, {k: 2, n: 'b'}, {k: 1, n: 'c'}]", "[{k: 1, n: 'x'}, {k: 3, n: 'w'}, {k: 1, n: 'y'}]",
       nullptr, "l=a r=x | l=c r=x | l=a r=y | l=c r=y"},
      {"semi joins keep each probe entry once, in probe order", Join::Semi,
       "[{k: 2, n: 'a'}, {k: 1, n: 'b'}, {k: 2, n: 'c'}]", "[{k: 2}, {k: 2}]", nullptr, "l=a | l=c"},
      {"keys compare with `=`", Join::Inner, "[{k: 1, n: 'a'}, {k: 'x', n: 'b'}]",
       "[{k: 1.0, n: 'x'}, {k: '1', n: 'y'}]", nullptr, "l=a r=x"},
      {"a NULL residual is no match", Join::Inner, "[{k: 1, n: 'a', v: null}, {k: 1, n: 'b', v: 5}]",
       "[{k: 1, n: 'x', v: 1}]", "l.v > r.v", "l=b r=x"},
      {"", Join::Semi, "[{k: 1, n: 'a', v: 1}, {k: 1, n: 'b', v: null}]",
       "[{k: 1, v: null}, {k: 1, v: 0}]", "r.v < l.v", "l=a"},
      {"", Join::Anti, "[{k: 1, n: 'a', v: 1}, {k: 1, n: 'b', v: null}]",
       "[{k: 1, v: null}, {k: 1, v: 0}]", "r.v < l.v", "l=b"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} / {}", c.what, c.left, c.right));
    const bool inner = c.kind == Join::Inner;
    Answers r = run(join(c.kind, unwind(c.left, "l"), unwind(c.right, "r"), inner ? "l.k" : "r.k",
                     inner ? "r.k" : "l.k", c.residual));
    EXPECT_EQ(r.walker, c.expected);
    EXPECT_EQ(r.factorised, c.expected);
  }
}

// Both sides bind `x`: the probe side's value wins, in the output rows of the inner join and in
// the rows the residual predicate reads (the right side of an inner join, the left of a semi join).
TEST(FactorHashJoin, ProbeSideWinsOnASharedName) {
  auto side = [](const char* maps, const char* alias, const char* x) {
    return unwind(unwind(maps, alias), x, "x");
  };
  const char* keys = "[{k: 1, n: 'a'}, {k: 2, n: 'b'}]";
  struct C {
    Join kind;
    const char* residual;
    const char* expected;
  };
  const C cases[] = {
      {Join::Inner, nullptr, "l=a r=a x='right' | l=b r=b x='right'"},
      {Join::Inner, "x = 'right'", "l=a r=a x='right' | l=b r=b x='right'"},
      {Join::Inner, "x = 'left'", ""},
      {Join::Semi, "x = 'left'", "l=a x='left' | l=b x='left'"},
      {Join::Semi, "x = 'right'", ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.residual ? c.residual : "no residual");
    const bool inner = c.kind == Join::Inner;
    Answers r = run(join(c.kind, side(keys, "l", "['left']"), side(keys, "r", "['right']"),
                     inner ? "l.k" : "r.k", inner ? "r.k" : "l.k", c.residual));
    EXPECT_EQ(r.walker, c.expected);
    EXPECT_EQ(r.factorised, c.expected);
  }
}

// The build side is checked against the row cap before the probe side runs: the probe side here
// would fail with its own error (an Argument without an outer row). The six build rows come from
// a UNION ALL of two lists of three, which the factorised executor does not check itself.
TEST(FactorHashJoin, RowCapOnTheBuildSideStopsBeforeTheProbeSide) {
  const QueryLimits cap5{.row_cap = 5, .deadline = std::nullopt};
  const std::string cap_error = "query exceeded the configured row cap of 5";
  LogicalPlan six = op::Union{PlanBox(unwind("[1, 2, 3]", "x")), PlanBox(unwind("[4, 5, 6]", "x")), true};
  LogicalPlan unrunnable = op::Argument{{"x"}};

  Answers inner = run(join(Join::Inner, six, unrunnable, "x", "x", nullptr), cap5);
  EXPECT_EQ(inner.factorised, cap_error);
  EXPECT_EQ(inner.walker, cap_error);
  Answers semi = run(join(Join::Semi, unrunnable, six, "x", "x", nullptr), cap5);
  EXPECT_EQ(semi.factorised, cap_error);
  EXPECT_EQ(semi.walker, cap_error);

  // Six build rows against a cap of 6 pass; the probe side's own error then shows.
  Answers at_cap = run(join(Join::Inner, six, unrunnable, "x", "x", nullptr),
                       QueryLimits{.row_cap = 6, .deadline = std::nullopt});
  EXPECT_EQ(at_cap.factorised,
            "runtime: Argument operator requires an outer row from a containing SemiApply / PatternList");
}

// A key or residual that fails to evaluate ends the join with the evaluation error.
TEST(FactorHashJoin, EvaluationErrorsEndTheJoin) {
  for (const char* residual : {static_cast<const char*>(nullptr), "l.k + true"}) {
    const bool on_key = residual == nullptr;
    Answers r = run(join(Join::Inner, unwind("[{k: 1, n: 'a'}]", "l"), unwind("[{k: 1, n: 'x'}]", "r"),
                     on_key ? "l.k + true" : "l.k", "r.k", residual));
    EXPECT_NE(r.factorised.find("EvalError"), std::string::npos) << r.factorised;
    EXPECT_EQ(r.factorised, r.walker);
  }
}

}  // namespace
}  // namespace velkor::query
