// The logical plan's names, children, equality and variable sets; the lowering error text; the
// UNION columns; errors that the parser cannot produce; the plan depth limit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "query/plan/expr_vars.h"
#include "query/plan/tests/plan_test_util.h"

namespace velkor::query {
namespace {

using testing::lower_ok;

// name() folds a flag into the operator's name, so printed plans tell the variants apart without
// listing flags. Project is checked with its flags off and on; the other operators are checked
// with the flag set.
TEST(LogicalPlan, PrintedNamesFollowTheirFlags) {
  op::Expand e{LogicalPlan(op::Empty{}), "a", std::nullopt, Direction::Right, std::nullopt, "b", {}, std::nullopt, false, false, std::nullopt, std::nullopt};
  e.optional = true;
  EXPECT_EQ(LogicalPlan(e).name(), "OptionalExpand");
  EXPECT_EQ(LogicalPlan(op::Delete{LogicalPlan(op::Empty{}), {}, true}).name(), "DetachDelete");
  EXPECT_EQ(LogicalPlan(op::Project{LogicalPlan(op::Empty{}), {}, false, false}).name(), "Project");
  EXPECT_EQ(LogicalPlan(op::Project{LogicalPlan(op::Empty{}), {}, true, true}).name(), "ProjectDistinct");
  EXPECT_EQ(LogicalPlan(op::HashSemiJoin{LogicalPlan(op::Empty{}), LogicalPlan(op::Empty{}), {}, std::nullopt, true}).name(),
            "AntiHashSemiJoin");
  EXPECT_EQ(LogicalPlan(op::Union{LogicalPlan(op::Empty{}), LogicalPlan(op::Empty{}), true}).name(), "UnionAll");
}

TEST(LogicalPlan, ChildrenAndEquality) {
  // children() returns the input rows first and the subplan second, the order in which plan text
  // prints them. Argument is a leaf: its rows come from the outer side and not from a child.
  LogicalPlan pl = op::PatternList{LogicalPlan(op::NodeScan{std::nullopt, "a", {}, std::nullopt}), LogicalPlan(op::Argument{{"a"}}),
                                   make_variable("a", {}), "__pc0"};
  auto kids = pl.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(kids[0]->is<op::NodeScan>());
  EXPECT_TRUE(kids[1]->is<op::Argument>());
  EXPECT_TRUE(kids[1]->children().empty());

  // This lowers to Project, TopN, Filter, Expand and NodeScan, from top to bottom. The get_if
  // chains below follow exactly that shape, so a lowering change that moves an operator makes one
  // of them return null.
  LogicalPlan a = lower_ok("MATCH (n)-->(m) WHERE n.x = 1 RETURN m LIMIT 3");
  // The copy has to be deep. Writing limit 4 through b's TopN must leave a at 3; with shared
  // children both plans would change together and the inequality check would fail.
  LogicalPlan b = a;
  EXPECT_EQ(a, b);
  // A differing flag, limit or expression makes plans unequal.
  auto* top = std::get_if<op::Project>(&b.op);
  auto* topn = top->input->get_if<op::TopN>();
  topn->limit = LimitValue::literal(4);
  EXPECT_NE(a, b);
  // Each variant starts again from the untouched a, so it differs in one place only and the check
  // shows that this one field takes part in equality.
  LogicalPlan c = a;
  auto* filter = std::get_if<op::Project>(&c.op)->input->get_if<op::TopN>()->input->get_if<op::Filter>();
  ASSERT_NE(filter, nullptr);
  filter->predicate = make_variable("x", {});
  EXPECT_NE(a, c);
  LogicalPlan d = a;
  std::get_if<op::Project>(&d.op)->input->get_if<op::TopN>()->input->get_if<op::Filter>()->input->get_if<op::Expand>()->to_bound = true;
  EXPECT_NE(a, d);
}

TEST(LogicalPlan, TopNDefaults) {
  LogicalPlan p = lower_ok("MATCH (n) RETURN n ORDER BY n.x");
  const auto& t = *std::get<op::Project>(p.op).input->get_if<op::TopN>();
  EXPECT_EQ(t.skip, LimitValue::literal(0));
  // A missing LIMIT is stored as the largest unsigned 64-bit value and not as an empty optional;
  // plan text prints it as limit=none.
  EXPECT_EQ(t.limit, LimitValue::literal(18446744073709551615ull));
  LogicalPlan q = lower_ok("MATCH (n) RETURN n LIMIT $n");
  const auto& u = *std::get<op::Project>(q.op).input->get_if<op::TopN>();
  // LIMIT without ORDER BY also uses TopN, with an empty sort list, so code that handles TopN must
  // not expect a sort key.
  EXPECT_TRUE(u.sort_items.empty());
  EXPECT_EQ(u.limit, LimitValue::parameter("n"));
}

TEST(LogicalPlan, VariableSets) {
  struct Row {
    const char* query;
    // Names come from use and not from binding: `MATCH (n) RETURN 1` binds n but collects nothing,
    // and r and b are absent from the second row. In the last row n is read by the filter and the
    // aggregate, __agg0 by the Project above them, and $p is a parameter and no variable.
    std::set<std::string> collected;
  };
  const Row rows[] = {
      {"MATCH (n) RETURN 1", {}},
      {"MATCH (a)-[r]->(b) RETURN a.name", {"a"}},
      {"MATCH (n) RETURN [x IN n.list WHERE x > y] AS l", {}},
      {"MATCH (n) SET n:Label", {"n"}},
      {"MATCH (n) REMOVE n.prop", {"n"}},
      {"MATCH (n) WHERE n.x = $p RETURN count(n.y)", {"__agg0", "n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    std::set<std::string> got;
    lower_ok(r.query).collect_variables(got);
    EXPECT_EQ(got, r.collected);
  }
  // A path variable is bound by its hop.
  LogicalPlan p = lower_ok("MATCH p = (a)-[:R*1..3]->(b) RETURN p");
  // The input below the top Project is the hop itself, which binds the path along with its end
  // nodes. The generated relationship name, with its leading space, counts as bound too.
  EXPECT_EQ(std::get<op::Project>(p.op).input->bound_variables(),
            (std::set<std::string>{"a", "b", "p", " anon0"}));
}

TEST(LowerError, TextForm) {
  struct Row {
    LowerErrorKind kind;
    const char* text;
  };
  const Row rows[] = {{LowerErrorKind::BindingNotFound, "BindingNotFound"},
                      {LowerErrorKind::DoubleBinding, "DoubleBinding"},
                      {LowerErrorKind::UnsupportedFeature, "UnsupportedFeature"},
                      {LowerErrorKind::InvalidPattern, "InvalidPattern"},
                      {LowerErrorKind::InvalidUnion, "InvalidUnion"}};
  for (const auto& r : rows) {
    // The braces in the message check that to_string prints it as data and does not use it as a
    // format string. The empty span 7 to 7 must still print both ends.
    LowerError e{"m {} `x`", Span{7, 7}, r.kind};
    EXPECT_EQ(e.to_string(), fmt::format("{}: m {{}} `x` at [7..7)", r.text));
  }
  EXPECT_EQ((LowerError{"count takes 0 or 1 argument", Span{7, 21}, LowerErrorKind::InvalidPattern})
                .to_string(),
            "InvalidPattern: count takes 0 or 1 argument at [7..21)");
}

// Errors the parser never produces: a branch without clauses, a free-standing WHERE, SET and
// REMOVE targets that are not a variable's property; plus the arity errors.
TEST(LowerError, HandBuiltTrees) {
  SingleQuery empty;
  empty.span = Span{0, 5};
  EXPECT_EQ(lower::lower_single_query(empty).error().to_string(),
            "InvalidPattern: query produced no operators at [0..5)");

  // The parser attaches a WHERE to its MATCH or WITH, so this one is inserted by hand at index 1,
  // between MATCH and RETURN, as a clause of its own.
  auto q = parse_statement("MATCH (n) RETURN n");
  SingleQuery where = q->first;
  where.clauses.insert(where.clauses.begin() + 1,
                       WhereClause{Expr::literal(Literal{true}, Span{10, 14}), Span{4, 14}});
  EXPECT_EQ(lower::lower_single_query(where).error().to_string(),
            "InvalidPattern: free-standing WHERE clause should be attached to MATCH or WITH at [4..14)");

  auto set = parse_statement("MATCH (n) SET n.x = 1");
  auto& item = std::get<SetProperty>(std::get<SetClause>(set->first.clauses[1]).items[0]);
  // This turns the target n.x into n.a.x, whose base is a property and not a variable. The span is
  // widened by hand as well, because the error reports the target's span.
  item.target.base = Expr::property(make_variable("n", Span{14, 15}), Identifier{"a", Span{16, 17}});
  item.target.span = Span{14, 19};
  EXPECT_EQ(lower::lower_single_query(set->first).error().to_string(),
            "UnsupportedFeature: SET target must be a direct binding property (e.g. `a.prop = ...`) "
            "at [14..19)");

  auto rm = parse_statement("MATCH (n) REMOVE n.x");
  auto& ritem = std::get<RemoveProperty>(std::get<RemoveClause>(rm->first.clauses[1]).items[0]);
  ritem.target.base = Expr::literal(Literal{std::int64_t{1}}, Span{17, 18});
  ritem.target.span = Span{17, 20};
  EXPECT_EQ(lower::lower_single_query(rm->first).error().kind, LowerErrorKind::UnsupportedFeature);

  struct Row {
    const char* query;
    const char* error;
  };
  // The message repeats the function name as written, so SUM stays in capitals. The span covers
  // the whole call: 17 characters precede `count(n, n)`, which is 11 long, giving [17..28).
  const Row rows[] = {
      {"MATCH (n) RETURN count(n, n)", "InvalidPattern: count takes 0 or 1 argument at [17..28)"},
      {"MATCH (n) RETURN SUM(n, n)", "InvalidPattern: SUM takes exactly 1 argument at [17..26)"},
      {"MATCH (n) RETURN max()", "InvalidPattern: max takes exactly 1 argument at [17..22)"},
      {"MATCH (n) RETURN collect(n, n)", "InvalidPattern: collect takes exactly 1 argument at [17..30)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(testing::lowered(r.query), std::string("error: ") + r.error);
  }
}

TEST(LowerAggregates, Recognition) {
  struct Row {
    const char* call;
    bool aggregate;
    AggregateKind kind;
    bool distinct;
    bool has_argument;
  };
  const Row rows[] = {
      {"COUNT(*)", true, AggregateKind::Count, false, false},
      {"Count(*)", true, AggregateKind::Count, false, false},
      {"count()", true, AggregateKind::Count, false, false},
      {"count(DISTINCT *)", true, AggregateKind::Count, true, false},
      {"avg(DISTINCT x)", true, AggregateKind::Avg, true, true},
      {"sum(*)", true, AggregateKind::Sum, false, true},
      {"a.count(x)", false, {}, false, false},
      {"counts(x)", false, {}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    auto q = parse_statement(std::string("RETURN ") + r.call);
    ASSERT_TRUE(q.has_value());
    const Expr& e = std::get<ReturnClause>(q->first.clauses[0]).items[0].expr;
    auto got = lower::recognize_aggregate(e);
    // The result has two layers: the outer one fails on an error such as a wrong argument count,
    // and the inner one is empty when the call is simply no aggregate. `counts(x)` must pass the
    // first check and be empty in the second.
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), r.aggregate);
    // For these rows the remaining fields are fillers, and the inner value must not be read
    // because it is empty.
    if (!r.aggregate) continue;
    EXPECT_EQ((*got)->kind, r.kind);
    EXPECT_EQ((*got)->distinct, r.distinct);
    EXPECT_EQ((*got)->argument.has_value(), r.has_argument);
  }
}

TEST(LowerUnion, ColumnsFollowTheFirstReturnAndMustMatch) {
  auto q = parse_statement("RETURN 1 AS b, 2 AS a UNION ALL RETURN 3 AS a, 4 AS b");
  auto r = lower::lower_query(*q);
  ASSERT_TRUE(r.has_value());
  // Branches are matched by name and not by position: the second one returns a before b, yet the
  // result keeps the first branch's order.
  EXPECT_EQ(r->columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(lower::plan_columns(r->plan), (std::vector<std::string>{"b", "a"}));

  auto bad = parse_statement("RETURN 1 AS a UNION RETURN 1 AS a, 2 AS b");
  auto e = lower::lower_query(*bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, LowerErrorKind::InvalidUnion);
  EXPECT_EQ(e.error().to_string(),
            "InvalidUnion: all branches of a UNION must return the same column names at [14..41)");
}

TEST(LowerLimits, DeepPlansAreRefused) {
  std::string text = "MATCH (a0)";
  // Each hop adds one Expand on top of the previous one, so the depth passes the limit by several
  // operators, and lowering must return an error for it.
  for (int i = 1; i <= static_cast<int>(kMaxPlanDepth) + 5; ++i) text += fmt::format("-->(a{})", i);
  text += " RETURN a0";
  auto q = parse_statement(text);
  ASSERT_TRUE(q.has_value());
  auto r = lower::lower_query(*q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fmt::format("query plan nests more than {} operators", kMaxPlanDepth));

  // A long AND chain stays one Filter.
  std::string where = "MATCH (n) WHERE n.x = 0";
  for (int i = 1; i < 500; ++i) where += fmt::format(" AND n.x = {}", i);
  LogicalPlan p = lower_ok(where + " RETURN n");
  // Project, Filter and NodeScan make three. One Filter for each of the 500 comparisons would make
  // the depth grow with the length of the WHERE.
  EXPECT_EQ(plan_depth(p), 3u);
}


// Long chains in a projection are rewritten in place, with every sub-expression visited once:
// the result equals what the written expression says, and an aggregate at the chain's end is
// still extracted (the grouping keys before it keep their order).
TEST(LowerProjection, LongChainsKeepTheirMeaning) {
  std::string chain = "n.p0 = 0";
  for (int i = 1; i < 990; ++i) chain += fmt::format(" AND n.p{} = {}", i, i);
  LogicalPlan plain = lower_ok("MATCH (n) RETURN " + chain + " AS ok");
  const auto* project = plain.get_if<op::Project>();
  ASSERT_NE(project, nullptr);
  ASSERT_EQ(project->items.size(), 1u);
  auto written = parse_statement("RETURN " + chain);
  ASSERT_TRUE(written.has_value());
  // The projected expression is compared by its text with a separately parsed copy of the same
  // chain, so a lost, doubled or reordered term among the 990 shows up.
  EXPECT_TRUE(project->items[0].first.fmt() == std::get<ReturnClause>(written->first.clauses[0]).items[0].expr.fmt());

  LogicalPlan grouped = lower_ok("MATCH (n) RETURN n.a AND (n.b OR count(*) > 1) AS ok ORDER BY ok");
  const auto* top = grouped.get_if<op::Project>();
  ASSERT_NE(top, nullptr);
  // Keys are numbered from left to right, n.a and then n.b, and the literal 1 stays in place
  // because it needs no grouping.
  EXPECT_EQ(top->items[0].first.fmt(), "(__grp0 AND (__grp1 OR (__agg0 > 1)))");
}

}  // namespace
}  // namespace velkor::query
