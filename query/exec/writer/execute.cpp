// The write executor's operator dispatch: operators between the root and a write run here, on
// materialised rows, inputs first; subtrees without a write run in the walker over a fresh
// pending-inclusive snapshot taken when they start.
#include "query/exec/ops/row_ops.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/walker/walker.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

using walker::Walker;

class Executor {
 public:
  explicit Executor(WriteRun& run) : run_(run) {}

  ExecResult<Rows> run(const LogicalPlan& node) {
    if (!node.any_of(&LogicalPlan::is_write)) return read_subplan(node);
    const LogicalPlan* saved = current_;
    current_ = &node;
    auto out = std::visit([&](const auto& o) { return step(o); }, node.op);
    current_ = saved;
    return out;
  }

 private:
  ExecResult<Rows> read_subplan(const LogicalPlan& node) {
    auto graph = run_.pending_reader();
    Walker w(*graph, run_.params, run_.used, run_.ctx);
    return w.execute(node);
  }

  // Runs `fn(walker, rows)` with a walker over a snapshot taken after the input has finished.
  template <class Fn>
  ExecResult<Rows> with_walker(const LogicalPlan& input, Fn fn, const std::set<std::string>* used = nullptr) {
    auto rows = run(input);
    if (!rows) return rows;
    auto graph = run_.pending_reader();
    Walker w(*graph, run_.params, used ? *used : run_.used, run_.ctx);
    return fn(w, std::move(*rows));
  }

  // Per-row loop of a write operator: deadline test before each row, first error ends it.
  template <class Fn>
  ExecResult<Rows> per_row(const LogicalPlan& input, Fn fn) {
    auto rows = run(input);
    if (!rows) return rows;
    Rows out;
    out.reserve(std::max<std::size_t>(rows->size(), 1));
    for (auto& row : *rows) {
      if (auto ok = run_.ctx.check_deadline(); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = fn(std::move(row), out); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
  }

  ExecResult<Rows> step(const op::Create& o) {
    return per_row(*o.input, [&](Row row, Rows& out) -> ExecResult<void> {
      auto r = create(run_, o.items, std::move(row));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
      return {};
    });
  }
  ExecResult<Rows> step(const op::Merge& o) {
    return per_row(*o.input, [&](Row row, Rows& out) -> ExecResult<void> {
      auto r = merge(run_, o, std::move(row));
      if (!r) return std::unexpected(std::move(r.error()));
      for (auto& m : *r) out.push_back(std::move(m));
      return {};
    });
  }
  ExecResult<Rows> step(const op::Set& o) {
    return per_row(*o.input, [&](Row row, Rows& out) -> ExecResult<void> {
      for (const auto& item : o.items) {
        auto r = set(run_, item, std::move(row));
        if (!r) return std::unexpected(std::move(r.error()));
        row = std::move(*r);
      }
      out.push_back(std::move(row));
      return {};
    });
  }
  ExecResult<Rows> step(const op::Remove& o) {
    return per_row(*o.input, [&](Row row, Rows& out) -> ExecResult<void> {
      for (const auto& item : o.items) {
        auto r = remove(run_, item, std::move(row));
        if (!r) return std::unexpected(std::move(r.error()));
        row = std::move(*r);
      }
      out.push_back(std::move(row));
      return {};
    });
  }
  ExecResult<Rows> step(const op::Delete& o) {
    return per_row(*o.input, [&](Row row, Rows& out) -> ExecResult<void> {
      if (auto ok = delete_targets(run_, o, row); !ok) return ok;
      out.push_back(std::move(row));
      return {};
    });
  }

  ExecResult<Rows> step(const op::NodeById& o) {
    return with_walker(*o.input, [&](Walker& w, Rows rows) { return walker::node_by_id(w, o, std::move(rows)); });
  }
  ExecResult<Rows> step(const op::NodeByPropertyValue& o) {
    return with_walker(*o.input,
                       [&](Walker& w, Rows rows) { return walker::node_by_property(w, o, std::move(rows)); });
  }
  ExecResult<Rows> step(const op::Expand& o) {
    // Every target node is read and bound: the expansion may not skip the lookup on the strength
    // of declared endpoint labels, since this query may have written nodes without them.
    std::set<std::string> used = run_.used;
    used.insert(o.to);
    return with_walker(*o.input, [&](Walker& w, Rows rows) { return walker::expand(w, o, std::move(rows)); }, &used);
  }
  ExecResult<Rows> step(const op::Filter& o) {
    return with_walker(*o.input, [&](Walker& w, Rows rows) { return ops::filter(w, o.predicate, std::move(rows)); });
  }
  ExecResult<Rows> step(const op::Unwind& o) {
    return with_walker(*o.input, [&](Walker& w, Rows rows) { return ops::unwind(w, o, std::move(rows)); });
  }
  ExecResult<Rows> step(const op::Project& o) {
    auto rows = run(*o.input);
    if (!rows) return rows;
    auto out = ops::project(std::move(*rows), o.items, o.replace, run_.params, run_.ctx);
    if (!out || !o.distinct) return out;
    return ops::distinct_rows(std::move(*out));
  }
  ExecResult<Rows> step(const op::Aggregate& o) {
    auto rows = run(*o.input);
    if (!rows) return rows;
    return ops::aggregate(o, std::move(*rows), run_.params, run_.ctx);
  }
  ExecResult<Rows> step(const op::TopN& o) {
    auto skip = ops::resolve_count(o.skip, run_.params, "SKIP");
    if (!skip) return std::unexpected(std::move(skip.error()));
    auto limit = ops::resolve_count(o.limit, run_.params, "LIMIT");
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto rows = run(*o.input);
    if (!rows) return rows;
    if (!o.sort_items.empty()) {
      rows = ops::order_by(std::move(*rows), o.sort_items, run_.params, run_.ctx);
      if (!rows) return rows;
    }
    return ops::top_n_window(std::move(*rows), *skip, *limit);
  }
  ExecResult<Rows> step(const op::Distinct& o) {
    auto rows = run(*o.input);
    if (!rows) return rows;
    return ops::distinct_rows(std::move(*rows));
  }
  ExecResult<Rows> step(const op::Union& o) {
    auto left = run(*o.left);
    if (!left) return left;
    auto right = run(*o.right);
    if (!right) return right;
    Rows all = ops::append_rows(std::move(*left), std::move(*right));
    if (o.all) return all;
    return ops::distinct_rows(std::move(all));
  }
  ExecResult<Rows> step(const op::CrossProduct& o) {
    auto left = run(*o.left);
    if (!left) return left;
    auto right = run(*o.right);
    if (!right) return right;
    if (auto ok = run_.ctx.check_rows(left->size() * right->size()); !ok) return std::unexpected(std::move(ok.error()));
    return ops::cross_product(*left, *right);
  }
  // Joins, semi-applies, pattern lists and the leaves always run in the walker; a write below
  // them meets the walker's refusal.
  template <class Op>
  ExecResult<Rows> step(const Op&) {
    return read_subplan_of_current();
  }
  ExecResult<Rows> read_subplan_of_current() { return read_subplan(*current_); }

  WriteRun& run_;
  const LogicalPlan* current_ = nullptr;
};

}  // namespace

ExecResult<Rows> execute_write(const LogicalPlan& plan, storage::GraphStore& store, const Params& params,
                               const ExecContext& ctx, std::shared_ptr<storage::SstCache> table_cache) {
  WriteRun run{store, params, ctx, ops::used_variables(plan), std::move(table_cache), {}, {}};
  Executor executor(run);
  return executor.run(plan);
}

}  // namespace velkor::query::writer
