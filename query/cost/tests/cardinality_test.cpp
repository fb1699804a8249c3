// The cardinality model's formulas and the build-side choice, on hand-made statistics.
#include <gtest/gtest.h>

#include <cmath>

#include "query/cost/cardinality.h"
#include "query/optimize/rules.h"
#include "query/parser/parser.h"
#include "query/plan/expr_vars.h"
#include "query/plan/plan_text.h"

namespace velkor::query {
namespace {

using cardinality::estimate;

// A plan producing exactly `n` rows: UNWIND of an n-element list literal over Empty.
LogicalPlan rows(std::size_t n) {
  ListExpr list;
  for (std::size_t i = 0; i < n; ++i) list.elements.push_back(Expr::literal(Literal{std::int64_t(i)}, {}));
  return op::Unwind{LogicalPlan(op::Empty{}), Expr(std::move(list), Span{}), "x"};
}

// A plan estimated at half a row: a Filter of selectivity 0.5 over Empty.
LogicalPlan half_row() { return op::Filter{LogicalPlan(op::Empty{}), Expr::literal(Literal{std::string("x")}, {})}; }

// Without a label the scan covers all nodes. The default alias matters: expand() starts from the
// variable "n".
LogicalPlan scan(std::optional<std::string> label, std::string alias = "n") {
  return op::NodeScan{std::move(label), std::move(alias), {}, std::nullopt};
}

// Goes from "n" to "m"; absent types mean any type. Tests that need a hop range, an optional
// match, a relationship variable or target labels set those fields on the returned value.
op::Expand expand(LogicalPlan in, std::optional<std::vector<std::string>> types, Direction d = Direction::Right) {
  return op::Expand{std::move(in), "n", std::move(types), d, std::nullopt, "m", {},
                    std::nullopt, false, false, std::nullopt, std::nullopt};
}

// The expression `text`; a parse failure fails the test and gives the literal null.
Expr parse_expr(const std::string& text) {
  // The parser takes whole statements, so the text is wrapped in a RETURN and the expression is
  // taken from that clause's first item.
  auto q = parse_statement("RETURN " + text);
  if (!q) {
    ADD_FAILURE() << "parse failed: " << text << ": " << q.error().front().message;
    return Expr::literal(Literal{NullValue{}}, Span{});
  }
  return std::get<ReturnClause>(q->first.clauses[0]).items[0].expr;
}

PlannerStats stats() {
  PlannerStats s;
  // Larger than the 100 Person nodes, so an unlabelled scan and a label test (100 / 500) give
  // numbers that a labelled scan cannot.
  s.total_nodes = 500;
  LabelStats& p = s.labels["Person"];
  p.name = "Person";
  p.node_count = 100;
  PropertyStats& age = p.properties["age"];
  age.min = storage::StatScalar::int64(20);
  age.max = storage::StatScalar::int64(40);
  age.null_count = 10;
  age.non_null_count = 90;
  // One single value: the range has zero width, so interpolating between min and max would divide
  // by zero.
  PropertyStats& fixed = p.properties["fixed"];
  fixed.min = storage::StatScalar::int64(30);
  fixed.max = storage::StatScalar::int64(30);
  // A minimum without a maximum, which leaves no range to interpolate in.
  p.properties["low"].min = storage::StatScalar::int64(1);
  p.properties["name"].distinct_count = 4;
  // A distinct count of 0 tests that 1 / distinct is not computed from it.
  p.properties["zero"].distinct_count = 0;
  EdgeTypeStats& r = s.edge_types["R"];
  r.name = "R";
  r.edge_count = 1000;
  r.avg_out_degree = 3.5;
  r.avg_in_degree = 1.5;
  // Known to the statistics but with all figures 0, unlike a type that has no entry at all.
  EdgeTypeStats& d = s.edge_types["DECLARED"];
  d.name = "DECLARED";
  EdgeTypeStats& f = s.edge_types["FAR"];
  f.name = "FAR";
  // High enough that three hops, 30 * 30 * 30 = 27000, exceed kVarLengthCap.
  f.avg_out_degree = 30.0;
  return s;
}

TEST(Cardinality, EmptyStatistics) {
  PlannerStats empty;
  EXPECT_EQ(estimate(scan("Person"), empty).rows, 0.0);
  EXPECT_EQ(estimate(scan(std::nullopt), empty).rows, 0.0);
  // With no input rows the result is 0 whatever degree is picked for the expansion.
  EXPECT_EQ(estimate(LogicalPlan(expand(scan(std::nullopt), std::nullopt)), empty).rows, 0.0);
  // A scan of a label without an entry is 0, not the unlabelled total.
  EXPECT_EQ(estimate(scan("Missing"), stats()).rows, 0.0);
  EXPECT_EQ(estimate(scan(std::nullopt), stats()).rows, 500.0);
}

TEST(Cardinality, ExpandDegree) {
  const PlannerStats s = stats();
  struct Row {
    const char* name;
    op::Expand e;
    double degree;
  };
  auto with_var = [](op::Expand e, std::uint32_t lo, std::uint32_t hi) {
    e.var_length = VarLength{lo, hi};
    return e;
  };
  // Its only edge type has degree 0, so the sum over any type is 0 as well.
  PlannerStats zero;
  zero.edge_types["Z"].name = "Z";
  // Types without an entry count kDefaultDegree each (3 * 2 = 6), but add nothing once another
  // type is known (R and X give 3.5). An undirected hop adds both averages, 3.5 + 1.5, and any
  // type sums the out-degrees, 3.5 + 0 + 30. A variable length raises the degree to its upper
  // bound: 1 to 2 hops over R give 3.5 * 3.5 = 12.25, not the sum over both lengths.
  const Row rows_[] = {
      {"three unknown types", expand(rows(1), std::vector<std::string>{"X", "Y", "W"}), 6.0},
      {"known and unknown", expand(rows(1), std::vector<std::string>{"R", "X"}), 3.5},
      {"incoming", expand(rows(1), std::vector<std::string>{"R"}, Direction::Left), 1.5},
      {"either direction", expand(rows(1), std::vector<std::string>{"R"}, Direction::Undirected), 5.0},
      {"declared without tables", expand(rows(1), std::vector<std::string>{"DECLARED"}), 0.0},
      {"any type", expand(rows(1), std::nullopt), 33.5},
      {"var length capped", with_var(expand(rows(1), std::vector<std::string>{"FAR"}), 1, 3), 10000.0},
      {"var length", with_var(expand(rows(1), std::vector<std::string>{"R"}), 1, 2), 12.25},
  };
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(cardinality::expand_degree(r.e, s), r.degree);
  }
  // An any-type sum of 0 falls back to the default degree of 2, whereas the named type DECLARED
  // above stays at 0.
  EXPECT_EQ(cardinality::expand_degree(expand(rows(1), std::nullopt), zero), 2.0);

