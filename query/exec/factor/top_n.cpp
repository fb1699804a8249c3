// TopN over a chunk: the same rows in the same order as the walker's sort-then-window, with sort
// keys evaluated over reduced rows (only the variables the sort expressions read, comprehensions
// and EXISTS patterns included) and full rows built only for the entries kept. Under a LIMIT
// below the input size a bounded max-heap holds at most SKIP + LIMIT candidates.
#include <algorithm>
#include <queue>

#include "query/exec/factor/executor.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::factor {

namespace {

struct Candidate {
  std::vector<RuntimeValue> keys;
  std::uint64_t sequence = 0;
  std::uint32_t position = 0;  // selection entry
};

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
  auto emit = [&](std::uint32_t position) { out.push_back(row_at(input.blocks, input.sel[position])); };
  if (items.empty()) {
    for (std::uint64_t i = skip; i < n && i - skip < limit; ++i) emit(static_cast<std::uint32_t>(i));
    return out;
  }
  std::set<std::string> vars;
  for (const SortItem& s : items) free_variables(s.expr, vars);

  // Total order: the ORDER BY comparison, then the selection position.
  auto less = [&](const Candidate& a, const Candidate& b) {
    auto c = ops::order_by_compare(a.keys, b.keys, items);
    if (c != 0) return c < 0;
    return a.sequence < b.sequence;
  };
  const std::uint64_t k = skip > kNoLimit - limit ? kNoLimit : skip + limit;
  const bool heap = limit != kNoLimit && k != 0 && k < n;
  std::vector<Candidate> kept;
  kept.reserve(heap ? k + 1 : n);
  for (std::uint64_t i = 0; i < n; ++i) {
    Row row = reduced_row(input, input.sel[i], vars);
    Candidate c{{}, i, static_cast<std::uint32_t>(i)};
    c.keys.reserve(items.size());
    for (const SortItem& s : items) {
      auto v = ops::eval(w, s.expr, row);
      if (!v) return std::unexpected(std::move(v.error()));
      c.keys.push_back(std::move(*v));
    }
    if (!heap) {
      kept.push_back(std::move(c));
    } else if (kept.size() < k) {
      kept.push_back(std::move(c));
      std::push_heap(kept.begin(), kept.end(), less);
    } else if (less(c, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), less);
      kept.back() = std::move(c);
      std::push_heap(kept.begin(), kept.end(), less);
    }
  }
  std::sort(kept.begin(), kept.end(), less);
  for (std::uint64_t i = skip; i < kept.size() && i - skip < limit; ++i) emit(kept[i].position);
  return out;
}

}  // namespace velkor::query::factor
