// The pipeline's steps, in the order that keeps a failed query harmless: everything that can be
// refused without touching storage (parsing, lowering, planning) runs first; a write plan runs on
// the write executor and its batch is committed only when it returned rows, and its own writes
// are taken back when it failed, so a failed write leaves nothing of it staged (a failed commit is
// another matter: the batch stays pending for the next one, below); a read plan runs on the
// executor the switches select, inside the query's limits.
#include "query/exec/pipeline.h"

#include <fmt/format.h>

#include <cstring>

#include "core/profile.h"
#include "platform/runtime/deep_stack.h"
#include "query/cost/planner_stats.h"
#include "query/cost/stats_cache.h"
#include "query/exec/context.h"
#include "query/exec/factor/executor.h"
#include "query/exec/ops/edge_sides.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/walker/walker.h"
#include "query/exec/writer/writer.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/options.h"
#include "query/plan/lower.h"

namespace velkor::query {

namespace {

QueryError value_error(std::string message) {
  return QueryError{QueryError::Class::Value, std::move(message)};
}

// The row cap's text names only the cap; the remedy names the variable that sets it.
std::string remedy(const ExecError& e) {
  if (const auto* cap = e.get_if<ExecError::RowCap>()) {
    return fmt::format(
        "The row cap ({} rows or values) is set by {}: raise it in the environment before the query "
        "runs, or narrow the query.",
        cap->cap, kValueCapEnv);
  }
  if (const auto* storage = e.get_if<storage::StorageError>()) return storage_remedy(*storage);
  return {};
}

QueryError execution_error(const ExecError& e) {
  const auto* storage = e.get_if<storage::StorageError>();
  const auto cls = storage && storage->is_exhausted() ? QueryError::Class::Memory : QueryError::Class::Runtime;
  return QueryError{cls, fmt::format("Cypher execution error: {}", e.to_string()), remedy(e)};
}

}  // namespace

std::string storage_remedy(const storage::StorageError& e) {
  if (e.is_fenced()) {
    return "Another client opened this namespace after this one and took over writing it; this client "
           "can no longer commit, flush or run write queries, and what it had staged is lost. Open a new "
           "Client on the namespace to write again (that takes the role back from the other client).";
  }
  if (e.kind() == storage::StorageError::Kind::ManifestCommitCas) {
    return "Another copy of this writer (this client's copy in a forked process, or the one it was forked "
           "from) committed to the namespace first; this client can no longer commit, flush or run write "
           "queries, and what it had staged is lost. Open a new Client on the namespace to write again.";
  }
  // A request that got no answer names the endpoint it tried, and missing credentials.
  if (const auto* store = e.get_if<platform::objstore::ObjectStoreError>()) return store->note;
  return {};
}

namespace {

struct PreparedQuery {
  LogicalPlan plan;
  std::optional<std::vector<std::string>> columns;
};

// The factorised executor's chunk turned into rows, in selection order, under the row cap.
std::expected<Rows, ExecError> run_factorised(const LogicalPlan& plan, GraphReader& graph,
                                              const Params& params,
                                              const std::set<std::string>& used,
                                              const ExecContext& ctx) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::FactorExecute);
  auto chunk = factor::execute_factor(plan, graph, params, used, ctx);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  if (auto c = ctx.check_rows(chunk->sel.size()); !c) return std::unexpected(std::move(c.error()));
  return factor::to_rows(*chunk);
}

std::expected<Query, QueryError> parse(std::string_view text) {
  auto query = parse_statement(text);
  if (!query) {
    if (query.error().empty()) return std::unexpected(value_error("Cypher parse error (empty diagnostic list)"));
    const ParseError& e = query.error().front();
    return std::unexpected(value_error(fmt::format("Cypher parse error [{}]: {} at {}",
                                                   parse_error_kind_name(e.kind), e.message,
                                                   e.span.to_string())));
  }
  return std::move(*query);
}

// Up to this many UNION parts, a query is planned and run on its caller's stack.
constexpr std::size_t kUnionPartsOnCallerStack = 64;
// The stack a query of one part may need: its plan nests up to `kMaxPlanDepth` operators.
constexpr std::size_t kStackForOnePart = 8 << 20;

// Runs `run`, which plans and runs `query`, on a stack that holds its plan. Each UNION part
// nests the plan one Union deeper, and the planner's rules, the plan's copies and its
// destruction recurse through every level: a query of many parts runs on a thread of its own
// whose stack is sized for them, whatever thread called (a pool's thread has less stack than
// the main one).
template <class Run>
std::expected<QueryOutput, QueryError> on_stack_for(const Query& query, Run&& run) {
  const std::size_t parts = query.unions.size() + 1;
  if (parts <= kUnionPartsOnCallerStack) return run();
  std::expected<QueryOutput, QueryError> out;
  auto ran = platform::runtime::run_with_stack(kStackForOnePart + parts * kStackPerUnionPart, [&] { out = run(); });
  if (!ran) {
    return std::unexpected(QueryError{
        QueryError::Class::Memory,
        fmt::format("Cypher execution error: cannot start a thread for a query of {} UNION parts: {}", parts,
                    std::strerror(ran.error()))});
  }
  return out;
}

