// The factorised executor's dispatch. Operators that gain from the factorised form are run on
// chunks; the others flatten their input and reuse the walker's row routines, so each operator's
// semantics are written once and both executors answer alike. Write operators are refused, since
// write plans always go to the write executor.
#include "query/exec/factor/executor.h"
#include "platform/variant/overloaded.h"
#include "query/exec/memory.h"
#include "query/exec/ops/row_ops.h"

namespace velkor::query::factor {

using platform::Overloaded;

namespace {

Result<FactorChunk> refuse(std::string message) {
  return std::unexpected(ExecError::runtime(std::move(message)));
}

// Runs a walker row routine on the input's rows and rebuilds a chunk from its rows.
template <class F>
Result<FactorChunk> on_rows(Result<Rows> input, F&& f) {
  // A failed input is handed on before `f` runs, so `f` only sees complete rows. `from_rows` then
  // gives each result row its own block under the root, so blocks that several input rows shared
  // are not shared in the output.
  if (!input) return std::unexpected(std::move(input.error()));
  Result<Rows> rows = f(std::move(*input));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return from_rows(std::move(*rows));
}

// Whether `node` is a label scan under zero or more filters.
bool is_scan_leaf(const LogicalPlan& node) {
  // The recursion walks down through filters only: Filter(Filter(NodeScan)) is a leaf,
  // Filter(Expand) is not. `rows_of` and the Filter case of `run` both rely on this test and have
  // to agree on it.
  if (std::holds_alternative<op::NodeScan>(node.op)) return true;
  const auto* f = std::get_if<op::Filter>(&node.op);
  return f && is_scan_leaf(*f->input);
}

// The plain counterpart of `on_rows`, for routines that already answer with rows: an error passes
// through, rows become one block each.
Result<FactorChunk> rows_chunk(Result<Rows> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  return from_rows(std::move(*rows));
}

}  // namespace

Result<FactorChunk> execute_factor(const LogicalPlan& plan, GraphReader& graph,
                                   const Params& params, const std::set<std::string>& used,
                                   const ExecContext& ctx) {
  FactorExecutor ex(graph, params, used, ctx);
  return ex.execute(plan);
}

// The deadline is tested on entry to a node, before any of its work. `run` reaches child plans
// through this method, `rows_of` or `execute_limited`, which make the same test, so a run past its
// deadline stops at the next operator it enters.
Result<FactorChunk> FactorExecutor::execute(const LogicalPlan& node, const Row* outer) {
  if (auto d = walker_.check_deadline(); !d) return std::unexpected(std::move(d.error()));
  return run(node, outer);
}

// For callers that want rows. A scan, an aggregate and a filter over a scan produce rows in the
// first place, so they are answered directly; going through `execute` would build a chunk only to
// take it apart again.
Result<Rows> FactorExecutor::rows_of(const LogicalPlan& node, const Row* outer) {
  if (auto d = walker_.check_deadline(); !d) return std::unexpected(std::move(d.error()));
  if (const auto* s = std::get_if<op::NodeScan>(&node.op)) return walker::node_scan(walker_, *s);
  if (const auto* a = std::get_if<op::Aggregate>(&node.op)) return aggregate_rows(*a, outer);
  // Stacked filters unwind from the inside out: for Filter(Filter(NodeScan)) the recursive call
  // returns the rows the inner predicate kept, and the outer predicate then sees only those.
  if (const auto* f = std::get_if<op::Filter>(&node.op); f && is_scan_leaf(*f->input)) {
    auto rows = rows_of(*f->input, outer);
    if (!rows) return rows;
    return ops::filter(walker_, f->predicate, std::move(*rows));
  }
  // Other operators run as a chunk and are flattened to one row per selection entry, so a block
  // selected three times gives three equal rows.
  auto chunk = execute(node, outer);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return to_rows(*chunk);
}

// Tries the specialised routes in order, and the first that yields an answer decides the result;
// one that yields nothing leaves the work to the next. The aggregate's input is run here as a
// whole only if they all decline.
Result<Rows> FactorExecutor::aggregate_rows(const op::Aggregate& o, const Row* outer) {
  walker::Walker& w = walker_;
  if (auto counts = walker::aggregate_type_counts(w, o)) return std::move(*counts);
  if (auto walked = walker::aggregate_walk(w, o)) return std::move(*walked);
  if (auto columns = walker::aggregate_scan_columns(w, o)) return std::move(*columns);
  // This count is tried only without an outer row, matching the MultiwayJoin case in `run`, which
  // refuses to work under one. With an outer row the empty optional sends control on to the routes
  // below.
  if (auto n = outer ? std::nullopt : count_multiway(w, o)) return std::move(*n);
  // The callback makes subplans that `count_rows` asks for run on this executor, with the same
  // outer row, so they get the shortcuts of `rows_of` too.
  if (walker::counts_only(o)) {
    return walker::count_rows(w, o, [&](const LogicalPlan& n) { return rows_of(n, outer); });
  }
  auto in = rows_of(*o.input, outer);
  if (!in) return in;
  return ops::aggregate(o, std::move(*in), w.params(), w.context());
}

// The limit is permission to stop early, not a promise: nodes without a case here run in full
// through `execute`, so the result can hold more than `limit` rows and the caller must still cut
// it.
Result<FactorChunk> FactorExecutor::execute_limited(const LogicalPlan& node, const Row* outer,
                                                    std::uint64_t limit) {
  // Needed here as well, because the scan, expand and project cases below do not pass this node
  // through `execute`.
  if (auto d = walker_.check_deadline(); !d) return std::unexpected(std::move(d.error()));
  if (const auto* scan = std::get_if<op::NodeScan>(&node.op)) {
    return rows_chunk(walker::node_scan(walker_, *scan, limit));
  }
  if (const auto* e = std::get_if<op::Expand>(&node.op)) {
    // The input is run without the limit, since an input row may expand to nothing: with a limit
    // of 5, the first five input rows could give no output at all. Only the expansion itself may
    // stop early.
    auto in = execute(*e->input, outer);
    if (!in) return in;
    return expand(walker_, *e, std::move(*in), limit);
  }
  // The limit may move below a projection only when duplicates stay. With DISTINCT and a limit of
  // 2, cutting the input a, a, b to its first two rows would leave just a, although b belongs in
  // the answer.
  if (const auto* p = std::get_if<op::Project>(&node.op); p && !p->distinct) {
    auto in = execute_limited(*p->input, outer, limit);
    if (!in) return in;
    return on_rows(to_rows(*in), [&](Rows r) {
      return ops::project(std::move(r), p->items, p->replace, walker_.params(), walker_.context());
    });
  }
  return execute(node, outer);
}

Result<FactorChunk> FactorExecutor::run(const LogicalPlan& node, const Row* outer) {
  walker::Walker& w = walker_;
  const Params& params = w.params();
  const ExecContext& ctx = w.context();
  // The two helpers mark how an operator takes its input: `input` keeps the factorised form,
  // `input_rows` flattens it. Both hand the outer row down, which is how it reaches an Argument
  // leaf deep in a subplan.
  auto input = [&](const PlanBox& child) { return execute(*child, outer); };
  auto input_rows = [&](const PlanBox& child) { return rows_of(*child, outer); };
  // `std::visit` needs a handler for each operator kind, and all handlers must return the same
  // type. That is why those with mixed returns spell out `Result<FactorChunk>`.
  return std::visit(
      Overloaded{
          [&](const op::NodeScan& o) { return rows_chunk(walker::node_scan(w, o)); },
          [&](const op::NodeById& o) -> Result<FactorChunk> {
            auto in = input(o.input);
            if (!in) return in;
            return node_by_id(w, o, std::move(*in));
          },
          [&](const op::NodeByPropertyValue& o) -> Result<FactorChunk> {
            auto in = input(o.input);
            if (!in) return in;
            return node_by_property_value(w, o, std::move(*in));
          },
          [&](const op::Expand& o) -> Result<FactorChunk> {
            auto in = input(o.input);
            if (!in) return in;
            return expand(w, o, std::move(*in));
          },
          [&](const op::Filter& o) -> Result<FactorChunk> {
            // This passes the same node to `rows_of`, which ends only because its own filter
            // branch uses the same `is_scan_leaf` test. If the two conditions differed, `rows_of`
            // would fall back to `execute`, which would come back here without end.
            if (is_scan_leaf(*o.input)) return rows_chunk(rows_of(node, outer));
            auto in = input(o.input);
            if (!in) return in;
            return filter(w, o.predicate, std::move(*in));
          },
          [&](const op::Project& o) {
            return on_rows(input_rows(o.input), [&](Rows r) -> Result<Rows> {
              // Duplicates are removed after projecting, so rows count as equal by their output
              // columns, not by what the input bound. A projection error skips that step and is
              // returned as it is.
              auto out = ops::project(std::move(r), o.items, o.replace, params, ctx);
              if (out && o.distinct) return ops::distinct_rows(std::move(*out));
              return out;
            });
          },
          [&](const op::Aggregate& o) { return rows_chunk(aggregate_rows(o, outer)); },
          [&](const op::TopN& o) -> Result<FactorChunk> {
            // Both counts are resolved before any input runs, so a bad SKIP or LIMIT fails without
            // executing the plan below; when both are bad, the SKIP error is the one reported.
            auto skip = ops::resolve_count(o.skip, params, "SKIP");
            if (!skip) return std::unexpected(std::move(skip.error()));
            auto limit = ops::resolve_count(o.limit, params, "LIMIT");
            if (!limit) return std::unexpected(std::move(limit.error()));
            if (auto fused = walker::top_n_expand(w, o, *skip, *limit,
                                                  [&](const LogicalPlan& n) { return rows_of(n, outer); })) {
              return rows_chunk(std::move(*fused));
            }
            // Has to be tried before the next branch, which returns for any sorted window over an
            // aggregate and would leave this route unreached there.
            if (auto ranked = walker::aggregate_walk_window(w, o, *skip, *limit, walker::GroupRowCap::Unchecked)) {
              return rows_chunk(std::move(*ranked));
            }
            if (!o.sort_items.empty() && o.input->get_if<op::Aggregate>()) {
              // An aggregate's rows are made whole whatever ranks them: ranked as the walker
              // ranks rows, with no chunk made of them to take them apart again.
              auto rows = rows_of(*o.input, outer);
              if (!rows) return std::unexpected(std::move(rows.error()));
              return rows_chunk(ops::order_window(std::move(*rows), o.sort_items, *skip, *limit, params, ctx));
            }
            Result<FactorChunk> in;
            // Stopping early is possible only without sorting, as the row that ranks first may be
            // the last one produced. The skipped rows must be produced too: SKIP 10 LIMIT 5 asks
            // for 15. The comparison is written as a subtraction so that a huge skip ends at
            // `kNoLimit` instead of wrapping to a small number.
            if (o.sort_items.empty() && *limit != kNoLimit) {
              in = execute_limited(*o.input, outer, *skip > kNoLimit - *limit ? kNoLimit : *skip + *limit);
            } else {
              in = input(o.input);
            }
            if (!in) return in;
            // The window is applied here even after a limited run, which has skipped nothing yet
            // and may have returned too many rows. For SKIP 10 LIMIT 5 this leaves rows 11 to 15.
            return rows_chunk(top_n(w, o.sort_items, *skip, *limit, *in));
          },
          [&](const op::Distinct& o) {
            return on_rows(input_rows(o.input),
                           [&](Rows r) -> Result<Rows> { return ops::distinct_rows(std::move(r)); });
          },
          [&](const op::Union& o) -> Result<FactorChunk> {
            // The chain below runs in a loop (`ops::union_chain`), each Union's inputs as rows,
            // charged to the memory budget while it runs, as the walker charges them.
            const std::vector<const op::Union*> chain = ops::union_chain(o);
            // `all` starts as the left input of the first link and takes in one right input per
            // turn: for (A UNION B) UNION C it holds A, then A with B, then that result with C.
            auto all = input_rows(chain.front()->left);
            if (!all) return std::unexpected(std::move(all.error()));
            // Lives outside the loop because each `union_rows` call works with the state left by
            // the links before it.
            ops::DistinctRows distinct;
            for (std::size_t k = 0; k < chain.size(); ++k) {
              // The first link is covered by the check made on entering this node. The later links
              // are handled in this loop without entering `execute` for their Union nodes, so they
              // need their own.
              if (k > 0) {
                if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
              }
              // A new charge is opened on each turn, since `all` has changed size. The left rows
              // are charged before the right input runs, so they already count against the budget
              // while it executes.
              MemoryCharge inputs(ctx);
              if (auto m = inputs.add(approx_bytes(*all)); !m) return std::unexpected(std::move(m.error()));
              auto r = input_rows(chain[k]->right);
              if (!r) return std::unexpected(std::move(r.error()));
              if (auto m = inputs.add(approx_bytes(*r)); !m) return std::unexpected(std::move(m.error()));
              all = ops::union_rows(*chain[k], std::move(*all), std::move(*r), distinct);
            }
            return from_rows(std::move(*all));
          },
          [&](const op::Unwind& o) {
            return on_rows(input_rows(o.input), [&](Rows r) { return ops::unwind(w, o, std::move(r)); });
          },
          [&](const op::Empty&) -> Result<FactorChunk> { return unit_chunk(); },
          [&](const op::CrossProduct& o) -> Result<FactorChunk> {
            // Both sides are built completely before they are paired, so an error on the right is
            // reported even when the left has no rows.
            auto l = input(o.left);
            if (!l) return l;
            auto r = input(o.right);
            if (!r) return r;
            return cross_product(std::move(*l), std::move(*r), ctx);
          },
          [&](const op::HashJoin& o) { return hash_join(*this, o, outer); },
          [&](const op::HashSemiJoin& o) { return hash_semi_join(*this, o, outer); },
          [&](const op::Argument& o) { return rows_chunk(walker::argument(o, outer)); },
          [&](const op::SemiApply& o) {
            return on_rows(input_rows(o.left), [&](Rows r) { return walker::semi_apply(w, o, std::move(r)); });
          },
          [&](const op::PatternList& o) {
            return on_rows(input_rows(o.left),
                           [&](Rows r) { return walker::pattern_list(w, o, std::move(r)); });
          },
          [&](const op::Create&) {
            // The error is wrapped explicitly because a bare `std::unexpected` would give this
            // handler a return type different from the others, which `std::visit` does not accept.
            return Result<FactorChunk>(std::unexpected(ExecError::write_operator_refused()));
          },
          [&](const op::Merge&) {
            return Result<FactorChunk>(std::unexpected(ExecError::write_operator_refused()));
          },
          [&](const op::Set&) {
            return Result<FactorChunk>(std::unexpected(ExecError::write_operator_refused()));
          },
          [&](const op::Remove&) {
            return Result<FactorChunk>(std::unexpected(ExecError::write_operator_refused()));
          },
          [&](const op::Delete&) {
            return Result<FactorChunk>(std::unexpected(ExecError::write_operator_refused()));
          },
          [&](const op::MultiwayJoin& o) -> Result<FactorChunk> {
            if (!o.factorize_required) return refuse("MultiwayJoin v0 requires factorize_required=true");
            // `multiway_join` is not given the outer row, so under a correlated subplan its
            // bindings would be ignored; the plan is refused instead.
            if (outer) {
              return refuse(
                  "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip "
                  "subtrees referenced from Argument");
            }
            return multiway_join(w, o);
          },
          // The optimiser leaves this leaf out of factorised plans; should one come, the walker's
          // count answers it.
          [&](const op::EdgeTypeCount& o) { return rows_chunk(walker::edge_type_count(w, o)); },
      },
      node.op);
}

}  // namespace velkor::query::factor
