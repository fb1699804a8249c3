/*
 * Checks whole statements: clause structure, the EXPLAIN prefix, UNION branches, trailing
 * semicolons and the errors for malformed input. Accepted texts go through parse_ok, and the
 * clauses of the returned Query are picked out by variant type and examined. Rejected texts go
 * through parse_err and expect_error, which compare message, kind, span and hint. The spans are
 * byte offsets counted by hand from the literal, so editing a query text means recounting them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parser/tests/helpers.h"

namespace velkor::query {
namespace {

using testing::parse_err;
using testing::parse_ok;
using E = ParseErrorKind;

TEST(Statement, MatchReturnShape) {
  Query q = parse_ok("MATCH (n) RETURN n");
  EXPECT_EQ(q.span, (Span{0, 18}));
  EXPECT_FALSE(q.explain);
  EXPECT_TRUE(q.unions.empty());
  // Must be fatal, because both clauses are indexed below.
  ASSERT_EQ(q.first.clauses.size(), 2u);
  const auto& m = std::get<MatchClause>(q.first.clauses[0]);
  EXPECT_FALSE(m.optional);
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_TRUE(m.parts[0].chain.steps.empty());
  EXPECT_FALSE(m.where.has_value());
  // The blank at byte 9 belongs to neither clause: MATCH ends before it and RETURN starts at 10.
  EXPECT_EQ(m.span, (Span{0, 9}));
  const auto& r = std::get<ReturnClause>(q.first.clauses[1]);
  EXPECT_FALSE(r.distinct);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.order_by.empty());
  EXPECT_FALSE(r.skip || r.limit);
  EXPECT_EQ(r.span, (Span{10, 18}));
  EXPECT_EQ(r.items[0].span, (Span{17, 18}));
}

TEST(Statement, ClauseSpansAndFields) {
  {
    Query q = parse_ok("OPTIONAL MATCH (n) WHERE n.x = 1");
    const auto& m = std::get<MatchClause>(q.first.clauses[0]);
    EXPECT_TRUE(m.optional);
    // The clause span starts at `MATCH`, leaving out `OPTIONAL`, whereas the span of the enclosing
    // query on the next line starts at 0. The WHERE condition is included in both.
    EXPECT_EQ(m.span, (Span{9, 32}));
    EXPECT_EQ(q.first.span, (Span{0, 32}));
    ASSERT_TRUE(m.where);
    EXPECT_EQ(m.where->fmt(), "(n.x = 1)");
  }
  {
    Query q = parse_ok("MERGE (n:A {k: 1}) ON MATCH SET n.seen = true ON CREATE SET n.created = 1, n:New");
    const auto& m = std::get<MergeClause>(q.first.clauses[0]);
    // Actions keep their source order, so ON MATCH comes first here. The comma before `n:New`
    // continues the second action instead of starting a third, which gives it two items.
    ASSERT_EQ(m.actions.size(), 2u);
    EXPECT_FALSE(m.actions[0].on_create);
    EXPECT_TRUE(m.actions[1].on_create);
    EXPECT_EQ(m.actions[1].items.size(), 2u);
    // An action's span runs from its `ON` to its last item, 26 bytes from 19.
    EXPECT_EQ(m.actions[0].span, (Span{19, 45}));
    EXPECT_EQ(m.span.end, 80u);
  }
  {
    Query q = parse_ok("MERGE (n) ON CREATE SET n.x = 1 ON CREATE SET n.y = 2");
    const auto& m = std::get<MergeClause>(q.first.clauses[0]);
    // Repeated ON CREATE parts stay separate; they are neither merged nor rejected.
    ASSERT_EQ(m.actions.size(), 2u);
    EXPECT_TRUE(m.actions[0].on_create && m.actions[1].on_create);
  }
  {
    // One SET covers the four item forms, told apart by what follows the name: `.` sets a
    // property, `+=` merges, `=` replaces and `:` adds labels.
    Query q = parse_ok("SET n.x = 1, n += $props, n = {}, n:A:B");
    const auto& s = std::get<SetClause>(q.first.clauses[0]);
    ASSERT_EQ(s.items.size(), 4u);
    const auto& p = std::get<SetProperty>(s.items[0]);
    // The target covers `n.x` alone, while the item around it runs on to the end of the value,
    // byte 11.
    EXPECT_EQ(p.target.span, (Span{4, 7}));
    EXPECT_EQ(p.span, (Span{4, 11}));
    EXPECT_TRUE(p.target.base.is<VariableExpr>());
    EXPECT_EQ(std::get<SetMerge>(s.items[1]).span, (Span{13, 24}));
    EXPECT_TRUE(std::holds_alternative<SetReplace>(s.items[2]));
    EXPECT_EQ(std::get<SetLabels>(s.items[3]).labels.size(), 2u);
    EXPECT_EQ(s.span, (Span{0, 39}));
  }
  {
    // A blank between `+` and `=` makes no difference; the pair still means a merge.
    Query q = parse_ok("SET n + = 1");
    EXPECT_TRUE(std::holds_alternative<SetMerge>(std::get<SetClause>(q.first.clauses[0]).items[0]));
  }
  {
    Query q = parse_ok("REMOVE n.x, n:A:B");
    const auto& r = std::get<RemoveClause>(q.first.clauses[0]);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(std::get<RemoveProperty>(r.items[0]).target.span, (Span{7, 10}));
    // The span of a label item takes in the variable and both labels, `n:A:B` at 12 to 17.
    EXPECT_EQ(std::get<RemoveLabels>(r.items[1]).span, (Span{12, 17}));
  }
  {
    Query q = parse_ok("DETACH DELETE a, b");
    const auto& d = std::get<DeleteClause>(q.first.clauses[0]);
    EXPECT_TRUE(d.detach);
    EXPECT_EQ(d.exprs.size(), 2u);
    // Here the span includes the leading `DETACH`, unlike OPTIONAL MATCH, whose span leaves its
    // first word out.
    EXPECT_EQ(d.span, (Span{0, 18}));
  }
  {
    Query q = parse_ok("UNWIND [1, 2] AS x");
    const auto& u = std::get<UnwindClause>(q.first.clauses[0]);
    EXPECT_EQ(u.alias.name, "x");
    EXPECT_EQ(u.span, (Span{0, 18}));
  }
  {
    Query q = parse_ok("RETURN DISTINCT n, m AS x ORDER BY n DESC, m SKIP 1 LIMIT 2");
    const auto& r = std::get<ReturnClause>(q.first.clauses[0]);
    EXPECT_TRUE(r.distinct);
    ASSERT_EQ(r.items.size(), 2u);
    // An item's span includes its alias: `m AS x` is 6 bytes from 19.
    EXPECT_EQ(r.items[1].span, (Span{19, 25}));
    ASSERT_EQ(r.order_by.size(), 2u);
    // `DESC` counts toward the sort item's span, {35, 41}. The second key names no direction and
    // so is ascending.
    EXPECT_TRUE(r.order_by[0].descending);
    EXPECT_EQ(r.order_by[0].span, (Span{35, 41}));
    EXPECT_FALSE(r.order_by[1].descending);
    EXPECT_EQ(r.span, (Span{0, 59}));
  }
  {
    Query q = parse_ok("WITH n ORDER BY n.x SKIP 1 LIMIT 2 WHERE n.y > 0 RETURN n");
    const auto& w = std::get<WithClause>(q.first.clauses[0]);
    // In WITH the condition comes after ORDER BY, SKIP and LIMIT and belongs to the clause, so the
    // span reaches 48. The reverse order is an error, listed in the table further down.
    EXPECT_TRUE(w.skip && w.limit && w.where);
    EXPECT_EQ(w.span, (Span{0, 48}));
  }
  {
    Query q = parse_ok("CREATE (a), (b)-[:R]->(c)");
    const auto& c = std::get<CreateClause>(q.first.clauses[0]);
    EXPECT_EQ(c.parts.size(), 2u);
    EXPECT_EQ(c.span, (Span{0, 25}));
  }
}

TEST(Statement, PrefixUnionAndSemicolons) {
  Query plain = parse_ok("MATCH (n) RETURN n");
  Query explained = parse_ok("EXPLAIN MATCH (n) RETURN n");
  EXPECT_TRUE(explained.explain);
  // The prefix is part of the query: 8 bytes for `EXPLAIN ` plus the 18 of the plain statement.
  EXPECT_EQ(explained.span, (Span{0, 26}));
  // The prefix words match in any letter case, but `raw` has to come before `verbose`; the swapped
  // order is among the errors below.
  Query flags = parse_ok("explain raw verbose MATCH (n) RETURN n");
  EXPECT_TRUE(flags.explain && flags.raw && flags.verbose);
  // Branches differ only by the offset of their spans.
  EXPECT_EQ(explained.first.clauses.size(), plain.first.clauses.size());
  // Away from the start of a statement, `explain` is an ordinary function name.
  EXPECT_EQ(parse_ok("MATCH (n) RETURN explain(n)").explain, false);

  // Extra semicolons at the end are accepted, though a statement after one is not.
  parse_ok("MATCH (n) RETURN n;;;");
  Query u = parse_ok("MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b UNION MATCH (c) RETURN c");
  ASSERT_EQ(u.unions.size(), 2u);
  // The flag sits on the branch that follows the keyword, so ALL and plain UNION can be mixed in
  // one query.
  EXPECT_TRUE(u.unions[0].all);
  EXPECT_FALSE(u.unions[1].all);
  // A branch's span starts at its `UNION`, byte 19, not at its first clause.
  EXPECT_EQ(u.unions[0].span, (Span{19, 47}));
  EXPECT_EQ(u.span, (Span{0, 72}));
}

TEST(Statement, Errors) {
  // Text without tokens reports {0, 0} even when it holds comments. A missing clause list gives an
  // empty span at the token found instead, so the second UNION in the sixth row yields {15, 15}.
  // The first variable-length row ends in a stray `)`, yet the pattern is what gets reported, so
  // that check comes before WHERE is parsed. End of input does not imply the kind UnexpectedEof:
  // `SET n` gives UnexpectedToken with an empty span.
  const std::vector<testing::ErrorCase> cases = {
      {"", "query is empty", E::UnexpectedEof, {0, 0}},
      {"  // only\n /* comments */", "query is empty", E::UnexpectedEof, {0, 0}},
      {"EXPLAIN", "query has no clauses", E::UnexpectedEof, {7, 7}},
      {"UNION MATCH (n) RETURN n", "query has no clauses", E::UnexpectedEof, {0, 0}},
      {" ; RETURN 1", "query has no clauses", E::UnexpectedEof, {1, 1}},
      {"RETURN 1 UNION UNION RETURN 2", "query has no clauses", E::UnexpectedEof, {15, 15}},
      {"EXPLAIN VERBOSE RAW MATCH (n) RETURN n", "expected a clause keyword, found `identifier`",
       E::UnexpectedToken, {16, 19}},
      {"MATCH (n); RETURN n", "expected end of input, found `RETURN`", E::UnexpectedToken, {11, 17}},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", "expected end of input, found `MATCH`",
       E::UnexpectedToken, {20, 25}},
      {"OPTIONAL (n)", "expected `MATCH` after `OPTIONAL`", E::UnexpectedToken, {9, 10}},
      {"OPTIONAL", "expected `MATCH` after `OPTIONAL`", E::UnexpectedToken, {8, 8}},
      {"OPTIONAL MATCH (a)-[*1..3]->(b) WHERE )", "OPTIONAL MATCH cannot use variable-length patterns in v0",
       E::OptionalVariableLength, {15, 31}, "see RFC-004 §Drawbacks 5"},
      {"OPTIONAL MATCH (x), (a)-[*2]->(b)", "OPTIONAL MATCH cannot use variable-length patterns in v0",
       E::OptionalVariableLength, {20, 33}, "see RFC-004 §Drawbacks 5"},
      {"WHERE n.x = 1", "expected a clause keyword, found `WHERE`", E::UnexpectedToken, {0, 5}},
      {"WITH n WHERE n.y > 0 ORDER BY n.x", "expected a clause keyword, found `ORDER`",
       E::UnexpectedToken, {21, 26}},
      {"RETURN n LIMIT 5 SKIP 2", "expected a clause keyword, found `SKIP`", E::UnexpectedToken, {17, 21}},
      {"MERGE (a), (b)", "expected a clause keyword, found `,`", E::UnexpectedToken, {9, 10}},
      {"MERGE (n) ON DELETE", "expected `MATCH` or `CREATE` after `ON`", E::UnexpectedToken, {13, 19}},
      {"MERGE (n) ON", "expected `MATCH` or `CREATE` after `ON`", E::UnexpectedToken, {12, 12}},
      {"SET n - 1", "expected `.`, `=`, `+=`, or `:` in SET item", E::UnexpectedToken, {6, 7}},
      {"SET n + 1", "expected `.`, `=`, `+=`, or `:` in SET item", E::UnexpectedToken, {6, 7}},
      {"SET n", "expected `.`, `=`, `+=`, or `:` in SET item", E::UnexpectedToken, {5, 5}},
      {"REMOVE n", "expected `.` or `:` in REMOVE item", E::UnexpectedToken, {8, 8}},
      {"DETACH n", "expected `DELETE`, found `identifier`", E::UnexpectedToken, {7, 8}},
      {"UNWIND [1, 2] x", "expected `AS`, found `identifier`", E::UnexpectedToken, {14, 15}},
      {"MATCH (n) RETURN n ORDER n", "expected `BY`, found `identifier`", E::UnexpectedToken, {25, 26}},
      {"RETURN n AS", "expected identifier, found end of input", E::UnexpectedEof, {11, 11}},
      {"RETURN n AS order", "`ORDER` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {12, 17}, "quote it as `` `ORDER` `` to use it as a label or variable name"},
      {"MATCH (order) RETURN order", "`ORDER` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {7, 12}, "quote it as `` `ORDER` `` to use it as a label or variable name"},
      {"SET n.x = 1, 5", "expected identifier, found `integer literal`", E::UnexpectedToken, {13, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows that name no hint also assert that the error has none.
    testing::expect_error(parse_err(c.text), c);
  }
}

// Clauses of openCypher the dialect lacks, and label tests without parentheses, are named in the
// error rather than reported as a word or a ":" where a clause should start.
TEST(Statement, UnsupportedClausesAreNamed) {
  const std::string schema = "is not supported: indexes follow the schema, not statements";
  const std::string label_test =
      "a label test in WHERE needs parentheses: `(n:Label)`, or `'Label' IN labels(n)` under OR or after WITH";
  // For CREATE the span runs from `CREATE` through `INDEX` or `CONSTRAINT`, so the word between
  // them in `CREATE TEXT INDEX` widens it to {0, 17} without showing in the message. For LOAD CSV
  // the first word alone is marked. A label test is marked at its colon, also after NOT or in the
  // WHERE of a WITH.
  const std::vector<testing::ErrorCase> cases = {
      {"CALL db.labels()", "`CALL` is not supported", E::UnsupportedFeature, {0, 4}},
      {"MATCH (n) call { RETURN 1 } RETURN n", "`CALL` is not supported", E::UnsupportedFeature, {10, 14}},
      {"PROFILE MATCH (n) RETURN n", "`PROFILE` is not supported", E::UnsupportedFeature, {0, 7}},
      {"FOREACH (x IN [1] | CREATE (:X))", "`FOREACH` is not supported: use `UNWIND`",
       E::UnsupportedFeature, {0, 7}},
      {"LOAD CSV FROM 'f.csv' AS row RETURN row", "`LOAD CSV` is not supported", E::UnsupportedFeature, {0, 4}},
      {"USE db MATCH (n) RETURN n", "`USE` is not supported", E::UnsupportedFeature, {0, 3}},
      {"SHOW INDEXES", "`SHOW` is not supported", E::UnsupportedFeature, {0, 4}},
      {"DROP INDEX i", "`DROP` " + schema, E::UnsupportedFeature, {0, 4}},
      {"CREATE INDEX FOR (n:P) ON (n.x)", "`CREATE INDEX` " + schema, E::UnsupportedFeature, {0, 12}},
      {"CREATE TEXT INDEX i FOR (n:P) ON (n.x)", "`CREATE INDEX` " + schema, E::UnsupportedFeature, {0, 17}},
      {"create constraint FOR (n:P) REQUIRE n.x IS UNIQUE", "`CREATE CONSTRAINT` " + schema,
       E::UnsupportedFeature, {0, 17}},
      {"MATCH (n) WHERE n:Person RETURN n", label_test, E::UnsupportedFeature, {17, 18}},
      {"MATCH (n) WHERE n.x = 1 AND NOT n:A RETURN n", label_test, E::UnsupportedFeature, {33, 34}},
      {"MATCH (n) WITH n ORDER BY n.x WHERE n:A RETURN n", label_test, E::UnsupportedFeature, {37, 38}},
      // Quoted, the words are names; a ":" after no WHERE, or after no name, is no label test.
      {"`CALL` db.labels()", "expected a clause keyword, found `identifier`", E::UnexpectedToken, {0, 6}},
      {"CREATE `index` FOR (n:P)", "expected `(`, found `identifier`", E::UnexpectedToken, {7, 14}},
      {"MATCH (n) RETURN n:Person", "expected a clause keyword, found `:`", E::UnexpectedToken, {18, 19}},
      {"MATCH (n) WHERE n.x = 1:A", "expected a clause keyword, found `:`", E::UnexpectedToken, {23, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::expect_error(parse_err(c.text), c);
  }
}

TEST(Statement, AcceptedTexts) {
  // These texts need only parse; the result is dropped and parse_ok records a failure. Several sit
  // right next to rejected forms: `CREATE index =` names a path variable despite the ban on CREATE
  // INDEX, and `(n:Person)` in parentheses is a valid label test. `SET n += 1` shows that the
  // parser does not check the type of the value.
  for (const char* text : {
           "MATCH (`order`) RETURN `order`",
           "OPTIONAL MATCH (a)-[:R]->(b) RETURN a",
           "MATCH (a)-[*1..3]->(b) RETURN a",
           "SET n += 1",
           "RETURN 1 AS `x`; ",
           "MATCH (n) WITH n, count(*) AS c WHERE c > 1 RETURN n ORDER BY c DESC SKIP 0 LIMIT 10",
           "RETURN * ",
           "create (a:Person {name: 'x'})-[:KNOWS {since: 2020}]->(b) return a",
           "CREATE index = (a)-[:R]->(b)",
           "MATCH (n) WHERE (n:Person) AND NOT (n:Admin) RETURN n",
           "RETURN any(x IN xs), reduce(1, 2), exists((n)-->())",
       }) {
    SCOPED_TRACE(text);
    parse_ok(text);
  }
}

}  // namespace
}  // namespace velkor::query
