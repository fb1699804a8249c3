// Filter and UNWIND.
#include <fmt/format.h>

#include "query/exec/memory.h"
#include "query/exec/walker/walker_util.h"

namespace velkor::query::walker {

// Keeps the input order and moves each passing row out of `rows` instead of copying it. The first
// predicate that fails to evaluate ends the whole filter with its error, and the rows kept so far
// are dropped.
ExecResult<RowList> filter(Walker& w, const Expr& predicate, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto v = eval(w, predicate, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (is_true(*v)) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<void> unwind_row(Walker& w, const op::Unwind& o, const Row& row,
                            const std::function<ExecResult<void>(Row)>& each) {
  auto v = eval(w, o.expr, row);
  if (!v) return std::unexpected(std::move(v.error()));
  // NULL gives no rows, as an empty list does; it has to be caught before the list test, which
  // would report it as a type error.
  if (v->is_null()) return {};
  auto* list = v->mut_if<ValueList>();
  if (!list) {
    return std::unexpected(
        ExecError::runtime(fmt::format("UNWIND requires a list; got {}", v->type_name())));
  }
  for (RuntimeValue& el : *list) {
    // Each element needs its own copy of the row's bindings, while the element itself can be
    // moved, since `v` belongs to this call.
    Row copy = row;
    copy.bind(o.alias, std::move(el));
    if (auto r = each(std::move(copy)); !r) return r;
  }
  return {};
}

ExecResult<RowList> unwind(Walker& w, const op::Unwind& o, RowList rows) {
  RowList out;
  // Declared outside the loop so that the memory budget sees the output of all input rows
  // together, not of one row at a time.
  MemoryCharge held(w.context());
  for (Row& row : rows) {
    // The row cap is checked as rows are made, before the memory they take is asked for.
    auto done = unwind_row(w, o, row, [&](Row copy) -> ExecResult<void> {
      if (auto c = w.check_row_cap(out.size() + 1); !c) return c;
      if (auto m = held.add(approx_bytes(copy)); !m) return m;
      out.push_back(std::move(copy));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace velkor::query::walker