  // The degree of DECLARED is 0, so the plain expansion yields nothing, while the optional one
  // keeps its 10 input rows.
  op::Expand opt = expand(rows(10), std::vector<std::string>{"DECLARED"});
  EXPECT_EQ(estimate(LogicalPlan(opt), s).rows, 0.0);
  opt.optional = true;
  EXPECT_EQ(estimate(LogicalPlan(opt), s).rows, 10.0);
}

TEST(Cardinality, Selectivity) {
  const PlannerStats s = stats();
  // Only n is bound, so m.name in the table gets the default equality selectivity although the
  // label Person has statistics for name.
  Bindings b{{"n", BindingInfo{std::string("Person"), std::nullopt}}};
  SelectivityContext ctx = cardinality::context_for(b, s, true);
  struct Row {
    const char* expr;
    double sel;
  };
  // Ranges interpolate between min and max: age > 30 is (40 - 30) / (40 - 20) = 0.5 and age <= 25
  // is 5 / 20 = 0.25. With the literal on the left the comparison is mirrored. The zero-width
  // range of fixed gives 1 or 0, and 1 at the value itself even for a strict comparison. A missing
  // bound, a literal of another type or NULL gives kRangeSelectivity.
  const Row rows_[] = {
      {"n.age > 30", 0.5},      {"30 < n.age", 0.5},       {"n.age <= 25", 0.25},
      {"n.fixed > 31", 0.0},    {"n.fixed > 30", 1.0},     {"n.fixed > 29", 1.0},
      {"n.fixed < 30", 1.0},    {"n.fixed < 29", 0.0},     {"n.low > 3", 0.33},
      {"n.age > 'x'", 0.33},    {"n.age > NULL", 0.33},    {"n.zero = 'x'", 0.1},
      {"n.name = 'x'", 0.25},   {"n.name <> 'x'", 0.75},   {"m.name = 'x'", 0.1},
      {"n.x IN [1, 2, 3]", 0.3}, {"n.name IN [1, 2]", 0.5}, {"n.x IN [1,2,3,4,5,6,7,8,9,10,11,12]", 1.0},
      {"n.x IN $p", 0.5},       {"n.age IS NULL", 0.1},    {"n.age IS NOT NULL", 0.9},
      {"n.x IS NULL", 0.05},    {"n.x STARTS WITH 'a'", 0.1}, {"n.x =~ 'a'", 0.5},
      {"true", 1.0},            {"false", 0.0},            {"NULL", 0.0},
      {"NOT n.age > 30", 0.5},  {"n.name = 'x' AND n.age > 30", 0.125},
      {"n.name = 'x' OR n.age > 30", 0.625}, {"n.name = 'x' XOR n.age > 30", 0.5},
      {"n.x + 1", 0.5},         {"-n.x", 0.5},             {"f(n)", 0.5},
      {"__label_eq(n, 'Person')", 0.2}, {"__LABEL_EQ(n, 'Missing')", 1.0},
  };
  // Equality on name is 1 / 4, and IN multiplies by the list length up to 1: twelve elements at
  // 0.1 would be 1.2. Null tests on age use 10 nulls of 100 nodes. With 0.25 and 0.5 as inputs,
  // AND gives 0.125, OR gives 0.25 + 0.5 - 0.125 = 0.625 and XOR gives 0.25 + 0.5 - 2 * 0.125 =
  // 0.5. A label test is 100 / 500, or 1 for a label without an entry.
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.expr);
    // A tolerance is needed because results such as 3 * 0.1 are not exact in binary floating
    // point.
    EXPECT_NEAR(cardinality::selectivity(parse_expr(r.expr), ctx), r.sel, 1e-12);
  }
  // Without the statistics in the context a label test is 1.
  EXPECT_EQ(cardinality::selectivity(parse_expr("__label_eq(n, 'Person')"), cardinality::context_for(b, s, false)), 1.0);
}

