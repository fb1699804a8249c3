/*
 * Runs `no_throw` over a table of bodies that return or throw, and compares what comes back with
 * the expected value or error text.
 */
#include "platform/runtime/no_throw.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::platform::runtime {
namespace {

struct LayerError {
  std::string text;
};
// The prefix marks errors built from a caught exception; a body's own error must come back without
// it, as "own" does.
LayerError make_error(std::string_view what) { return {"layer: " + std::string(what)}; }

TEST(NoThrow, StandardExceptionsBecomeErrorValues) {
  struct Case {
    const char* name;
    std::function<std::expected<int, LayerError>()> body;
    std::string error;  // empty: the body's own value
  } cases[] = {
      {"value", [] { return std::expected<int, LayerError>(7); }, ""},
      {"own error", [] { return std::expected<int, LayerError>(std::unexpected(LayerError{"own"})); }, "own"},
      {"allocation failure", []() -> std::expected<int, LayerError> { throw std::bad_alloc(); }, "layer: out of memory"},
      {"length error", []() -> std::expected<int, LayerError> {
         std::vector<int> v;
         // One element past the limit makes `reserve` throw `std::length_error` before it tries to
         // allocate.
         v.reserve(v.max_size() + 1);
         return 0;
       },
       "layer: vector::reserve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = no_throw(make_error, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace velkor::platform::runtime
