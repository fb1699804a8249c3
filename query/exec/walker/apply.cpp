// Correlated subplans: Argument, SemiApply / AntiSemiApply and PatternList. The right subplan
// runs afresh for every left row, with that row as its outer row.
#include "query/exec/ops/eval.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

// Each left row goes by pointer to the right subplan, where `argument` copies the named bindings
// into a single starting row. `semi_apply` looks only at whether the subplan gave rows, while
// `pattern_list` projects them into a list bound on the left row. Left order is kept, and the
// first error ends the operator.
ExecResult<RowList> argument(const op::Argument& o, const Row* outer) {
  if (!outer) {
    return std::unexpected(ExecError::runtime(
        "Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  Row row;
  for (const std::string& name : o.variables) {
    // A name the outer row lacks stays unbound instead of becoming NULL.
    if (const RuntimeValue* v = outer->get(name)) row.bind(name, *v);
  }
  RowList out;
  out.push_back(std::move(row));
  return out;
}

ExecResult<RowList> semi_apply(Walker& w, const op::SemiApply& o, RowList left) {
  RowList out;
  for (Row& row : left) {
    auto sub = w.execute(*o.right, &row);
    if (!sub) return std::unexpected(std::move(sub.error()));
    // With two subplan rows, empty() is false, so the row stays only when `anti` is false; with
    // none, only when it is true.
    if (sub->empty() == o.anti) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> pattern_list(Walker& w, const op::PatternList& o, RowList left) {
  RowList out;
  out.reserve(left.size());
  for (Row& row : left) {
    auto sub = w.execute(*o.right, &row);
    if (!sub) return std::unexpected(std::move(sub.error()));
    ValueList values;
    values.reserve(sub->size());
    for (const Row& r : *sub) {
      auto v = ops::eval(w, o.projection, r);
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    row.bind(o.alias, RuntimeValue(std::move(values)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