TEST(Cardinality, ScanPredicatesFilterAndLookups) {
  const PlannerStats s = stats();
  LogicalPlan sc = op::NodeScan{std::string("Person"), "n",
                                {PropertyPredicate{"age", PredicateOp::Gt, {PlanScalar{std::int64_t{30}}}},
                                 PropertyPredicate{"name", PredicateOp::In, {PlanScalar{std::string("a")}}}},
                                std::nullopt};
  // The pushed-down predicates multiply as if independent: 0.5 for the age range, 1 / 4 for the
  // one-element IN, so 12.5 rows.
  EXPECT_DOUBLE_EQ(estimate(sc, s).rows, 100.0 * 0.5 * 0.25);
  LogicalPlan f = op::Filter{scan("Person"), parse_expr("n.age > 30")};
  EXPECT_DOUBLE_EQ(estimate(f, s).rows, 50.0);
  // The lookup follows its input's row count instead of assuming a single row: 0 rows stay 0 and 3
  // stay 3.
  EXPECT_EQ(estimate(LogicalPlan(op::NodeById{rows(0), std::nullopt, "n", parse_expr("1")}), s).rows, 0.0);
  EXPECT_EQ(estimate(LogicalPlan(op::NodeById{rows(3), std::nullopt, "n", parse_expr("1")}), s).rows, 3.0);
}

