// The built-in scalar functions of the query language.
//
// `call_function` takes the function name already joined from its dotted parts with "." and
// with its ASCII letters lower-cased, the evaluated arguments in call order and the span of the
// call, which every error carries. Names not in the table fail with "function `{}` is not
// supported in v0" (the aggregates count, sum, avg, min, max and collect among them: the
// planner turns those into the aggregation operator). Unless a function says otherwise, an
// argument of a kind it does not take gives NULL, not an error. Text positions and lengths count
// Unicode scalar values; white space is the Unicode White_Space property.
//
// The families, one file each: entity.cpp (id, elementid, type, labels, keys, properties,
// __label_eq, __path), list.cpp (size/length, head, last, tail, reverse, coalesce, range),
// text.cpp (trim, ltrim, rtrim, tolower, toupper, left, right, substring, replace, split),
// convert.cpp (tostring, tointeger, tofloat, toboolean), math.cpp (abs, sign, ceil, floor,
// round, sqrt), vector.cpp (vector, dot_product, cosine_similarity, euclidean_distance),
// clock.cpp (timestamp).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/exec/expr/evaluate.h"

namespace velkor::query::expr {

using Args = std::vector<RuntimeValue>;

EvalResult call_function(std::string_view name, Args args, Span span, const ExecContext& ctx);
// The same, charging what it builds to the budget of an evaluation in progress.
EvalResult call_function(std::string_view name, Args args, Span span, const ExecContext& ctx,
                         ValueBudget& budget);

// The single argument, or "`{}` expects exactly 1 argument" (the name) for another count.
std::expected<RuntimeValue*, ExecError> expect_one_arg(std::string_view name, Args& args, Span span);

// A vector argument of the vector functions: none when it is NULL; the elements of a Vector; a
// List's numbers as the nearest 32-bit floats ("{}: vector elements must be numeric; got {} at
// index {}" otherwise); any other kind fails with "{} requires vectors; got {}".
std::expected<std::optional<FloatVector>, ExecError> vector_arg(const RuntimeValue& v,
                                                                std::string_view name, Span span);

}  // namespace velkor::query::expr
