// The built-in functions as the dispatch table sees them; one family a file.
#pragma once

#include "query/exec/functions/builtins.h"

namespace velkor::query::expr::fn {

// Everything a built-in needs besides its arguments.
struct Call {
  std::string_view name;
  Span span;
  const ExecContext& ctx;
  ValueBudget& budget;  // what the evaluation may still build

  ExecError error(std::string message) const { return ExecError::eval(std::move(message), span); }
};

// Charges a text result of `bytes` bytes before it is built.
inline std::expected<void, ExecError> charge_text(std::uint64_t bytes, const Call& call) {
  return call.budget.charge(text_weight(bytes), text_bytes(bytes));
}

// A list of texts, charged before it is built: `for_each(f)` calls `f(std::string_view)` once
// per element, in order, and is called twice (once to weigh, once to build).
template <class ForEach>
EvalResult text_list(const Call& call, ForEach for_each) {
  std::uint64_t n = 0, weight = 1, bytes = 0;
  for_each([&](std::string_view t) {
    ++n;
    weight += text_weight(t.size());
    bytes += text_bytes(t.size()) - sizeof(RuntimeValue);
  });
  if (auto ok = call.budget.charge(weight, bytes + list_bytes(n)); !ok) return std::unexpected(ok.error());
  ValueList out;
  out.reserve(n);
  for_each([&](std::string_view t) { out.emplace_back(t); });
  return RuntimeValue(std::move(out));
}

// One-argument functions receive the argument alone (the count is checked by the caller); it
// is theirs, so they may move parts of it into the result.
using Unary = EvalResult (*)(RuntimeValue& arg, const Call& call);
// The others receive every argument.
using Variadic = EvalResult (*)(Args& args, const Call& call);

// entity.cpp
EvalResult id(RuntimeValue&, const Call&);
EvalResult element_id(RuntimeValue&, const Call&);
EvalResult type(RuntimeValue&, const Call&);
EvalResult labels(RuntimeValue&, const Call&);
EvalResult keys(RuntimeValue&, const Call&);
EvalResult properties(RuntimeValue&, const Call&);
EvalResult label_eq(Args&, const Call&);
EvalResult path(Args&, const Call&);
// list.cpp
EvalResult size(RuntimeValue&, const Call&);
EvalResult head(RuntimeValue&, const Call&);
EvalResult last(RuntimeValue&, const Call&);
EvalResult tail(RuntimeValue&, const Call&);
EvalResult reverse(RuntimeValue&, const Call&);
EvalResult coalesce(Args&, const Call&);
EvalResult range(Args&, const Call&);
// text.cpp
EvalResult trim(RuntimeValue&, const Call&);
EvalResult ltrim(RuntimeValue&, const Call&);
EvalResult rtrim(RuntimeValue&, const Call&);
EvalResult to_lower(RuntimeValue&, const Call&);
EvalResult to_upper(RuntimeValue&, const Call&);
EvalResult left(Args&, const Call&);
EvalResult right(Args&, const Call&);
EvalResult substring(Args&, const Call&);
EvalResult replace(Args&, const Call&);
EvalResult split(Args&, const Call&);
// convert.cpp
EvalResult to_string(RuntimeValue&, const Call&);
EvalResult to_integer(RuntimeValue&, const Call&);
EvalResult to_float(RuntimeValue&, const Call&);
EvalResult to_boolean(RuntimeValue&, const Call&);
// math.cpp
EvalResult abs(RuntimeValue&, const Call&);
EvalResult sign(RuntimeValue&, const Call&);
EvalResult ceil(RuntimeValue&, const Call&);
EvalResult floor(RuntimeValue&, const Call&);
EvalResult round(RuntimeValue&, const Call&);
EvalResult sqrt(RuntimeValue&, const Call&);
// vector.cpp
EvalResult vector(RuntimeValue&, const Call&);
EvalResult dot_product(Args&, const Call&);
EvalResult cosine_similarity(Args&, const Call&);
EvalResult euclidean_distance(Args&, const Call&);
// clock.cpp
EvalResult timestamp(Args&, const Call&);

// Characters (Unicode scalar values; an ill-formed sequence counts as one) of UTF-8 text.
std::size_t char_count(std::string_view s);
// The byte offset where character k starts, or s.size() when s has at most k characters.
std::size_t char_offset(std::string_view s, std::uint64_t k);

}  // namespace velkor::query::expr::fn