// Lower and optimise: everything between parsing and execution.
// The statistics come from `stats_cache` when one is given, else are built for this query alone.
std::expected<PreparedQuery, QueryError> prepare(const storage::Manifest& manifest, const Query& query,
                                                 PlannerStatsCache* stats_cache = nullptr) {
  std::optional<PlannerStats> built;
  std::shared_ptr<const PlannerStats> kept;
  if (stats_cache) {
    kept = stats_cache->get(manifest);
  } else {
    built.emplace(PlannerStats::from_snapshot(manifest));
  }
  const PlannerStats& stats = kept ? *kept : *built;
  auto lowered = lower::lower_query(query);
  if (!lowered) {
    return std::unexpected(value_error(fmt::format("Cypher lower error: {}", lowered.error().to_string())));
  }
  LogicalPlan plan = optimize::optimize_plan(std::move(lowered->plan), stats);
  std::optional<std::vector<std::string>> columns = lower::plan_columns(plan);
  return PreparedQuery{std::move(plan), std::move(columns)};
}

ExecContext query_context() {
  const QueryOptions options = QueryOptions::from_env();
  return ExecContext(QueryLimits{.row_cap = options.value_cap, .deadline = std::nullopt}, options);
}

QueryOutput output(std::optional<std::vector<std::string>> columns, Rows rows) {
  QueryOutput out;
  if (columns) {
    out.columns = std::move(*columns);
  } else if (!rows.empty()) {
    for (const auto& [name, value] : rows.front()) out.columns.push_back(name);
  }
  out.rows = std::move(rows);
  return out;
}

}  // namespace

namespace {

std::expected<QueryOutput, QueryError> run_read(PreparedQuery prepared, GraphReader& graph, const Params& params) {
  const LogicalPlan& plan = prepared.plan;
  if (plan.any_of(&LogicalPlan::is_write)) {
    return std::unexpected(execution_error(ExecError::write_operator_refused()));
  }
  ExecContext ctx = query_context();
  std::set<std::string> used = ops::used_variables(plan);
  auto span = core::profile::ProfileSpan::open(core::profile::Label::QueryReadExecute);
  // The tables the hops will read are opened while the operators before them run.
  graph.open_edge_tables_ahead(ops::edge_sides(plan));
  std::expected<Rows, ExecError> rows;
  // A plan holding a MultiwayJoin runs factorised even if the switch was turned off meanwhile.
  if (optimize::factorize_enabled() || plan.any_of(&LogicalPlan::is<op::MultiwayJoin>)) {
    rows = run_factorised(plan, graph, params, used, ctx);
  } else {
    walker::Walker w(graph, params, used, ctx);
    rows = w.execute(plan);
  }
  span.reset();
  if (!rows) return std::unexpected(execution_error(rows.error()));
  return output(std::move(prepared.columns), std::move(*rows));
}

}  // namespace

std::expected<QueryOutput, QueryError> run_cypher_on(const storage::Manifest& manifest,
                                                     GraphReader& graph, std::string_view text,
                                                     const Params& params) {
  auto query = parse(text);
  if (!query) return std::unexpected(std::move(query.error()));
  return on_stack_for(*query, [&]() -> std::expected<QueryOutput, QueryError> {
    auto prepared = prepare(manifest, *query);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return run_read(std::move(*prepared), graph, params);
  });
}

namespace {

std::expected<QueryOutput, QueryError> run_parsed(storage::GraphStore& store, const Query& query,
                                                  const Params& params,
                                                  std::shared_ptr<storage::SstCache> table_cache,
                                                  PlannerStatsCache* stats_cache) {
  auto prepared = prepare(store.manifest(), query, stats_cache);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!prepared->plan.any_of(&LogicalPlan::is_write)) {
    auto reader = session_reader(store, std::move(table_cache));
    return run_read(std::move(*prepared), *reader, params);
  }
  // A writing query stages into the store's pending batch and commits the whole batch. When its
  // writes fail it truncates the batch back to where it began: its own writes go, mutations the
  // caller staged before stay pending. When the commit fails, the batch stays as the commit left
  // it: pending for the next commit, its writes included, unless the failure ended the writer.
  const storage::GraphStore::Mark mark = store.mark();
  ExecContext ctx = query_context();
  // An allocation that fails midway (the standard library throws) takes the query's writes back
  // as well, instead of leaving them in the batch for the next commit; the exception then goes on
  // to the caller's boundary like that of any other query.
  std::expected<Rows, ExecError> rows;
  try {
    rows = writer::execute_write(prepared->plan, store, params, ctx, std::move(table_cache));
  } catch (...) {
    store.rollback(mark);
    throw;
  }
  if (!rows) {
    store.rollback(mark);
    return std::unexpected(execution_error(rows.error()));
  }
  if (auto committed = store.commit(); !committed) {
    const bool pending = store.keeps_batch(committed.error());
    QueryError e = execution_error(ExecError::storage(std::move(committed.error())));
    e.batch_pending = pending;
    return std::unexpected(std::move(e));
  }
  return output(std::move(prepared->columns), std::move(*rows));
}

}  // namespace

std::expected<QueryOutput, QueryError> run_cypher(storage::GraphStore& store,
                                                  std::string_view text, const Params& params,
                                                  std::shared_ptr<storage::SstCache> table_cache,
                                                  PlannerStatsCache* stats_cache) {
  auto query = parse(text);
  if (!query) return std::unexpected(std::move(query.error()));
  return on_stack_for(*query, [&] { return run_parsed(store, *query, params, std::move(table_cache), stats_cache); });
}

}  // namespace velkor::query
