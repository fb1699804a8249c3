// Test helpers: a hand-made statistics fixture and parse -> lower -> optimise of query texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "query/optimize/driver.h"
#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/plan/plan_text.h"

namespace velkor::query::testing {

// Person: 1000 nodes (email unique, name indexed, ssn unique and indexed, age 20..40 with 20
// distinct values); City: 100; A: 100; B: 10; P: 10. KNOWS: 5000 edges, out and in degree 5;
// LIVES_IN: 1000 edges, out 1, in 10. 2000 nodes in all.
inline PlannerStats fixture_stats() {
  PlannerStats s;
  auto label = [&](const std::string& name, std::uint64_t count) -> LabelStats& {
    LabelStats& l = s.labels[name];
    l.name = name;
    l.node_count = count;
    return l;
  };
  LabelStats& person = label("Person", 1000);
  person.properties["email"].unique = true;
  person.properties["name"].indexed = true;
  person.properties["ssn"].unique = true;
  person.properties["ssn"].indexed = true;
  PropertyStats& age = person.properties["age"];
  age.min = storage::StatScalar::int64(20);
  age.max = storage::StatScalar::int64(40);
  age.distinct_count = 20;
  age.non_null_count = 1000;
  label("City", 100);
  label("A", 100);
  label("B", 10);
  label("P", 10);
  auto edge = [&](const std::string& name, std::uint64_t count, double out, double in) {
    EdgeTypeStats& e = s.edge_types[name];
    e.name = name;
    e.edge_count = count;
    e.avg_out_degree = out;
    e.avg_in_degree = in;
  };
  edge("KNOWS", 5000, 5.0, 5.0);
  edge("LIVES_IN", 1000, 1.0, 10.0);
  s.total_nodes = 2000;
  s.total_edges = 6000;
  return s;
}

// The lowered plan of `text`; a parse or lowering failure fails the test and gives an `Empty`
// plan, so the row fails instead of the test reading an error as a result.
inline LogicalPlan lowered_plan(const std::string& text) {
  auto q = parse_statement(text);
  if (!q) {
    ADD_FAILURE() << "parse failed: " << text << ": " << q.error().front().message;
    return op::Empty{};
  }
  auto r = lower::lower_query(*q);
  if (!r) {
    ADD_FAILURE() << "lowering failed: " << text << ": " << r.error().to_string();
    return op::Empty{};
  }
  return std::move(r->plan);
}

inline std::string optimized(const std::string& text) {
  return plan_text(optimize::optimize_plan(lowered_plan(text), fixture_stats()));
}

}  // namespace velkor::query::testing
