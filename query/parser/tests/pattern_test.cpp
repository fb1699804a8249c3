/*
 * Checks how graph patterns inside MATCH are parsed: nodes, relationships, directions, hop bounds
 * and the shortest-path wrappers. Accepted patterns go through part_of, which wraps the text in a
 * full statement and hands back the first pattern part for inspection. Rejected ones go through
 * parse_err and are compared by message and kind, and in the error table by span and hint too.
 * Expected spans are offsets in the whole statement, so the leading `MATCH ` is counted in them.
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

// The first pattern part of `MATCH <text> RETURN 1` (spans offset by 6).
PatternPart part_of(const std::string& text) {
  Query q = parse_ok("MATCH " + text + " RETURN 1");
  // parse_ok returns an empty Query after recording a failure, so this keeps the index below
  // within bounds and lets the test go on with an empty part.
  if (q.first.clauses.empty()) return {};
  return std::get<MatchClause>(q.first.clauses[0]).parts.at(0);
}

TEST(Pattern, FullRelationship) {
  // The second type may repeat the colon after the bar. The node `(a)` takes bytes 6 to 9 and the
  // relationship text is 38 bytes long, which gives its span {9, 47}, arrowheads included.
  PatternPart p = part_of("(a)-[r:KNOWS|:LIKES*1..3 {since: 2020}]->(b)");
  ASSERT_EQ(p.chain.steps.size(), 1u);
  const RelPattern& r = p.chain.steps[0].rel;
  ASSERT_TRUE(r.variable);
  EXPECT_EQ(r.variable->name, "r");
  ASSERT_EQ(r.types.size(), 2u);
  EXPECT_EQ(r.types[0].name, "KNOWS");
  EXPECT_EQ(r.types[1].name, "LIKES");
  EXPECT_EQ(r.var_length, (VarLength{1, 3}));
  ASSERT_TRUE(r.properties);
  EXPECT_EQ(std::get<MapLiteral>(*r.properties).entries.size(), 1u);
  EXPECT_EQ(r.direction, Direction::Right);
  EXPECT_EQ(r.span, (Span{9, 47}));
  EXPECT_EQ(p.chain.span, (Span{6, 50}));
  // With neither a path variable nor a wrapper, the part covers just its chain.
  EXPECT_EQ(p.span, p.chain.span);
}

TEST(Pattern, StepsAndDirections) {
  struct Case {
    std::string text;
    std::vector<Direction> dirs;
  };
  const std::vector<Case> cases = {
      {"(a)<-[:R]-(b)", {Direction::Left}},
      {"(a)-[:R]-(b)", {Direction::Undirected}},
      {"(a)-->(b)", {Direction::Right}},
      {"(a)<--(b)", {Direction::Left}},
      {"(a)-[r]-(b)-[s]->(c)", {Direction::Undirected, Direction::Right}},
      {"(a)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PatternPart p = part_of(c.text);
    ASSERT_EQ(p.chain.steps.size(), c.dirs.size());
    for (std::size_t i = 0; i < c.dirs.size(); ++i) EXPECT_EQ(p.chain.steps[i].rel.direction, c.dirs[i]);
  }
  PatternPart bare = part_of("(a)--(b)");
  const RelPattern& r = bare.chain.steps.at(0).rel;
  // The operands are optionals; || converts each to bool, so one assertion covers the absence of
  // the three fields.
  EXPECT_FALSE(r.variable || r.var_length || r.properties);
  EXPECT_TRUE(r.types.empty());
  EXPECT_EQ(r.direction, Direction::Undirected);
  EXPECT_EQ(r.span, (Span{9, 11}));
}

TEST(Pattern, HopBounds) {
  struct Case {
    std::string rel;
    std::optional<VarLength> bounds;  // none: must fail with `message`
    std::string message;
    // The default serves the rows with a missing or unusable bound; rows whose numbers are present
    // but out of range or reversed override it.
    E kind = E::UnboundedVariableLength;
  };
  // A single number sets both ends, so `*3` is 3..3, and a missing lower end counts as 1, so
  // `*..4` is 1..4. Zero hops are allowed. 4294967295 is 2^32 - 1, the largest bound accepted.
  // `*1.5` lexes as a float, so it fails like a star without bounds.
  const std::vector<Case> cases = {
      {"-[*3]->", VarLength{3, 3}},
      {"-[*..4]->", VarLength{1, 4}},
      {"-[*0..2]->", VarLength{0, 2}},
      {"-[*0]->", VarLength{0, 0}},
      {"-[*1..4294967295]->", VarLength{1, 4294967295u}},
      {"-[*]->", std::nullopt, "variable-length pattern requires explicit min..max bounds in v0"},
      {"-[*1.5]->", std::nullopt, "variable-length pattern requires explicit min..max bounds in v0"},
      {"-[*2..]->", std::nullopt, "variable-length upper bound is required in v0"},
      {"-[*..]->", std::nullopt, "variable-length upper bound is required in v0"},
      {"-[*5..2]->", std::nullopt, "invalid variable-length range *5..2", E::InvalidNumber},
      // Bounds beyond 32 bits are out of range, not truncated.
      {"-[*1..4294967296]->", std::nullopt, "invalid variable-length range *1..4294967296", E::InvalidNumber},
      {"-[*4294967296]->", std::nullopt, "invalid variable-length range *4294967296..4294967296", E::InvalidNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string text = "(a)" + c.rel + "(b)";
    if (c.bounds) {
      EXPECT_EQ(part_of(text).chain.steps.at(0).rel.var_length, c.bounds);
      // Rows with bounds end here; the rest must fail to parse.
      continue;
    }
    ParseError e = parse_err("MATCH " + text);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.kind);
  }
  // Spans and hints of the bound errors.
  ParseError star = parse_err("MATCH (a)-[*]->(b)");
  EXPECT_EQ(star.span, (Span{11, 12}));
  EXPECT_EQ(star.hint, "see RFC-004 §Out-of-scope: variable-length without upper bound");
  ParseError upper = parse_err("MATCH (a)-[*2..]->(b)");
  // The missing upper bound is reported at the token found in its place, here the `]` at byte 15.
  // When the input ends there, the span is empty, as in the next check.
  EXPECT_EQ(upper.span, (Span{15, 16}));
  EXPECT_EQ(upper.hint, "write `*N..M` with finite M");
  EXPECT_EQ(parse_err("MATCH (a)-[*2..").span, (Span{15, 15}));
  ParseError range = parse_err("MATCH (a)-[*5..2]->(b)");
  // A reversed range is marked at the star, not at its numbers.
  EXPECT_EQ(range.span, (Span{11, 12}));
  EXPECT_FALSE(range.hint);
}

TEST(Pattern, PartsAndNodes) {
  PatternPart sp = part_of("p = shortestPath((a)-[:R*1..5]->(b))");
  ASSERT_TRUE(sp.variable);
  EXPECT_EQ(sp.variable->name, "p");
  EXPECT_EQ(sp.shortest, ShortestPathMode::Shortest);
  // The span starts at the path variable and ends with the inner chain at 41, ahead of the
  // wrapper's closing parenthesis.
  EXPECT_EQ(sp.span, (Span{6, 41}));
  // The wrapper names match in any letter case, but a quoted name is not taken as a wrapper, as
  // the error table below shows.
  EXPECT_EQ(part_of("ALLSHORTESTPATHS((a)-[*1..2]-(b))").shortest, ShortestPathMode::AllShortest);
  EXPECT_FALSE(part_of("(a)").shortest);

  PatternPart n = part_of("(n:Person:Admin {name: $x})");
  EXPECT_EQ(n.chain.start.labels.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<MapLiteral>(*n.chain.start.properties));
  PatternPart param = part_of("(n $p)-[r $q]->()");
  // The name is stored without its `$`, while the span includes it: `$p` sits at bytes 9 to 11.
  EXPECT_EQ(std::get<PatternParameter>(*param.chain.start.properties),
            (PatternParameter{"p", Span{9, 11}}));
  EXPECT_EQ(std::get<PatternParameter>(*param.chain.steps[0].rel.properties).name, "q");
  PatternPart anon = part_of("(:Person)");
  EXPECT_FALSE(anon.chain.start.variable);
  PatternPart empty = part_of("()");
  EXPECT_FALSE(empty.chain.start.variable || empty.chain.start.properties);
  EXPECT_TRUE(empty.chain.start.labels.empty());
  PatternPart quoted = part_of("(`match`)");
  EXPECT_EQ(quoted.chain.start.variable->name, "match");
  // Quoting turns a keyword into a name, and the flag remembers that it was quoted.
  EXPECT_TRUE(quoted.chain.start.variable->quoted);
}

TEST(Pattern, Errors) {
  // Rows without a fifth value expect no hint at all, since expect_error compares that field too.
  // Errors at the end of the input carry an empty span there, such as {14, 14}. Messages give a
  // reserved word in capitals however it was typed, and a double arrow is marked over the whole
  // relationship, {9, 17}.
  const std::vector<testing::ErrorCase> cases = {
      {"MATCH (a)<-[:R]->(b)", "relationship cannot be both `<-` and `->`", E::UnexpectedToken, {9, 17}},
      {"MATCH (a)-(b)", "expected `-`, found `(`", E::UnexpectedToken, {10, 11}},
      {"MATCH (n:A|B)", "expected `)`, found `|`", E::UnexpectedToken, {10, 11}, "while parsing node pattern"},
      {"MATCH (a)-[r:R", "expected `]`, found `<eof>`", E::UnexpectedEof, {14, 14}, "while parsing relationship pattern"},
      {"MATCH (match)", "`MATCH` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {7, 12}, "quote it as `` `MATCH` `` to use it as a label or variable name"},
      {"MATCH (a)-[null]->(b)", "`NULL` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {11, 15}, "quote it as `` `NULL` `` to use it as a label or variable name"},
      {"MATCH `shortestPath`((a))", "expected `(`, found `identifier`", E::UnexpectedToken, {6, 20}},
      {"MATCH shortestPath((a)", "expected `)`, found `<eof>`", E::UnexpectedEof, {22, 22}},
      {"MATCH (", "expected `)`, found `<eof>`", E::UnexpectedEof, {7, 7}, "while parsing node pattern"},
      {"MATCH", "expected `(`, found `<eof>`", E::UnexpectedEof, {5, 5}},
      {"MATCH (a {k 1})", "expected `:`, found `integer literal`", E::UnexpectedToken, {12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::expect_error(parse_err(c.text), c);
  }
}

TEST(Pattern, CopyAndEquality) {
  PatternPart a = part_of("(a:L {k: [1, 2.5]})-[r:T*1..2]->(b)");
  PatternPart b = a;
  EXPECT_EQ(a, b);
  // Changing the copy must leave the original alone; if the two shared their steps, they would
  // still compare equal.
  b.chain.steps[0].rel.direction = Direction::Left;
  EXPECT_NE(a, b);
  PatternPart c = a;
  c.chain.start.span.start += 1;  // spans take part in equality
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace velkor::query
