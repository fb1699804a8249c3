// The walker's operator switch: runs the inputs of each operator, in order, then the operator.
#include "query/exec/walker/walker.h"

#include "query/exec/memory.h"

#include <limits>

#include "platform/variant/overloaded.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"

namespace velkor::query::walker {

using platform::Overloaded;

namespace {

// Shared by the five write operators below. Their cases return this error without calling
// `execute` on any input, so a refused write does no read work first.
ExecResult<RowList> write_refused() {
  return std::unexpected(ExecError::write_operator_refused());
}

}  // namespace

// Every input run through `with` or `with2` comes back through here, so the deadline is tested
// before each such operator and the row cap after it. `outer` is handed down unchanged until a
// case such as Argument uses it.
ExecResult<RowList> Walker::execute(const LogicalPlan& node, const Row* outer) {
  if (auto d = check_deadline(); !d) return std::unexpected(std::move(d.error()));
  auto rows = run(node, outer);
  if (!rows) return rows;
  // The cap is tested on a finished list, so it cannot stop an operator from building too many
  // rows. A case that can multiply its input, such as CrossProduct, has to test the size itself
  // beforehand.
  if (auto c = check_row_cap(rows->size()); !c) return std::unexpected(std::move(c.error()));
  return rows;
}

// Call `execute` rather than this: `run` does the dispatch only, with no deadline or cap test for
// `node` itself.
ExecResult<RowList> Walker::run(const LogicalPlan& node, const Row* outer) {
  // `with(input, f)`: runs the input, then `f` on its rows; `with2` runs left, then right.
  // The input rows are charged to the memory budget while the operator runs on them.
  MemoryCharge inputs(context());
  auto charge = [&](const RowList& rows) -> ExecResult<void> { return inputs.add(approx_bytes(rows)); };
  auto with = [&](const PlanBox& child, auto&& f) -> ExecResult<RowList> {
    auto rows = execute(*child, outer);
    if (!rows) return rows;
    // The size is measured before the rows are moved into `f`, since a moved-from list would no
    // longer show what it held.
    if (auto m = charge(*rows); !m) return std::unexpected(std::move(m.error()));
    return f(std::move(*rows));
  };
  // `first` and `second` name the order of running, not the sides of the operator. The first
  // result stays charged while the second input runs, and an error in the first means the second
  // never starts.
  auto with2 = [&](const PlanBox& first, const PlanBox& second,
                   auto&& f) -> ExecResult<RowList> {
    auto a = execute(*first, outer);
    if (!a) return a;
    if (auto m = charge(*a); !m) return std::unexpected(std::move(m.error()));
    auto b = execute(*second, outer);
    if (!b) return b;
    if (auto m = charge(*b); !m) return std::unexpected(std::move(m.error()));
    return f(std::move(*a), std::move(*b));
  };
  // There is no catch-all case, so a new operator type needs its own lambda here before this
  // compiles. `std::visit` also needs one common return type, which is why lambdas that return a
  // bare error or a bare list spell out `ExecResult<RowList>`.
  return std::visit(
      Overloaded{
          [&](const op::NodeScan& o) { return node_scan(*this, o); },
          [&](const op::NodeById& o) {
            return with(o.input, [&](RowList rows) { return node_by_id(*this, o, std::move(rows)); });
          },
          [&](const op::NodeByPropertyValue& o) {
            return with(o.input,
                        [&](RowList rows) { return node_by_property(*this, o, std::move(rows)); });
          },
          [&](const op::Expand& o) {
            return with(o.input, [&](RowList rows) { return expand(*this, o, std::move(rows)); });
          },
          [&](const op::Filter& o) {
            return with(o.input,
                        [&](RowList rows) { return ops::filter(*this, o.predicate, std::move(rows)); });
          },
          [&](const op::Project& o) {
            return with(o.input, [&](RowList rows) -> ExecResult<RowList> {
              auto out = ops::project(std::move(rows), o.items, o.replace, params(), context());
              // Duplicates are judged on the projected rows, not the input: two different input
              // rows that project to the same values count as equal. A failed projection skips
              // this and is returned as it is.
              if (out && o.distinct) return ops::distinct_rows(std::move(*out));
              return out;
            });
          },
          [&](const op::Aggregate& o) {
            // Three shortcuts are tried in turn before the input is run. Each yields an empty
            // value when it does not apply; otherwise what it holds, rows or an error, is the
            // answer and the later ones are not tried.
            if (auto counts = aggregate_type_counts(*this, o)) return std::move(*counts);
            if (auto walked = aggregate_walk(*this, o)) return std::move(*walked);
            if (auto columns = aggregate_scan_columns(*this, o)) return std::move(*columns);
            if (counts_only(o)) {
              // The callback lets `count_rows` run plans with the same outer row and the same
              // deadline and cap tests as any other input.
              return count_rows(*this, o, [&](const LogicalPlan& n) { return execute(n, outer); });
            }
            return with(o.input,
                        [&](RowList rows) { return ops::aggregate(o, std::move(rows), params(), context()); });
          },
          [&](const op::TopN& o) { return top_n(o, outer); },
          [&](const op::Distinct& o) {
            return with(o.input,
                        [&](RowList rows) -> ExecResult<RowList> { return ops::distinct_rows(std::move(rows)); });
          },
          [&](const op::Union& o) { return union_chain(o, outer); },
          [&](const op::Unwind& o) {
            return with(o.input, [&](RowList rows) { return ops::unwind(*this, o, std::move(rows)); });
          },
          [&](const op::Empty&) -> ExecResult<RowList> { return RowList(1); },
          [&](const op::CrossProduct& o) {
            return with2(o.left, o.right, [&](RowList l, RowList r) -> ExecResult<RowList> {
              // The output size is known before a row is built: 3,000 left and 2,000 right rows
              // give 6,000,000, which is tested against the cap first. The product saturates
              // because a wrapped one could look small and pass.
              const std::uint64_t n = saturating_product(l.size(), r.size());
              if (auto c = check_row_cap(n); !c) return std::unexpected(std::move(c.error()));
              // Every output row is about a left row and a right row together.
              MemoryCharge product(context());
              // `n > 0` means both sides have a row, so `l[0]` and `r[0]` exist. The estimate
              // takes the first row of each side as typical: 3 by 4 rows of 100 and 50 bytes
              // charge 12 * 150 = 1,800 bytes, on top of the inputs already charged.
              if (n > 0) {
                if (auto m = product.add(saturating_product(n, approx_bytes(l[0]) + approx_bytes(r[0])));
                    !m) {
                  return std::unexpected(std::move(m.error()));
                }
              }
              return ops::cross_product(l, r);
            });
          },
          [&](const op::HashJoin& o) {
            return with2(o.left, o.right, [&](RowList l, RowList r) {
              return hash_join(*this, o, std::move(l), std::move(r));
            });
          },
          [&](const op::HashSemiJoin& o) {
            // The right side is built first.
            return with2(o.right, o.left, [&](RowList r, RowList l) {
              return hash_semi_join(*this, o, std::move(l), std::move(r));
            });
          },
          [&](const op::Argument& o) { return argument(o, outer); },
          [&](const op::SemiApply& o) {
            return with(o.left, [&](RowList rows) { return semi_apply(*this, o, std::move(rows)); });
          },
          [&](const op::PatternList& o) {
            return with(o.left,
                        [&](RowList rows) { return pattern_list(*this, o, std::move(rows)); });
          },
          [&](const op::Create&) { return write_refused(); },
          [&](const op::Merge&) { return write_refused(); },
          [&](const op::Set&) { return write_refused(); },
          [&](const op::Remove&) { return write_refused(); },
          [&](const op::Delete&) { return write_refused(); },
          [&](const op::MultiwayJoin&) -> ExecResult<RowList> {
            return std::unexpected(ExecError::runtime(
                "MultiwayJoin requires the factorised executor; set VELKOR_FACTORIZE=1 (RFC-024)"));
          },
          [&](const op::EdgeTypeCount& o) { return edge_type_count(*this, o); },
      },
      node.op);
}

// Runs nested unions as a loop instead of one recursion per level. The chain goes from the
// innermost union to `top`: for (A union B) union C it runs A, then B, then C, merging after each
// right side.
ExecResult<RowList> Walker::union_chain(const op::Union& top, const Row* outer) {
  const std::vector<const op::Union*> chain = ops::union_chain(top);
  auto rows = execute(*chain.front()->left, outer);
  if (!rows) return rows;
  // Declared outside the loop because the same object is passed to each `union_rows` call; a new
  // one per step would drop what earlier steps left in it.
  ops::DistinctRows distinct;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    // Each Union below the top one starts and ends as `execute` would run it alone: the
    // deadline checked, its inputs charged while it runs, its rows checked against the cap.
    if (k > 0) {
      if (auto d = check_deadline(); !d) return std::unexpected(std::move(d.error()));
    }
    // A new charge for each step, because `rows` is measured again in full each time; one charge
    // kept across steps would count the earlier rows repeatedly.
    MemoryCharge inputs(context());
    if (auto m = inputs.add(approx_bytes(*rows)); !m) return std::unexpected(std::move(m.error()));
    auto right = execute(*chain[k]->right, outer);
    if (!right) return right;
    if (auto m = inputs.add(approx_bytes(*right)); !m) return std::unexpected(std::move(m.error()));
    rows = ops::union_rows(*chain[k], std::move(*rows), std::move(*right), distinct);
    // The last step is left out because its rows are the result of `top`, which the calling
    // `execute` tests.
    if (k + 1 < chain.size()) {
      if (auto c = check_row_cap(rows->size()); !c) return std::unexpected(std::move(c.error()));
    }
  }
  return rows;
}

