// Execution errors, query limits and binding rows.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "query/exec/context.h"

#include "core/testing/env_var.h"
#include "query/exec/errors.h"
#include "query/exec/memory.h"
#include "query/exec/row.h"
#include "query/options.h"

namespace velkor::query {
namespace {

// Pins the exact text of each error, since callers see these strings. The storage case builds its
// expected text from the storage error's own `to_string`, so only the `storage: ` prefix is fixed
// here.
TEST(ExecError, Texts) {
  const std::vector<std::pair<ExecError, std::string>> cases = {
      {ExecError::eval("m", Span{3, 7}), "EvalError: m at [3..7)"},
      {ExecError::storage(storage::StorageError::precondition("p")),
       "storage: " + storage::StorageError::precondition("p").to_string()},
      {ExecError::runtime(""), "runtime: "},
      {ExecError::constraint_violation("dup"), "constraint violation: dup"},
      {ExecError::timeout(), "query exceeded the configured timeout"},
      {ExecError::row_cap(100), "query exceeded the configured row cap of 100"},
  };
  for (const auto& [e, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(e.to_string(), text);
  }
  // A bare `EvalError` prints the same text as one wrapped by `ExecError::eval`: wrapping adds no
  // prefix.
  EvalError e{"m", Span{3, 7}};
  EXPECT_EQ(e.to_string(), "EvalError: m at [3..7)");
}

// The same storage timeout maps two ways: `from_storage_read` turns it into the query's own
// timeout, while `ExecError::storage` keeps it as a storage error with its text.
TEST(ExecError, StorageTimeoutOfAReadIsATimeoutButACommitKeepsIt) {
  storage::StorageError t = storage::StorageError::Timeout{};
  EXPECT_EQ(ExecError::from_storage_read(t).kind(), ExecError::Kind::Timeout);
  EXPECT_EQ(ExecError::from_storage_read(t).to_string(), "query exceeded the configured timeout");
  EXPECT_EQ(ExecError::storage(t).to_string(), "storage: " + t.to_string());
  // Only the timeout is translated; an invariant error passed through the same call stays of kind
  // `Storage`.
  EXPECT_EQ(ExecError::from_storage_read(storage::StorageError::invariant("x")).kind(),
            ExecError::Kind::Storage);
}

// The memory budget: charges up to it pass, one byte more fails with the budget's text and
// adds nothing; a dropped charge is given back.
TEST(MemoryBudget, ChargesStopAtTheBudgetAndAreGivenBack) {
  ::setenv(kMemoryBudgetEnv, "1000", 1);
  // Must be built while the variable is set. The check after `unsetenv` still sees 1000, so the
  // context keeps the budget it read at construction.
  const ExecContext ctx;
  ::unsetenv(kMemoryBudgetEnv);
  EXPECT_EQ(ctx.memory_budget(), 1000u);
  {
    // Both charges draw on the one budget of `ctx`: 600 + 400 fills it exactly. The inner scope
    // ends their lives before the final check that nothing is held.
    MemoryCharge a(ctx);
    ASSERT_TRUE(a.add(600).has_value());
    MemoryCharge b(ctx);
    ASSERT_TRUE(b.add(400).has_value());
    auto over = b.add(1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(),
              "runtime: query exceeded its memory budget of 1000 bytes: the rows it holds would take more; "
              "narrow the query, or raise the budget with VELKOR_MAX_QUERY_MEMORY");
    EXPECT_EQ(ctx.memory_held(), 1000u);
    // Room freed by one charge can be taken by another: `a` falls to 500 and `b` rises to 500,
    // again 1000 in total.
    a.drop(100);
    EXPECT_TRUE(b.add(100).has_value());
  }
  EXPECT_EQ(ctx.memory_held(), 0u);
  // Anything but a positive number keeps the default, a quarter of physical memory.
  for (const char* text : {"0", "-5", "12x", ""}) {
    SCOPED_TRACE(text);
    ::setenv(kMemoryBudgetEnv, text, 1);
    EXPECT_EQ(QueryOptions::from_env().memory_budget, QueryOptions::default_memory_budget());
  }
  ::unsetenv(kMemoryBudgetEnv);
}

TEST(QueryLimits, AbsentLimitsNeverFire) {
  ExecContext ctx;
  EXPECT_FALSE(ctx.deadline_passed());
  EXPECT_TRUE(ctx.check_rows(UINT64_MAX).has_value());
  EXPECT_TRUE(ctx.check_deadline().has_value());
}

TEST(QueryLimits, RowCapAndDeadline) {
  ExecContext ctx(QueryLimits{.row_cap = 10, .deadline = std::chrono::steady_clock::now()});
  // The cap is inclusive: 10 rows pass and 11 fail.
  EXPECT_TRUE(ctx.check_rows(10).has_value());
  auto over = ctx.check_rows(11);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "query exceeded the configured row cap of 10");
  // A deadline equal to (or before) now has passed.
  EXPECT_TRUE(ctx.deadline_passed());
  EXPECT_EQ(ctx.check_deadline().error().kind(), ExecError::Kind::Timeout);
  ExecContext later(QueryLimits{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)});
  EXPECT_FALSE(later.deadline_passed());
  // A 2^33 x 2^33 cross product saturates and exceeds any cap.
  EXPECT_EQ(saturating_product(1ull << 33, 1ull << 33), UINT64_MAX);
  // The true product is 2^66, which would wrap to 0 in 64 bits and slip under the cap of 10;
  // saturating keeps it above.
  EXPECT_TRUE(ctx.row_cap_exceeded(saturating_product(1ull << 33, 1ull << 33)));
}

TEST(QueryLimits, ValueCapFromEnvironment) {
  constexpr const char* kVar = "VELKOR_MAX_LIST_ELEMENTS";
  const std::uint64_t dflt = QueryOptions::kDefaultValueCap;
  EXPECT_EQ(dflt, 10'000'000u);
  EXPECT_EQ(QueryOptions{}.value_cap, dflt);
  // `value` is the variable's text; `nullopt` leaves it unset, which differs from setting it to an
  // empty string.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t cap;
  };
  // A leading plus is accepted. Zero, a sign of minus, a leading space, trailing letters and a
  // number too large for 64 bits all fall back to the default.
  const Case cases[] = {
      {std::nullopt, dflt}, {"1234", 1234}, {"+1234", 1234}, {"", dflt},  {"0", dflt},
      {"-1", dflt},         {"12x", dflt},  {" 12", dflt},   {"99999999999999999999999", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    core::test_env::EnvVar v(kVar, c.value);
    EXPECT_EQ(QueryOptions::from_env().value_cap, c.cap);
    // A context built without arguments takes its cap from the environment too, so it must be made
    // while `v` is alive.
    EXPECT_EQ(ExecContext().value_cap(), c.cap);
  }
  ExecContext ctx(QueryLimits{}, 5);
  EXPECT_TRUE(ctx.check_value_size(5).has_value());
  // A value over its size cap reports with the row cap's wording, filled with the value cap's
  // number.
  EXPECT_EQ(ctx.check_value_size(6).error().to_string(),
            "query exceeded the configured row cap of 5");
}

TEST(Row, BindReplaceMergeAndOrder) {
  Row r;
  r.bind("n", RuntimeValue::integer(1));
  r.bind("m", RuntimeValue("x"));
  // Binding a name again replaces its value, so the row still has two entries.
  r.bind("n", RuntimeValue::integer(2));
  ASSERT_EQ(r.size(), 2u);
  // `m` comes first although `n` was bound before it.
  EXPECT_EQ(r.begin()->first, "m");
  EXPECT_EQ(*r.get("n"), RuntimeValue::integer(2));
  EXPECT_EQ(r.get("z"), nullptr);
  // `n` collides with a name in `r` and `a` is new but NULL. After the merge the incoming 3
  // replaces 2, and `a` is present as a bound NULL.
  Row b{{"n", RuntimeValue::integer(3)}, {"a", RuntimeValue()}};
  r.merge(b);
  EXPECT_EQ(r, (Row{{"a", RuntimeValue()}, {"m", RuntimeValue("x")}, {"n", RuntimeValue::integer(3)}}));
  Row c;
  // Merges a temporary copy into an empty row, leaving `b` intact for the comparison.
  c.merge(Row(b));
  EXPECT_EQ(c, b);
  // The result tells whether the name was bound, so a second removal returns false.
  EXPECT_TRUE(r.unbind("a"));
  EXPECT_FALSE(r.unbind("a"));
}

}  // namespace
}  // namespace velkor::query
