// Test helpers: parse and lower a query text, render plans and errors.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/plan/plan_text.h"

namespace velkor::query::testing {

// The lowered plan of `text`, or "error: <LowerError text>"; a parse failure fails the test.
inline std::string lowered(const std::string& text) {
  auto q = parse_statement(text);
  if (!q) {
    ADD_FAILURE() << "parse failed: " << text << ": " << q.error().front().message;
    return "";
  }
  auto r = lower::lower_query(*q);
  if (!r) return "error: " + r.error().to_string();
  return plan_text(r->plan);
}

// The lowered plan of `text`; a parse or lowering failure fails the test and gives an `Empty`
// plan, so the row fails instead of the test reading an error as a result.
inline LogicalPlan lower_ok(const std::string& text) {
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

}  // namespace velkor::query::testing