TEST(Cardinality, RowCountingOperators) {
  const PlannerStats s = stats();
  auto topn = [](LogicalPlan in, LimitValue skip, LimitValue limit) {
    return LogicalPlan(op::TopN{std::move(in), {}, std::move(skip), std::move(limit)});
  };
  struct Row {
    const char* name;
    LogicalPlan plan;
    double rows;
  };
  // The key has a distinct count of 0, yet an aggregate over existing rows is expected to keep at
  // least one group.
  op::Aggregate grouped{scan("Person"), {}, {}};
  grouped.keys.emplace_back(parse_expr("n.zero"), "z");
  op::Aggregate by_age{scan("Person"), {}, {}};
  // Groups on n.name, whose 4 distinct values turn the 100 scanned rows into 4 groups.
  by_age.keys.emplace_back(parse_expr("n.name"), "k");
  std::vector<ProjectItem> items;
  items.emplace_back(parse_expr("n.x"), "x");
  // The union without ALL drops half of the smaller side: 100 + 40 - 20 = 120. Skip is taken off
  // before the limit applies, so 8 rows leave 3, and parameters, whose values are unknown, change
  // nothing. Distinct of half a row stays 0.5, as 0.5^0.7 = 0.62 would exceed the input, while a
  // distinct projection rises to 1 unless its input is empty. An unknown list counts
  // kUnwindDefault elements, 2 * 5 = 10. The anti form of the semi apply is the remainder, 10 - 4.
  Row rows_[] = {
      {"union", LogicalPlan(op::Union{rows(100), rows(40), false}), 120.0},
      {"union all", LogicalPlan(op::Union{rows(100), rows(40), true}), 140.0},
      {"skip 5 limit 10 of 8", topn(rows(8), LimitValue::literal(5), LimitValue::literal(10)), 3.0},
      {"skip 5 limit 10 of 100", topn(rows(100), LimitValue::literal(5), LimitValue::literal(10)), 10.0},
      {"parameters", topn(rows(100), LimitValue::parameter("s"), LimitValue::parameter("l")), 100.0},
      {"no limit", topn(rows(100), LimitValue::literal(0), LimitValue::literal(kNoLimit)), 100.0},
      {"aggregate without keys", LogicalPlan(op::Aggregate{rows(100), {}, {}}), 1.0},
      {"aggregate on a key of 0 distinct", LogicalPlan(grouped), 1.0},
      {"aggregate on 4 distinct", LogicalPlan(by_age), 4.0},
      {"distinct of half a row", LogicalPlan(op::Distinct{half_row()}), 0.5},
      {"distinct of 100", LogicalPlan(op::Distinct{rows(100)}), std::pow(100.0, 0.7)},
      {"project distinct of half a row", LogicalPlan(op::Project{half_row(), items, true, true}), 1.0},
      {"project distinct of nothing", LogicalPlan(op::Project{rows(0), items, true, true}), 0.0},
      {"unwind null", LogicalPlan(op::Unwind{rows(2), Expr::literal(Literal{NullValue{}}, {}), "y"}), 0.0},
      {"unwind unknown list", LogicalPlan(op::Unwind{rows(2), parse_expr("$l"), "y"}), 10.0},
      {"cross product", LogicalPlan(op::CrossProduct{rows(3), rows(4)}), 12.0},
      {"semi apply", LogicalPlan(op::SemiApply{rows(10), rows(4), false}), 4.0},
      {"anti semi apply", LogicalPlan(op::SemiApply{rows(10), rows(4), true}), 6.0},
      {"semi join over nothing", LogicalPlan(op::HashSemiJoin{rows(0), rows(4), {}, std::nullopt, false}), 0.0},
      {"pattern list", LogicalPlan(op::PatternList{rows(7), rows(3), parse_expr("1"), "l"}), 7.0},
      {"create", LogicalPlan(op::Create{rows(7), {}}), 0.0},
      {"edge type count", LogicalPlan(op::EdgeTypeCount{{"R"}, "c"}), 1.0},
  };
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(estimate(r.plan, s).rows, r.rows);
  }
}

TEST(Cardinality, HashJoinAndBuildSide) {
  const PlannerStats s = stats();
  std::vector<KeyPair> keys;
  // Only a.name has a distinct count; b is unlabelled, so b.x offers none and the join divides by
  // 4 alone.
  keys.emplace_back(parse_expr("a.name"), parse_expr("b.x"));
  op::HashJoin j{scan("Person", "a"), scan(std::nullopt, "b"), keys, parse_expr("a.age > 30")};
  // 100 x 500 rows / distinct 4 of a.name, times the residual's 0.5.
  EXPECT_DOUBLE_EQ(estimate(LogicalPlan(j), s).rows, 100.0 * 500.0 / 4.0 * 0.5);

  // The larger side moves right, every key pair flips, the residual stays.
  op::HashJoin big_left{scan(std::nullopt, "b"), scan("Person", "a"), keys, parse_expr("a.age > 30")};
  LogicalPlan out = optimize::choose_build_side(LogicalPlan(big_left), s);
  EXPECT_EQ(plan_text(out),
            "HashJoin on [b.x = a.name] residual (a.age > 30)\n  NodeScan a:Person\n  NodeScan b\n");
  // The smaller side is already on the left, so a second application must return an equal plan.
  EXPECT_EQ(optimize::choose_build_side(out, s), out);
  // At 100 rows on both sides nothing moves; swapping on a tie would make repeated applications
  // alternate.
  op::HashJoin equal{scan("Person", "a"), scan("Person", "b"), keys, std::nullopt};
  EXPECT_EQ(optimize::choose_build_side(LogicalPlan(equal), s), LogicalPlan(equal));
}

