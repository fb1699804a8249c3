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

inline LogicalPlan lower_ok(const std::string& text) {
  auto q = parse_statement(text);
  EXPECT_TRUE(q.has_value()) << text;
  auto r = lower::lower_query(*q);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return std::move(r->plan);
}

}  // namespace velkor::query::testing
