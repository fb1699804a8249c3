// Filter: keeps the selection entries whose row makes the predicate true; the blocks stay.
#include "query/exec/factor/executor.h"
#include "query/exec/ops/eval.h"

namespace velkor::query::factor {

Result<FactorChunk> filter(walker::Walker& w, const Expr& predicate, FactorChunk input) {
  std::vector<std::uint32_t> kept;
  kept.reserve(input.sel.size());
  for (std::uint32_t b : input.sel) {
    auto v = ops::eval(w, predicate, row_at(input.blocks, b));
    if (!v) return std::unexpected(std::move(v.error()));
    if (ops::is_true(*v)) kept.push_back(b);
  }
  input.sel = std::move(kept);
  return input;
}

}  // namespace velkor::query::factor
