// The dispatch table of the built-in functions.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "query/exec/functions/families.h"

namespace velkor::query::expr {
namespace {

// Resolves a built-in function by name and runs its handler. Each table row sets exactly one of
// the two handler pointers, and that choice decides who checks the argument count: call_function
// does it for a unary handler, while a variadic handler receives the whole argument vector. The
// Call built for each invocation carries the name, span, context and budget to the handler.
struct Entry {
  std::string_view name;
  fn::Unary unary;        // set for the one-argument functions
  fn::Variadic variadic;  // set for the others
};

// Sorted by name for binary search.
constexpr std::array<Entry, 41> kFunctions = {{
      {"__label_eq", nullptr, fn::label_eq},
      {"__path", nullptr, fn::path},
      {"abs", fn::abs, nullptr},
      {"ceil", fn::ceil, nullptr},
      {"coalesce", nullptr, fn::coalesce},
      {"cosine_similarity", nullptr, fn::cosine_similarity},
      {"dot_product", nullptr, fn::dot_product},
      {"elementid", fn::element_id, nullptr},
      {"euclidean_distance", nullptr, fn::euclidean_distance},
      {"floor", fn::floor, nullptr},
      {"head", fn::head, nullptr},
      {"id", fn::id, nullptr},
      {"keys", fn::keys, nullptr},
      {"labels", fn::labels, nullptr},
      {"last", fn::last, nullptr},
      {"left", nullptr, fn::left},
      {"length", fn::size, nullptr},
      {"ltrim", fn::ltrim, nullptr},
      {"properties", fn::properties, nullptr},
      {"range", nullptr, fn::range},
      {"replace", nullptr, fn::replace},
      {"reverse", fn::reverse, nullptr},
      {"right", nullptr, fn::right},
      {"round", fn::round, nullptr},
      {"rtrim", fn::rtrim, nullptr},
      {"sign", fn::sign, nullptr},
      {"size", fn::size, nullptr},
      {"split", nullptr, fn::split},
      {"sqrt", fn::sqrt, nullptr},
      {"substring", nullptr, fn::substring},
      {"tail", fn::tail, nullptr},
      {"timestamp", nullptr, fn::timestamp},
      {"toboolean", fn::to_boolean, nullptr},
      {"tofloat", fn::to_float, nullptr},
      {"tointeger", fn::to_integer, nullptr},
      {"tolower", fn::to_lower, nullptr},
      {"tostring", fn::to_string, nullptr},
      {"toupper", fn::to_upper, nullptr},
      {"trim", fn::trim, nullptr},
      {"type", fn::type, nullptr},
      {"vector", fn::vector, nullptr},
}};
// A row added out of order stops the build here; otherwise the binary search could miss names that
// are present. Equal neighbours would still pass.
static_assert(std::ranges::is_sorted(kFunctions, {}, &Entry::name));

const Entry* find(std::string_view name) {
  auto end = kFunctions.end();
  auto it = std::lower_bound(kFunctions.begin(), end, name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  // The search stops at the first name not less than the one asked for, so an absent name lands on
  // its successor: "foo" stops at "head". The end test must come first, since "zzz" has no
  // successor to read.
  if (it == end || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

std::expected<RuntimeValue*, ExecError> expect_one_arg(std::string_view name, Args& args, Span span) {
  if (args.size() != 1) {
    return std::unexpected(ExecError::eval(fmt::format("`{}` expects exactly 1 argument", name), span));
  }
  // The pointer borrows from args, so it is valid only while that vector lives and is not resized.
  return &args[0];
}

// Gives a standalone call a budget of its own, which ends with the call.
EvalResult call_function(std::string_view name, Args args, Span span, const ExecContext& ctx) {
  ValueBudget budget(ctx);
  return call_function(name, std::move(args), span, ctx, budget);
}

EvalResult call_function(std::string_view name, Args args, Span span, const ExecContext& ctx,
                         ValueBudget& budget) {
  const Entry* e = find(name);
  if (e == nullptr) {
    return std::unexpected(ExecError::eval(fmt::format("function `{}` is not supported in v0", name), span));
  }
  fn::Call call{e->name, span, ctx, budget};
  if (e->unary != nullptr) {
    auto arg = expect_one_arg(e->name, args, span);
    if (!arg) return std::unexpected(std::move(arg.error()));
    // The first star unwraps the expected, the second follows the pointer into args, which this
    // function owns, so the handler may move the value out.
    return e->unary(**arg, call);
  }
  // No count is checked on this path; timestamp, for one, rejects a non-empty vector itself.
  return e->variadic(args, call);
}

}  // namespace velkor::query::expr
