// The write executor's operator dispatch: operators between the root and a write run here,
// inputs first; subtrees without a write run in the walker over a fresh pending-inclusive
// snapshot taken when they start.
//
// Rows flow a batch at a time where that cannot change what a query sees or does: UNWIND, a
// projection, a filter over an input without writes, and the write operators themselves hand
// on each batch as it is made, so `UNWIND range(1, n) AS i CREATE ...` never holds all n input
// rows at once. An operator that reads the graph or writes takes an input that wrote only once
// that input has run to the end, so every write of a lower operator is still staged before any
// effect of the operator above it.
#include <functional>
#include <utility>

#include "query/exec/ops/row_ops.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/walker/walker.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

using walker::Walker;

// The most rows a streaming operator hands on at once.
constexpr std::size_t kBatchRows = 1024;

// Receives an operator's rows a batch at a time, in production order.
using Sink = std::function<ExecResult<void>(Rows)>;

class Executor {
 public:
  explicit Executor(WriteRun& run) : run_(run) {}

  // Every row of `node`, collected; what they hold is charged against the budget while they
  // are gathered (a write without RETURN still answers one row per input row).
  ExecResult<Rows> run(const LogicalPlan& node) {
    Rows all;
    MemoryCharge held(run_.ctx);
    auto ok = stream(node, [&](Rows batch) -> ExecResult<void> {
      std::uint64_t bytes = 0;
      for (const Row& row : batch) bytes += approx_bytes(row);
      if (auto m = held.add(bytes); !m) return m;
      if (all.empty()) {
        all = std::move(batch);
      } else {
        all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      }
      return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return all;
  }

  // The rows of `node` handed to `sink` as they are made (see the file comment).
  ExecResult<void> stream(const LogicalPlan& node, const Sink& sink) {
    if (const auto* u = node.get_if<op::Unwind>()) return stream_unwind(*u, sink);
    if (const auto* p = node.get_if<op::Project>(); p && !p->distinct) return stream_project(*p, sink);
    if (const auto* f = node.get_if<op::Filter>()) return stream_filter(*f, sink);
    if (!node.any_of(&LogicalPlan::is_write)) return emit(read_subplan(node), sink);
    const LogicalPlan* saved = current_;
    current_ = &node;
    auto out = std::visit([&](const auto& o) { return stream_step(o, sink); }, node.op);
    current_ = saved;
    return out;
  }

 private:
  static ExecResult<void> emit(ExecResult<Rows> rows, const Sink& sink) {
    if (!rows) return std::unexpected(std::move(rows.error()));
    return sink(std::move(*rows));
  }

  // Operators that run to the end before handing on their rows.
  template <class Op>
  ExecResult<void> stream_step(const Op& o, const Sink& sink) {
    return emit(step(o), sink);
  }

  ExecResult<Rows> read_subplan(const LogicalPlan& node) {
    auto graph = run_.pending_reader();
    Walker w(*graph, run_.params, run_.used, run_.ctx);
    return w.execute(node);
  }

  // Hands `input`'s rows to `fn(walker, batch)` with a walker over a snapshot that sees what the
  // input staged: an input that writes runs to the end first; an input without writes streams,
  // its batches read through a snapshot taken before any of them (so before anything above it
  // writes, as when it ran to the end first).
  template <class Fn>
  ExecResult<void> feed_with_walker(const LogicalPlan& input, Fn fn) {
    if (input.any_of(&LogicalPlan::is_write)) {
      auto rows = run(input);
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto graph = run_.pending_reader();
      Walker w(*graph, run_.params, run_.used, run_.ctx);
      return fn(w, std::move(*rows));
    }
    auto graph = run_.pending_reader();
    Walker w(*graph, run_.params, run_.used, run_.ctx);
    return stream(input, [&](Rows batch) { return fn(w, std::move(batch)); });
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

  // UNWIND: each input row's list expands into rows handed on a batch at a time. The row cap
  // counts every row the operator makes, as when it made them all at once.
  ExecResult<void> stream_unwind(const op::Unwind& o, const Sink& sink) {
    std::uint64_t made = 0;
    return feed_with_walker(*o.input, [&](Walker& w, Rows rows) -> ExecResult<void> {
      Rows out;
      for (Row& row : rows) {
        auto v = ops::unwind_list(w, o, row);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v) continue;
        const ValueList* list = (*v)->get_if<ValueList>();
        made += list->size();
        if (auto c = w.check_row_cap(made); !c) return std::unexpected(std::move(c.error()));
        for (const RuntimeValue& el : *list) {
          Row copy = row;
          copy.bind(o.alias, el);
          out.push_back(std::move(copy));
          if (out.size() == kBatchRows) {
            if (auto ok = sink(std::exchange(out, Rows())); !ok) return ok;
          }
        }
      }
      if (out.empty()) return {};
      return sink(std::move(out));
    });
  }

  // Per-row loop of a write operator: deadline test before each row, first error ends it. An
  // input without writes streams in; an input that writes runs to the end first, so that all
  // its writes come before this operator's. Each batch of output goes on as it is done.
  template <class Fn>
  ExecResult<void> per_row(const LogicalPlan& input, const Sink& sink, Fn fn) {
    auto each_batch = [&](Rows rows) -> ExecResult<void> {
      Rows out;
      out.reserve(std::max<std::size_t>(rows.size(), 1));
      for (auto& row : rows) {
        if (auto ok = run_.ctx.check_deadline(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = fn(std::move(row), out); !ok) return std::unexpected(std::move(ok.error()));
      }
      rows = Rows();  // the input batch goes before the output moves on
      return sink(std::move(out));
    };
    if (input.any_of(&LogicalPlan::is_write)) {
      auto rows = run(input);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return each_batch(std::move(*rows));
    }
    return stream(input, each_batch);
  }

  ExecResult<void> stream_step(const op::Create& o, const Sink& sink) {
    return per_row(*o.input, sink, [&](Row row, Rows& out) -> ExecResult<void> {
      auto r = create(run_, o.items, std::move(row));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
      return {};
    });
  }
  ExecResult<void> stream_step(const op::Merge& o, const Sink& sink) {
    return per_row(*o.input, sink, [&](Row row, Rows& out) -> ExecResult<void> {
      auto r = merge(run_, o, std::move(row));
      if (!r) return std::unexpected(std::move(r.error()));
      for (auto& m : *r) out.push_back(std::move(m));
      return {};
    });
  }
  ExecResult<void> stream_step(const op::Set& o, const Sink& sink) {
    return per_row(*o.input, sink, [&](Row row, Rows& out) -> ExecResult<void> {
      for (const auto& item : o.items) {
        auto r = set(run_, item, std::move(row));
        if (!r) return std::unexpected(std::move(r.error()));
        row = std::move(*r);
      }
      out.push_back(std::move(row));
      return {};
    });
  }
  ExecResult<void> stream_step(const op::Remove& o, const Sink& sink) {
    return per_row(*o.input, sink, [&](Row row, Rows& out) -> ExecResult<void> {
      for (const auto& item : o.items) {
        auto r = remove(run_, item, std::move(row));
        if (!r) return std::unexpected(std::move(r.error()));
        row = std::move(*r);
      }
      out.push_back(std::move(row));
      return {};
    });
  }
  ExecResult<void> stream_step(const op::Delete& o, const Sink& sink) {
    return per_row(*o.input, sink, [&](Row row, Rows& out) -> ExecResult<void> {
      if (auto ok = delete_targets(run_, o, row); !ok) return ok;
      out.push_back(std::move(row));
      return {};
    });
  }
  // A projection reads nothing but its row, so it maps batches as they come.
  ExecResult<void> stream_project(const op::Project& o, const Sink& sink) {
    return stream(*o.input, [&](Rows rows) {
      return emit(ops::project(std::move(rows), o.items, o.replace, run_.params, run_.ctx), sink);
    });
  }
  ExecResult<void> stream_filter(const op::Filter& o, const Sink& sink) {
    return feed_with_walker(*o.input, [&](Walker& w, Rows rows) {
      return emit(ops::filter(w, o.predicate, std::move(rows)), sink);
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
  WriteRun run{store, params, ctx, ops::used_variables(plan), std::move(table_cache), {}, {}, MemoryCharge(ctx)};
  Executor executor(run);
  return executor.run(plan);
}

}  // namespace velkor::query::writer
