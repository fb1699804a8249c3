// The expression evaluator: the value of one expression against one binding row.
//
// `evaluate` is synchronous and reads no storage: whatever needs storage (EXISTS predicates,
// pattern comprehensions) must have become plan operators first, and is refused here. It
// changes neither the row nor the parameters. Sub-expressions are evaluated depth first, left to
// right, each completely (AND and OR do not short-circuit); the first error is the result.
//
// Three-valued logic: NULL operands give NULL; AND, OR and XOR treat every non-boolean as
// unknown; a value of the wrong kind in a property access, subscript, slice, comparison, string
// predicate, NOT, minus or built-in function gives NULL. Errors are kept for unbound names,
// missing parameters, operator kind mismatches, integer division by zero, invalid regular
// expressions and the built-in functions' argument checks. Every evaluation failure is an
// ExecError of kind Eval carrying the failing construct's span; the only other error is
// ExecError::RowCap when one evaluation would build or copy more than the context's value cap
// allows, and the memory-budget error when what it builds would pass the query's memory budget
// (query/exec/expr/budget.h).
//
// The context supplies the value cap and the per-query cache of compiled regular expressions;
// a context may be shared between threads.
#pragma once

#include <compare>
#include <expected>
#include <utility>

#include "query/ast/expr.h"
#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/expr/budget.h"
#include "query/exec/row.h"
#include "query/exec/value.h"

namespace velkor::query::expr {

using EvalResult = std::expected<RuntimeValue, ExecError>;

EvalResult evaluate(const Expr& e, const Row& row, const Params& params, const ExecContext& ctx);

// True exactly for Bool true: how filters, CASE without operand and comprehension filters read a
// value (false, NULL and every other kind are not true).
inline bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// The language's ordering: less, equivalent, greater, or unordered when the pair has no order
// (NULL on either side, NaN, different kinds other than integer with float, and lists, maps,
// nodes, relationships, bytes, vectors and paths). Integers meet floats as the nearest double.
std::partial_ordering compare_values(const RuntimeValue& a, const RuntimeValue& b);

// The language's "=" on non-NULL operands (false when either is NULL): integers equal floats
// numerically, nodes by id, relationships by type and end points, lists and maps structurally;
// bytes, vectors and paths are never equal at the top level.
bool values_equal(const RuntimeValue& a, const RuntimeValue& b);

// The own steps of the binary, IN, subscript, slice and string-predicate kinds on evaluated
// operands.
EvalResult eval_binary(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx);
// The same, charging what it builds to the budget of an evaluation in progress.
EvalResult eval_binary(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx, ValueBudget& budget);
RuntimeValue eval_in(const RuntimeValue& element, const RuntimeValue& list);
RuntimeValue eval_subscript(const RuntimeValue& target, const RuntimeValue& index);
RuntimeValue eval_slice(const RuntimeValue& target, const RuntimeValue* lower,
                        const RuntimeValue* upper);
// The [from, to) element range `eval_slice` takes from a list of `size` elements (from == to
// when it is empty).
std::pair<std::size_t, std::size_t> slice_bounds(std::size_t size, const RuntimeValue* lower,
                                                 const RuntimeValue* upper);
RuntimeValue eval_string_predicate(StringMatchOp op, const RuntimeValue& l, const RuntimeValue& r);

}  // namespace velkor::query::expr
