// A counting aggregation (`RETURN count(*)` and the like) over a pipeline that it runs one input
// row at a time: the rows are counted as they are made and dropped, so counting five million
// unwound rows holds none of them at once.
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/row_ops.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

namespace {

using Sink = std::function<ExecResult<void>(Row)>;
using Materialise = std::function<ExecResult<RowList>(const LogicalPlan&)>;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Hands every row of `node` to `sink`, building only what the pipeline below needs.
class RowStream {
 public:
  RowStream(Walker& w, const Materialise& materialise) : w_(w), materialise_(materialise) {}

  ExecResult<void> run(const LogicalPlan& node, const Sink& sink) {
    auto each = [&](const RowList& rows, const Sink& out) -> ExecResult<void> {
      for (const Row& r : rows) {
        if (auto s = out(r); !s) return s;
      }
      return {};
    };
    return std::visit(
        Overloaded{
            [&](const op::Unwind& o) -> ExecResult<void> {
              return run(*o.input, [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                return ops::unwind_row(w_, o, row, sink);
              });
            },
            [&](const op::Filter& o) -> ExecResult<void> {
              Sink kept = [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                auto v = ops::eval(w_, o.predicate, row);
                if (!v) return std::unexpected(std::move(v.error()));
                if (!ops::is_true(*v)) return {};
                return sink(std::move(row));
              };
              // The Filter's conditions on the relationship of the expansion below it are
              // tested on each edge before a row is made for it; the rows made are tested on
              // the rest of the predicate.
              if (const auto* e = o.input->get_if<op::Expand>()) {
                if (auto conditions = ops::EdgeConditions::of(w_, *e, o.predicate)) {
                  if (!conditions->rest()) return expand_rows(*e, &*conditions, sink);
                  const Expr& rest = *conditions->rest();
                  return expand_rows(*e, &*conditions, [&](Row row) -> ExecResult<void> {
                    if (auto d = tick(); !d) return d;
                    auto v = ops::eval(w_, rest, row);
                    if (!v) return std::unexpected(std::move(v.error()));
                    if (!ops::is_true(*v)) return {};
                    return sink(std::move(row));
                  });
                }
              }
              return run(*o.input, kept);
            },
            [&](const op::Project& o) -> ExecResult<void> {
              if (o.distinct) return whole(node, sink);
              return run(*o.input, [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                RowList one;
                one.push_back(std::move(row));
                auto out = ops::project(std::move(one), o.items, o.replace, w_.params(), w_.context());
                if (!out) return std::unexpected(std::move(out.error()));
                return each(*out, sink);
              });
            },
            [&](const op::Expand& o) -> ExecResult<void> { return expand_rows(o, nullptr, sink); },
            [&](const auto&) -> ExecResult<void> { return whole(node, sink); },
        },
        node.op);
  }

 private:
  // The expansion's rows, one input row at a time, through one hop routine for the operator.
  ExecResult<void> expand_rows(const op::Expand& o, ops::EdgeConditions* conditions, const Sink& sink) {
    ops::HopPartners partners(w_, o, &w_.edge_memo());
    return run(*o.input, [&](Row row) -> ExecResult<void> {
      if (auto d = tick(); !d) return d;
      RowList one;
      one.push_back(std::move(row));
      auto out = expand(w_, o, std::move(one), std::nullopt, &partners, conditions);
      if (!out) return std::unexpected(std::move(out.error()));
      for (Row& r : *out) {
        if (auto s = sink(std::move(r)); !s) return s;
      }
      return {};
    });
  }
  ExecResult<void> whole(const LogicalPlan& node, const Sink& sink) {
    auto rows = materialise_(node);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (Row& r : *rows) {
      if (auto s = sink(std::move(r)); !s) return s;
    }
    return {};
  }
  // The deadline, every 1024 rows.
  ExecResult<void> tick() {
    if ((++ticks_ & 1023) != 0) return {};
    return w_.check_deadline();
  }

  Walker& w_;
  const Materialise& materialise_;
  std::uint64_t ticks_ = 0;
};

}  // namespace

bool counts_only(const op::Aggregate& o) {
  if (!o.keys.empty() || o.aggregates.empty()) return false;
  return std::ranges::all_of(o.aggregates, [](const AggregateItem& a) {
    return a.kind == AggregateKind::Count && !a.distinct;
  });
}

ExecResult<RowList> count_rows(Walker& w, const op::Aggregate& o, const Materialise& materialise) {
  std::vector<std::int64_t> counts(o.aggregates.size(), 0);
  RowStream stream(w, materialise);
  auto done = stream.run(*o.input, [&](Row row) -> ExecResult<void> {
    for (std::size_t i = 0; i < o.aggregates.size(); ++i) {
      const AggregateItem& a = o.aggregates[i];
      if (!a.argument) {
        ++counts[i];
        continue;
      }
      // A variable bound in the row is tested where it is bound.
      const auto* var = a.argument->get_if<VariableExpr>();
      if (const RuntimeValue* bound = var ? row.get(var->name.name) : nullptr) {
        counts[i] += bound->is_null() ? 0 : 1;
        continue;
      }
      auto v = eval(w, *a.argument, row);
      if (!v) return std::unexpected(std::move(v.error()));
      counts[i] += v->is_null() ? 0 : 1;
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  Row row;
  for (std::size_t i = 0; i < o.aggregates.size(); ++i) row.bind(o.aggregates[i].alias, RuntimeValue(counts[i]));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace velkor::query::walker
