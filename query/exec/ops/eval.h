// Small helpers every operator uses: expression evaluation against a row, the mapping of read
// failures, and the predicate test.
#pragma once

#include <expected>
#include <utility>

#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/op_context.h"

namespace velkor::query::ops {

inline ExecResult<RuntimeValue> eval(const Expr& e, const Row& row, const Params& params,
                                     const ExecContext& ctx) {
  return expr::evaluate(e, row, params, ctx);
}

inline ExecResult<RuntimeValue> eval(const OpContext& w, const Expr& e, const Row& row) {
  return eval(e, row, w.params(), w.context());
}

// A read result as the operators report it: a timeout becomes the query timeout.
template <class T>
ExecResult<T> read(ReadResult<T> r) {
  if (!r) return std::unexpected(ExecError::from_storage_read(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Filters keep a row only for Boolean true.
inline bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b && *b;
}

}  // namespace velkor::query::ops
