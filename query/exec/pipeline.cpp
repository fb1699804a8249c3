#include "query/exec/pipeline.h"

#include <fmt/format.h>

#include "core/profile.h"
#include "query/cost/planner_stats.h"
#include "query/exec/context.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velkor::query {

namespace {

QueryError value_error(std::string message) {
  return QueryError{QueryError::Class::Value, std::move(message)};
}

QueryError execution_error(const ExecError& e) {
  return QueryError{QueryError::Class::Runtime, fmt::format("Cypher execution error: {}", e.to_string())};
}

bool plan_writes(const LogicalPlan& plan) {
  if (plan.is_write()) return true;
  for (const LogicalPlan* c : plan.children()) {
    if (plan_writes(*c)) return true;
  }
  return false;
}

}  // namespace

std::expected<QueryOutput, QueryError> run_cypher_on(const storage::Manifest& manifest,
                                                     GraphReader& graph, std::string_view text,
                                                     const Params& params) {
  auto query = parse_statement(text);
  if (!query) {
    if (query.error().empty()) return std::unexpected(value_error("Cypher parse error (empty diagnostic list)"));
    const ParseError& e = query.error().front();
    return std::unexpected(value_error(fmt::format("Cypher parse error [{}]: {} at {}",
                                                   parse_error_kind_name(e.kind), e.message,
                                                   e.span.to_string())));
  }
  PlannerStats stats = PlannerStats::from_snapshot(manifest);
  auto lowered = lower::lower_query(*query);
  if (!lowered) {
    return std::unexpected(value_error(fmt::format("Cypher lower error: {}", lowered.error().to_string())));
  }
  LogicalPlan plan = optimize::optimize_plan(std::move(lowered->plan), stats);
  std::optional<std::vector<std::string>> columns = lower::plan_columns(plan);

  if (plan_writes(plan)) {
    return std::unexpected(execution_error(
        ExecError::runtime("write queries are not supported: this engine runs read queries only")));
  }

  // The factorised executor is not part of this engine: with VELKOR_FACTORIZE on, read plans
  // still run on the walker, which gives the same rows in the same order.
  ExecContext ctx(QueryLimits{.row_cap = value_cap_from_env(), .deadline = std::nullopt});
  std::set<std::string> used = walker::used_variables(plan);
  walker::Walker w(graph, params, used, ctx);
  auto span = core::profile::ProfileSpan::open("walker::execute");
  auto rows = w.execute(plan);
  span.reset();
  if (!rows) return std::unexpected(execution_error(rows.error()));

  QueryOutput out;
  if (columns) {
    out.columns = std::move(*columns);
  } else if (!rows->empty()) {
    for (const auto& [name, value] : rows->front()) out.columns.push_back(name);
  }
  out.rows = std::move(*rows);
  return out;
}

std::expected<QueryOutput, QueryError> run_cypher(storage::WriterSession& session,
                                                  std::string_view text, const Params& params,
                                                  std::shared_ptr<storage::SstCache> table_cache) {
  auto reader = session_reader(session, std::move(table_cache));
  return run_cypher_on(session.manifest().manifest, *reader, text, params);
}

}  // namespace velkor::query
