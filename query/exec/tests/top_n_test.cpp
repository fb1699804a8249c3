// The ORDER BY window: whichever way it is taken (a bounded heap over totally ordered keys, or
// the merge sort of every row), the rows kept are the window of the stable sort, ties in input
// order and NULL last in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "query/exec/ops/top_n.h"

namespace velkor::query {
namespace {

using R = RuntimeValue;

std::vector<SortItem> items(std::vector<bool> descending) {
  std::vector<SortItem> out;
  for (bool d : descending) out.push_back(SortItem{Expr::literal(std::int64_t{0}, Span{}), d});
  return out;
}

// Rows of `width` keys each, row after row.
struct Keys {
  std::size_t width;
  std::vector<R> values;
};

Keys keys_of(std::size_t width, std::vector<R> values) { return Keys{width, std::move(values)}; }

std::vector<std::size_t> window(const Keys& keys, const std::vector<SortItem>& it, std::uint64_t skip,
                                std::uint64_t limit, const ops::RowsBefore* before = nullptr) {
  auto out = ops::ordered_window(
      keys.values.size() / keys.width,
      [&](std::size_t row, std::vector<R>& out) -> ops::ExecResult<void> {
        for (std::size_t c = 0; c < keys.width; ++c) out.push_back(keys.values[row * keys.width + c]);
        return {};
      },
      it, skip, limit, before);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::vector<std::size_t>{};
}

TEST(OrderedWindow, TiesKeepInputOrderAndNullsComeLast) {
  const R null;
  // (n, k): the count descending, then k ascending; rows 1 and 3 tie on both.
  const auto keys = keys_of(2, {R::integer(2), R("b"),  R::integer(3), R("a"), null, R("a"),
                                R::integer(3), R("a"), R::integer(1), null,   R::integer(3), R("c")});
  const auto it = items({true, false});
  struct Case {
    std::uint64_t skip, limit;
    std::vector<std::size_t> rows;
  };
  for (const Case& c : std::vector<Case>{{0, kNoLimit, {1, 3, 5, 0, 4, 2}},
                                          {0, 2, {1, 3}},
                                          {1, 2, {3, 5}},
                                          {4, 5, {4, 2}},
                                          {6, 1, {}},
                                          {0, 0, {}}}) {
    SCOPED_TRACE(::testing::Message() << "skip " << c.skip << " limit " << c.limit);
    EXPECT_EQ(window(keys, it, c.skip, c.limit), c.rows);
  }
}

// Every window of random keys equals the same window of the full order: the heap may take only
// keys that make the comparison a strict weak order (numbers without NaN, with integers a double
// holds exactly; texts; booleans), and otherwise the merge sort decides, as it does unlimited.
// Rows handed over out of their own order (`before`) give the window of the rows in that order.
TEST(OrderedWindow, EveryWindowIsTheFullOrdersWindow) {
  const double nan = std::nan("");
  const std::int64_t wide = (std::int64_t{1} << 53) + 1;
  struct Family {
    const char* name;
    std::vector<R> values;
  };
  const std::vector<Family> families{
      {"integers", {R::integer(1), R::integer(2), R::integer(2), R(), R::integer(-1)}},
      {"integers and floats", {R::integer(1), R(1.0), R(0.5), R(), R::integer(2)}},
      {"texts", {R("a"), R("b"), R(""), R(), R("ab")}},
      {"texts and numbers", {R("a"), R::integer(1), R(0.5), R(), R("1")}},
      {"NaN", {R(nan), R(1.0), R::integer(1), R(), R(2.0)}},
      {"wide integers and floats",
       {R::integer(wide), R::integer(wide - 1), R(static_cast<double>(wide - 1)), R::integer(0), R()}},
      {"lists", {R(ValueList{R::integer(1)}), R(ValueList{}), R::integer(1), R(), R("x")}},
  };
  std::mt19937 rng(7);
  for (const Family& f : families) {
    for (std::size_t width : {1, 2}) {
      for (int round = 0; round < 40; ++round) {
        const std::size_t n = 1 + rng() % 12;
        std::vector<R> values;
        for (std::size_t i = 0; i < n * width; ++i) values.push_back(f.values[rng() % f.values.size()]);
        const auto keys = keys_of(width, values);
        std::vector<bool> directions;
        for (std::size_t c = 0; c < width; ++c) directions.push_back(rng() % 2 == 0);
        const auto it = items(directions);
        const auto full = window(keys, it, 0, kNoLimit);
        ASSERT_EQ(full.size(), n);
        for (std::uint64_t skip = 0; skip <= n; ++skip) {
          for (std::uint64_t limit = 1; skip + limit <= n + 1; ++limit) {
            SCOPED_TRACE(::testing::Message() << f.name << " width " << width << " n " << n << " skip " << skip
                                            << " limit " << limit);
            const std::size_t end = std::min<std::size_t>(n, skip + limit);
            const std::vector<std::size_t> expected(full.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(skip, n)),
                                                    full.begin() + static_cast<std::ptrdiff_t>(end));
            ASSERT_EQ(window(keys, it, skip, limit), expected);
          }
        }
        // The same rows handed over shuffled, their own order stated beside them.
        std::vector<std::size_t> own(n);  // own[j]: the row handed over j-th
        for (std::size_t j = 0; j < n; ++j) own[j] = j;
        std::shuffle(own.begin(), own.end(), rng);
        std::vector<std::size_t> handed_at(n);
        for (std::size_t j = 0; j < n; ++j) handed_at[own[j]] = j;
        std::vector<R> shuffled;
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t c = 0; c < width; ++c) shuffled.push_back(values[own[j] * width + c]);
        }
        const ops::RowsBefore before = [&](std::size_t a, std::size_t b) { return own[a] < own[b]; };
        for (std::uint64_t skip = 0; skip <= n; ++skip) {
          for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, kNoLimit}) {
            SCOPED_TRACE(::testing::Message() << f.name << " shuffled, width " << width << " n " << n << " skip "
                                            << skip << " limit " << limit);
            std::vector<std::size_t> expected;
            for (std::size_t row : window(keys, it, skip, limit)) expected.push_back(handed_at[row]);
            ASSERT_EQ(window(keys_of(width, shuffled), it, skip, limit, &before), expected);
          }
        }
      }
    }
  }
}

// Every row's keys are read, whatever the window: a key that fails fails the query, even past
// the rows kept, and after a key that sends the rows to the full sort.
TEST(OrderedWindow, AKeyThatFailsFailsTheWindow) {
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "after a text among numbers" : "numbers only");
    std::vector<std::size_t> read;
    auto out = ops::ordered_window(
        6,
        [&](std::size_t row, std::vector<R>& keys) -> ops::ExecResult<void> {
          read.push_back(row);
          if (row == 4) return std::unexpected(ExecError::runtime("bad key"));
          keys.push_back(mixed && row == 2 ? R("x") : R::integer(static_cast<std::int64_t>(row)));
          return {};
        },
        items({false}), 0, 1);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().to_string().find("bad key"), std::string::npos);
    EXPECT_EQ(read.back(), 4u);
  }
}

}  // namespace
}  // namespace velkor::query
