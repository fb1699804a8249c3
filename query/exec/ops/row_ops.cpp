// Operations on whole row lists: projection, DISTINCT, ORDER BY, appending, the cross product,
// SKIP / LIMIT operands and the TopN window. None reads storage or keeps state between calls.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"
#include "query/exec/ops/top_n.h"

namespace velkor::query::ops {

ExecResult<RowList> project(RowList rows, const std::vector<ProjectItem>& items, bool replace,
                            const Params& params, const ExecContext& ctx) {
  RowList out;
  out.reserve(rows.size());
  for (Row& in : rows) {
    Row row = replace ? Row() : in;
    for (const auto& [e, name] : items) {
      auto v = eval(e, in, params, ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      row.bind(name, std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

RowList distinct_rows(RowList rows) {
  if (rows.size() < 2) return rows;
  DistinctRows().apply(rows);
  return rows;
}

void DistinctRows::apply(RowList& rows) {
  // Rows with equal key texts are candidates; structural equality decides (so float NaN rows,
  // which equal nothing, all stay). The first occurrence keeps its place.
  std::size_t out = kept_;
  // `out` never passes `k`, so kept rows slide down over dropped ones. With two rows kept and [A,
  // B, A, C], the second A is skipped, C moves from 3 to 2, and the list ends at three rows.
  for (std::size_t k = kept_; k < rows.size(); ++k) {
    auto& kept = seen_[rows[k].key_string()];
    bool duplicate = std::any_of(kept.begin(), kept.end(),
                                 [&](std::size_t i) { return rows[i] == rows[k]; });
    if (duplicate) continue;
    // The index recorded is where the row will stand after the move, since later comparisons read
    // `rows[i]` there.
    kept.push_back(out);
    // The guard avoids moving a row onto itself, which could empty it.
    if (out != k) rows[out] = std::move(rows[k]);
    ++out;
  }
  rows.resize(out);
  kept_ = out;
}

std::weak_ordering order_by_compare(std::span<const RuntimeValue> a,
                                    std::span<const RuntimeValue> b,
                                    const std::vector<SortItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RuntimeValue& x = a[i];
    const RuntimeValue& y = b[i];
    // Two NULLs must tie here; otherwise each would sort after the other and the order would
    // contradict itself.
    if (x.is_null() && y.is_null()) continue;
    if (x.is_null()) return std::weak_ordering::greater;  // NULL last, whatever the direction
    if (y.is_null()) return std::weak_ordering::less;
    std::partial_ordering c = expr::compare_values(x, y);
    if (c == std::partial_ordering::unordered || c == 0) continue;
    bool less = c < 0;
    // Only real values are flipped for a descending item; the NULL cases have already returned.
    if (items[i].descending) less = !less;
    return less ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return std::weak_ordering::equivalent;
}

ExecResult<RowList> order_by(RowList rows, const std::vector<SortItem>& items,
                             const Params& params, const ExecContext& ctx) {
  return order_window(std::move(rows), items, 0, kNoLimit, params, ctx);
}

ExecResult<RowList> order_window(RowList rows, const std::vector<SortItem>& items,
                                 std::uint64_t skip, std::uint64_t limit, const Params& params,
                                 const ExecContext& ctx) {
  // Without sort keys the input order stands and only the window is cut.
  if (items.empty()) return top_n_window(std::move(rows), skip, limit);
  // `ordered_window` works on row positions and asks for keys through the callback, which stops at
  // the first failing expression. The rows stay in place until it returns, because the callback
  // still reads them.
  auto kept = ordered_window(
      rows.size(),
      [&](std::size_t i, std::vector<RuntimeValue>& out) -> ExecResult<void> {
        for (const SortItem& it : items) {
          auto v = eval(it.expr, rows[i], params, ctx);
          if (!v) return std::unexpected(std::move(v.error()));
          out.push_back(std::move(*v));
        }
        return {};
      },
      items, skip, limit);
  if (!kept) return std::unexpected(std::move(kept.error()));
  RowList out;
  out.reserve(kept->size());
  for (std::size_t i : *kept) out.push_back(std::move(rows[i]));
  return out;
}

RowList append_rows(RowList left, RowList right) {
  left.reserve(left.size() + right.size());
  for (Row& r : right) left.push_back(std::move(r));
  return left;
}

// Walks from the top down the left inputs, then reverses. For (A UNION B) UNION C it collects the
// outer Union, then the inner, and returns inner first. A Union on a right input is not followed.
// The pointers refer into the plan, which must outlive them.
std::vector<const op::Union*> union_chain(const op::Union& top) {
  std::vector<const op::Union*> chain{&top};
  while (const auto* u = chain.back()->left->get_if<op::Union>()) chain.push_back(u);
  std::ranges::reverse(chain);
  return chain;
}

RowList union_rows(const op::Union& o, RowList left, RowList right, DistinctRows& distinct) {
  RowList all = append_rows(std::move(left), std::move(right));
  // A Union with ALL leaves `distinct` untouched, so its added rows wait past the kept prefix, and
  // the next Union without ALL higher up checks them along with its own.
  if (!o.all) distinct.apply(all);
  return all;
}

RowList cross_product(const RowList& left, const RowList& right) {
  RowList out;
  if (left.empty() || right.empty()) return out;
  out.reserve(left.size() * right.size());
  for (const Row& l : left) {
    for (const Row& r : right) {
      // Each pair starts from a fresh copy, as the left row is needed again for the next right
      // row.
      Row row = l;
      row.merge(r);
      out.push_back(std::move(row));
    }
  }
  return out;
}

ExecResult<std::uint64_t> resolve_count(const LimitValue& v, const Params& params,
                                        std::string_view clause) {
  if (auto n = v.count()) return *n;
  // A value that is no literal count must hold a parameter; `std::get` throws otherwise.
  const auto& name = std::get<LimitValue::Parameter>(v.value).name;
  auto it = params.find(name);
  if (it == params.end()) {
    return std::unexpected(
        ExecError::runtime(fmt::format("{} parameter `${}` not provided", clause, name)));
  }
  // Only a stored integer is accepted: a float such as 10.0 is refused, not converted.
  const auto* i = it->second.get_if<std::int64_t>();
  if (!i) {
    return std::unexpected(ExecError::runtime(fmt::format(
        "{} parameter `${}` must be an integer, got {}", clause, name, it->second.type_name())));
  }
  // Checked before the cast, which would turn -1 into 18446744073709551615, in effect no limit at
  // all.
  if (*i < 0) {
    return std::unexpected(
        ExecError::runtime(fmt::format("{} parameter `${}` must be non-negative", clause, name)));
  }
  return static_cast<std::uint64_t>(*i);
}

RowList top_n_window(RowList rows, std::uint64_t skip, std::uint64_t limit) {
  RowList out;
  // Returning here also keeps the subtraction below from wrapping around.
  if (skip >= rows.size()) return out;
  // Taking the smaller of the limit and the rows left avoids `skip + limit`, which could overflow
  // for a huge limit. Ten rows with skip 7 and limit 5 give min(5, 3) = 3, the rows 7 to 9.
  std::uint64_t n = std::min<std::uint64_t>(limit, rows.size() - skip);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(std::move(rows[skip + i]));
  return out;
}

}  // namespace velkor::query::ops
