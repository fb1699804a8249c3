// The built-in functions as the dispatch table sees them; one family a file.
#pragma once

#include "query/exec/functions/builtins.h"

namespace velkor::query::expr::fn {

// Everything a built-in needs besides its arguments.
struct Call {
  std::string_view name;
  Span span;
  const ExecContext& ctx;

  ExecError error(std::string message) const { return ExecError::eval(std::move(message), span); }
};

// One-argument functions receive the argument alone (the count is checked by the caller).
using Unary = EvalResult (*)(const RuntimeValue& arg, const Call& call);
// The others receive every argument.
using Variadic = EvalResult (*)(Args& args, const Call& call);

// entity.cpp
EvalResult id(const RuntimeValue&, const Call&);
EvalResult element_id(const RuntimeValue&, const Call&);
EvalResult type(const RuntimeValue&, const Call&);
EvalResult labels(const RuntimeValue&, const Call&);
EvalResult keys(const RuntimeValue&, const Call&);
EvalResult properties(const RuntimeValue&, const Call&);
EvalResult label_eq(Args&, const Call&);
EvalResult path(Args&, const Call&);
// list.cpp
EvalResult size(const RuntimeValue&, const Call&);
EvalResult head(const RuntimeValue&, const Call&);
EvalResult last(const RuntimeValue&, const Call&);
EvalResult tail(const RuntimeValue&, const Call&);
EvalResult reverse(const RuntimeValue&, const Call&);
EvalResult coalesce(Args&, const Call&);
EvalResult range(Args&, const Call&);
// text.cpp
EvalResult trim(const RuntimeValue&, const Call&);
EvalResult ltrim(const RuntimeValue&, const Call&);
EvalResult rtrim(const RuntimeValue&, const Call&);
EvalResult to_lower(const RuntimeValue&, const Call&);
EvalResult to_upper(const RuntimeValue&, const Call&);
EvalResult left(Args&, const Call&);
EvalResult right(Args&, const Call&);
EvalResult substring(Args&, const Call&);
EvalResult replace(Args&, const Call&);
EvalResult split(Args&, const Call&);
// convert.cpp
EvalResult to_string(const RuntimeValue&, const Call&);
EvalResult to_integer(const RuntimeValue&, const Call&);
EvalResult to_float(const RuntimeValue&, const Call&);
EvalResult to_boolean(const RuntimeValue&, const Call&);
// math.cpp
EvalResult abs(const RuntimeValue&, const Call&);
EvalResult sign(const RuntimeValue&, const Call&);
EvalResult ceil(const RuntimeValue&, const Call&);
EvalResult floor(const RuntimeValue&, const Call&);
EvalResult round(const RuntimeValue&, const Call&);
EvalResult sqrt(const RuntimeValue&, const Call&);
// vector.cpp
EvalResult vector(const RuntimeValue&, const Call&);
EvalResult dot_product(Args&, const Call&);
EvalResult cosine_similarity(Args&, const Call&);
EvalResult euclidean_distance(Args&, const Call&);
// clock.cpp
EvalResult timestamp(Args&, const Call&);

// Characters (Unicode scalar values; an ill-formed sequence counts as one) of UTF-8 text.
std::size_t char_count(std::string_view s);
// The byte offset where character k starts, or s.size() when s has at most k characters.
std::size_t char_offset(std::string_view s, std::uint64_t k);

// Shared by the text family and the conversions.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s, bool start, bool end);

}  // namespace velkor::query::expr::fn
