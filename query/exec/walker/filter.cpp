// Filter and UNWIND.
#include <fmt/format.h>

#include "query/exec/memory.h"
#include "query/exec/walker/walker_util.h"

namespace velkor::query::walker {

ExecResult<RowList> filter(Walker& w, const Expr& predicate, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto v = eval(w, predicate, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (is_true(*v)) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> unwind(Walker& w, const op::Unwind& o, RowList rows) {
  RowList out;
  MemoryCharge held(w.context());
  for (Row& row : rows) {
    auto v = eval(w, o.expr, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) continue;
    auto* list = v->mut_if<ValueList>();
    if (!list) {
      return std::unexpected(
          ExecError::runtime(fmt::format("UNWIND requires a list; got {}", v->type_name())));
    }
    if (auto c = w.check_row_cap(out.size() + list->size()); !c) {
      return std::unexpected(std::move(c.error()));
    }
    for (RuntimeValue& el : *list) {
      Row copy = row;
      copy.bind(o.alias, std::move(el));
      if (auto m = held.add(approx_bytes(copy)); !m) return std::unexpected(std::move(m.error()));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace velkor::query::walker