TEST(Cardinality, MultiwayJoin) {
  PlannerStats s;
  s.edge_types["K"].edge_count = 1000;
  s.labels["T"].node_count = 10;
  op::MultiwayJoin m;
  for (const char* v : {"a", "b", "c"}) m.vars.push_back(MultiwayVar{v, std::nullopt, {}});
  // A triangle: the numbers are positions in vars, and each variable occurs in two relations. Each
  // relation therefore weighs one half, giving 1000^(3/2), about 31623.
  m.relations = {MultiwayRelation{2, 0, {"K"}, Direction::Right}, MultiwayRelation{1, 2, {"K"}, Direction::Right},
                 MultiwayRelation{0, 1, {"K"}, Direction::Right}};
  EXPECT_NEAR(estimate(LogicalPlan(m), s).rows, std::exp(3.0 * std::log(1000.0) / 2.0), 1e-6);
  EXPECT_NEAR(estimate(LogicalPlan(m), s).rows, 31623.0, 1.0);
  // With labels, the product of the node counts, 10 * 10 * 10 = 1000, is below 31623 and caps the
  // estimate.
  for (auto& v : m.vars) v.label = "T";
  EXPECT_NEAR(estimate(LogicalPlan(m), s).rows, 1000.0, 1e-9);
  // Types without statistics count 1000 each.
  for (auto& r : m.relations) r.rel_types = {"X", "Y"};
  // The labels have to go again, or the cap of 1000 would hide the relation sizes. Two unknown
  // types make 2000 per relation, and 2000^(3/2) is about 89443.
  for (auto& v : m.vars) v.label.reset();
  EXPECT_NEAR(estimate(LogicalPlan(m), s).rows, std::exp(3.0 * std::log(2000.0) / 2.0), 1e-6);
  // Without relations the variables simply multiply. b has no label and total_nodes is 0 here, so
  // it counts as kUnknownRelationSize.
  op::MultiwayJoin lone;
  lone.vars.push_back(MultiwayVar{"a", std::string("T"), {}});
  lone.vars.push_back(MultiwayVar{"b", std::nullopt, {}});
  EXPECT_EQ(estimate(LogicalPlan(lone), s).rows, 10.0 * 1000.0);
  // No variables and no relations leave the empty product, 1.
  EXPECT_EQ(estimate(LogicalPlan(op::MultiwayJoin{}), s).rows, 1.0);
}

TEST(Cardinality, BindingsAndDistinctKeys) {
  const PlannerStats s = stats();
  op::Expand e = expand(scan("Person"), std::vector<std::string>{"R"});
  e.rel_variable = "r";
  // The expansion has two target labels but a binding holds one; Person, the first, is expected
  // for m.
  e.to_labels = {"Person", "X"};
  CardinalityEstimate est = estimate(LogicalPlan(e), s);
  EXPECT_EQ(est.bindings.at("m").label, std::optional<std::string>("Person"));
  EXPECT_EQ(est.bindings.at("r").rel_types, (std::optional<std::vector<std::string>>{{"R"}}));
  // A node variable has as many distinct values as its label has nodes, a relationship variable as
  // many as its types have edges. The binding of n comes from the scan below the expansion.
  EXPECT_EQ(cardinality::key_distinct_count(parse_expr("n"), s, est.bindings), 100.0);
  EXPECT_EQ(cardinality::key_distinct_count(parse_expr("r"), s, est.bindings), 1000.0);
  EXPECT_EQ(cardinality::key_distinct_count(parse_expr("n.name"), s, est.bindings), 4.0);
  // age has bounds and null counts but no distinct count, and q is not bound at all; both give
  // nullopt, not 0.
  EXPECT_EQ(cardinality::key_distinct_count(parse_expr("n.age"), s, est.bindings), std::nullopt);
  EXPECT_EQ(cardinality::key_distinct_count(parse_expr("q"), s, est.bindings), std::nullopt);
}

}  // namespace
}  // namespace velkor::query
