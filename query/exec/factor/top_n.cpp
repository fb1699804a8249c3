// TopN over a chunk: the same rows in the same order as the walker's TopN, with sort keys
// evaluated over reduced rows (only the variables the sort expressions read, comprehensions and
// EXISTS patterns included) and full rows built only for the entries kept. Which entries the
// window keeps is `ops::ordered_window`'s answer, the one every executor gives.
#include "query/exec/factor/executor.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/top_n.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::factor {

namespace {

Row reduced_row(const FactorChunk& c, std::uint32_t block, const std::set<std::string>& vars) {
  Row row;
  for (const std::string& v : vars) {
    if (const RuntimeValue* value = lookup(c.blocks, block, v)) row.bind(v, *value);
  }
  return row;
}

}  // namespace

Result<Rows> top_n(walker::Walker& w, const std::vector<SortItem>& items, std::uint64_t skip,
                   std::uint64_t limit, const FactorChunk& input) {
  const std::uint64_t n = input.sel.size();
  Rows out;
  auto emit = [&](std::size_t position) { out.push_back(row_at(input.blocks, input.sel[position])); };
  if (items.empty()) {
    for (std::uint64_t i = skip; i < n && i - skip < limit; ++i) emit(static_cast<std::size_t>(i));
    return out;
  }
  std::set<std::string> vars;
  for (const SortItem& s : items) free_variables(s.expr, vars);

  auto kept = ops::ordered_window(
      static_cast<std::size_t>(n),
      [&](std::size_t i, std::vector<RuntimeValue>& keys) -> ops::ExecResult<void> {
        Row row = reduced_row(input, input.sel[i], vars);
        for (const SortItem& s : items) {
          auto v = ops::eval(w, s.expr, row);
          if (!v) return std::unexpected(std::move(v.error()));
          keys.push_back(std::move(*v));
        }
        return {};
      },
      items, skip, limit);
  if (!kept) return std::unexpected(std::move(kept.error()));
  for (std::size_t position : *kept) emit(position);
  return out;
}

}  // namespace velkor::query::factor
