// Filter and UNWIND.
#include <fmt/format.h>

#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"

namespace velkor::query::ops {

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
  if (v->is_null()) return std::nullopt;
  if (!v->get_if<ValueList>()) {
    return std::unexpected(ExecError::runtime(fmt::format("UNWIND requires a list; got {}", v->type_name())));
  }
  return std::optional<RuntimeValue>(std::move(*v));
}

ExecResult<RowList> unwind(const OpContext& w, const op::Unwind& o, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto v = unwind_list(w, o, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) continue;
    auto* list = (*v)->get_if<ValueList>();
    if (auto c = w.check_row_cap(out.size() + list->size()); !c) {
      return std::unexpected(std::move(c.error()));
    }
    for (RuntimeValue& el : *list) {
      Row copy = row;
      copy.bind(o.alias, std::move(el));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace velkor::query::ops
