// The small social graph that the query tables run on, and a table runner.
//
//   Person 1 Alice (30, Paris)   Person 2 Bob (25, Berlin)   Person 3 Carol (35, Paris)
//   Person 4 Dave (40, Rome)     Person 5 Eve (28, Berlin)   Person+Admin 6 Frank (50, Rome)
//   City 7 Paris (score 1.0); persons 1 to 5 have score n (an integer)
//   KNOWS: 1->2 (since 2010), 1->3 (2015), 2->3 (2012), 2->4 (2018), 3->4 (2011), 4->5 (2020)
//   LIVES_IN: 1->7, 3->7
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "query/exec/pipeline.h"
#include "query/exec/tests/fake_graph.h"
#include "query/exec/tests/result_text.h"

namespace velkor::query::testing {

struct NodeSpec {
  std::uint8_t n;
  std::vector<std::string> labels;
  ValueMap properties;
};
struct EdgeSpec {
  std::string type;
  // Endpoints are NodeSpec::n values, not positions in the nodes vector: n = 1 sits at index 0.
  std::uint8_t src;
  std::uint8_t dst;
  ValueMap properties;
};
struct GraphSpec {
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
};

inline GraphSpec social_graph() {
  GraphSpec g;
  auto person = [&](std::uint8_t n, const char* name, std::int64_t age, const char* city) {
    g.nodes.push_back({n, {"Person"}, {{"name", RuntimeValue(name)}, {"age", RuntimeValue(age)},
                                       {"city", RuntimeValue(city)}, {"score", RuntimeValue(std::int64_t{n})}}});
  };
  person(1, "Alice", 30, "Paris");
  person(2, "Bob", 25, "Berlin");
  person(3, "Carol", 35, "Paris");
  person(4, "Dave", 40, "Rome");
  person(5, "Eve", 28, "Berlin");
  // Frank has no score and no edge touches him, so he covers the missing-property and
  // isolated-node cases.
  g.nodes.push_back({6, {"Person", "Admin"}, {{"name", RuntimeValue("Frank")}, {"age", RuntimeValue(std::int64_t{50})},
                                              {"city", RuntimeValue("Rome")}}});
  // This score is a double while persons hold std::int64_t, so Paris (1.0) and Alice (1) are
  // numerically equal but differ in type.
  g.nodes.push_back({7, {"City"}, {{"name", RuntimeValue("Paris")}, {"score", RuntimeValue(1.0)}}});
  auto knows = [&](std::uint8_t a, std::uint8_t b, std::int64_t since) {
    g.edges.push_back({"KNOWS", a, b, {{"since", RuntimeValue(since)}}});
  };
  // Each KNOWS edge runs from a lower to a higher number, so there are no cycles. Several routes
  // can join one pair: 1 reaches 4 by 1-2-4, 1-3-4 and 1-2-3-4. Adding an edge changes such path
  // counts.
  knows(1, 2, 2010);
  knows(1, 3, 2015);
  knows(2, 3, 2012);
  knows(2, 4, 2018);
  knows(3, 4, 2011);
  knows(4, 5, 2020);
  g.edges.push_back({"LIVES_IN", 1, 7, {}});
  g.edges.push_back({"LIVES_IN", 3, 7, {}});
  return g;
}

inline FakeGraph fake_graph(const GraphSpec& spec) {
  FakeGraph g;
  // Nodes go in first, so an edge's endpoints are already in the graph when it is added.
  for (const auto& n : spec.nodes) g.node(n.n, n.labels, n.properties);
  for (const auto& e : spec.edges) g.edge(e.type, e.src, e.dst, e.properties);
  return g;
}

inline FakeGraph social_fake_graph() { return fake_graph(social_graph()); }

struct Case {
  const char* query;
  const char* expected;  // rows_text, or the error message
};

using Runner = std::function<std::expected<QueryOutput, QueryError>(std::string_view, const Params&)>;

// One runner and one set of params serve the whole table. EXPECT_EQ doesn't abort, so a mismatch
// still lets later cases run.
inline void run_cases(const std::vector<Case>& cases, const Params& params, const Runner& run) {
  for (const Case& c : cases) {
    // Adds the query text to any failure reported in this iteration, since all cases share the
    // same assertion lines.
    SCOPED_TRACE(c.query);
    auto out = run(c.query, params);
    if (!out) {
      EXPECT_EQ(out.error().message, c.expected);
      // A failed result holds no QueryOutput, so it must not reach the dereference below.
      continue;
    }
    EXPECT_EQ(rows_text(*out), c.expected);
  }
}

}  // namespace velkor::query::testing
