// The factorised executor: runs a read plan operator by operator, depth first, like the walker,
// but hands each parent a `FactorChunk` instead of a row list.
//
// Scans, lookups, expansions, filters, cross products and hash joins keep the factorised form: a
// lookup or an expansion appends one small block per node or partner under its input row's block,
// a filter or a semi join rewrites the selection, an inner join appends one block per match under
// the probe entry. Operators that work on whole rows (projection, aggregation, DISTINCT, UNION,
// UNWIND and the subquery operators) flatten their input, run the walker's own row routine and
// rebuild a chunk, so both executors give the same rows in the same order.
// `TopN` evaluates its sort keys over reduced rows and builds full rows only for what it keeps;
// one with a LIMIT and no sort items runs its input limited (`execute_limited`).
// `MultiwayJoin` runs only here (multiway_join.cpp).
//
// An Expand that binds a path variable or looks for shortest paths runs with the walker's
// semantics (on the flattened rows), so such queries answer exactly as on the walker.
#pragma once

#include <set>
#include <string>

#include "query/exec/factor/chunk.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::factor {

// Runs `plan` without an outer row.
Result<FactorChunk> execute_factor(const LogicalPlan& plan, GraphReader& graph,
                                   const Params& params, const std::set<std::string>& used,
                                   const ExecContext& ctx);

class FactorExecutor {
 public:
  FactorExecutor(GraphReader& graph, const Params& params, const std::set<std::string>& used,
                 const ExecContext& ctx)
      : walker_(graph, params, used, ctx) {}

  Result<FactorChunk> execute(const LogicalPlan& node, const Row* outer = nullptr);
  walker::Walker& walker() { return walker_; }

 private:
  Result<FactorChunk> run(const LogicalPlan& node, const Row* outer);
  // The input of a TopN without sort items: the first `limit` rows of `node` at least (or all
  // of them when it has fewer), in order, stopping early on a chain of plain projections over a
  // label scan or an expansion, as the walker's limited execution does.
  Result<FactorChunk> execute_limited(const LogicalPlan& node, const Row* outer, std::uint64_t limit);
  // The rows of `node` for an operator that works on whole rows. A label scan, filtered or not,
  // gives the walker's rows as they are: a chunk would only be built to be flattened again.
  Result<Rows> rows_of(const LogicalPlan& node, const Row* outer);
  // An aggregate's rows, which every way of taking it makes whole.
  Result<Rows> aggregate_rows(const op::Aggregate& o, const Row* outer);
  walker::Walker walker_;
};

// --- Operators, one a file. ---

Result<FactorChunk> node_by_id(walker::Walker& w, const op::NodeById& o, FactorChunk input);
Result<FactorChunk> node_by_property_value(walker::Walker& w, const op::NodeByPropertyValue& o,
                                           FactorChunk input);
// With a row limit, stops once the selection holds that many entries (the first ones of the
// full result).
Result<FactorChunk> expand(walker::Walker& w, const op::Expand& o, FactorChunk input,
                           std::optional<std::uint64_t> limit = std::nullopt);
Result<FactorChunk> filter(walker::Walker& w, const Expr& predicate, FactorChunk input);
// The rows TopN keeps, in order.
Result<Rows> top_n(walker::Walker& w, const std::vector<SortItem>& items, std::uint64_t skip,
                   std::uint64_t limit, const FactorChunk& input);
Result<FactorChunk> multiway_join(walker::Walker& w, const op::MultiwayJoin& o);
// A counting aggregation (`walker::counts_only`) straight over a MultiwayJoin, of count(*) or
// counts of the join's variables: the matches counted as the join finds them, none stored. None
// for any other aggregation (the caller runs the join and counts its rows).
std::optional<Result<Rows>> count_multiway(walker::Walker& w, const op::Aggregate& o);
// The hash joins run their own inputs, build side first (hash_join.cpp).
Result<FactorChunk> hash_join(FactorExecutor& ex, const op::HashJoin& o, const Row* outer);
Result<FactorChunk> hash_semi_join(FactorExecutor& ex, const op::HashSemiJoin& o, const Row* outer);

}  // namespace velkor::query::factor
