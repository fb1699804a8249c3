// Filter and UNWIND.
#include <fmt/format.h>

#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"

namespace velkor::query::ops {

// Passes rows through one at a time and either keeps them or multiplies them. A filter moves a row
// on only when its predicate gives Boolean true, so NULL and non-Boolean results drop it; an
// UNWIND evaluates a list per row and emits one copy of the row per element. Input order is kept,
// and the first error ends the run.
ExecResult<RowList> filter(const OpContext& w, const Expr& predicate, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto v = eval(w, predicate, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (is_true(*v)) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<std::optional<RuntimeValue>> unwind_list(const OpContext& w, const op::Unwind& o, const Row& row) {
  auto v = eval(w, o.expr, row);
  if (!v) return std::unexpected(std::move(v.error()));
  // NULL unwinds to no rows, like an empty list, and is not an error.
  if (v->is_null()) return std::nullopt;
  if (!v->get_if<ValueList>()) {
    return std::unexpected(ExecError::runtime(fmt::format("UNWIND requires a list; got {}", v->type_name())));
  }
  return std::optional<RuntimeValue>(std::move(*v));
}

ExecResult<void> unwind_row(const OpContext& w, const op::Unwind& o, const Row& row,
                            const std::function<ExecResult<void>(Row)>& each) {
  auto v = unwind_list(w, o, row);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return {};
  for (RuntimeValue& el : *(*v)->mut_if<ValueList>()) {
    Row copy = row;
    copy.bind(o.alias, std::move(el));
    if (auto r = each(std::move(copy)); !r) return r;
  }
  return {};
}

ExecResult<RowList> unwind(const OpContext& w, const op::Unwind& o, RowList rows) {
  RowList out;
  MemoryCharge held(w.context());
  for (Row& row : rows) {
    // The row cap is checked as rows are made, before the memory they take is asked for.
    auto done = unwind_row(w, o, row, [&](Row copy) -> ExecResult<void> {
      // The size is asked for with the new row counted: with two rows made, the third is checked
      // as 3.
      if (auto c = w.check_row_cap(out.size() + 1); !c) return c;
      if (auto m = held.add(approx_bytes(copy)); !m) return m;
      out.push_back(std::move(copy));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace velkor::query::ops