ExecResult<RowList> Walker::top_n(const op::TopN& o, const Row* outer) {
  // Both counts are resolved before any input runs, so a bad SKIP or LIMIT fails without reading
  // rows.
  auto skip = ops::resolve_count(o.skip, params(), "SKIP");
  if (!skip) return std::unexpected(std::move(skip.error()));
  auto limit = ops::resolve_count(o.limit, params(), "LIMIT");
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (auto fused = top_n_expand(*this, o, *skip, *limit,
                                [&](const LogicalPlan& n) { return execute(n, outer); })) {
    return std::move(*fused);
  }
  if (auto ranked = aggregate_walk_window(*this, o, *skip, *limit, GroupRowCap::Checked)) return std::move(*ranked);
  ExecResult<RowList> rows;
  // Without sort items the first rows to arrive are the answer, so the input may stop early. With
  // a sort, the last input row could belong first, so all of them are needed.
  if (o.sort_items.empty() && *limit != kNoLimit) {
    // Skipped rows must be produced too: SKIP 10 LIMIT 5 asks for 15. A sum that would pass
    // `kNoLimit` becomes `kNoLimit`, and comparing by subtraction avoids overflowing in the test.
    std::uint64_t want = *skip > kNoLimit - *limit ? kNoLimit : *skip + *limit;
    rows = execute_limited(*o.input, outer, want);
  } else {
    rows = execute(*o.input, outer);
  }
  if (!rows) return rows;
  // The window is still applied after a limited run, since those rows include the skipped ones and
  // may number more than `want`.
  return ops::order_window(std::move(*rows), o.sort_items, *skip, *limit, params(), context());
}

// `limit` is a hint that saves work, not a promise: the fallback at the end ignores it, so callers
// must still trim the result.
ExecResult<RowList> Walker::execute_limited(const LogicalPlan& node, const Row* outer,
                                            std::uint64_t limit) {
  if (const auto* scan = node.get_if<op::NodeScan>()) return node_scan(*this, *scan, limit);
  if (const auto* e = node.get_if<op::Expand>()) {
    // The input runs in full because how many rows each input row expands to is not known
    // beforehand; only the expansion gets the limit.
    auto rows = execute(*e->input, outer);
    if (!rows) return rows;
    return expand(*this, *e, std::move(*rows), limit);
  }
  // The limit passes through a plain projection, and through several stacked ones by recursion. A
  // distinct one is excluded because it can drop rows: 15 input rows might leave only 3.
  if (const auto* p = node.get_if<op::Project>(); p && !p->distinct) {
    auto rows = execute_limited(*p->input, outer, limit);
    if (!rows) return rows;
    return ops::project(std::move(*rows), p->items, p->replace, params(), context());
  }
  // Other operators, such as Filter or Aggregate, may need far more input rows than they return,
  // so they run in full.
  return execute(node, outer);
}

}  // namespace velkor::query::walker
