// The query pipeline: from a query text and its parameters to column names and rows.
//
// `run_cypher` is the one entry through which a Cypher query runs:
//   1. parse every UNION branch (an EXPLAIN prefix is consumed and changes nothing; before a
//      query that writes, lowering refuses it, so nothing is written);
//   2. build planner statistics from the store's manifest, or take them from the caller's
//      statistics cache while that manifest is current;
//   3. lower the branches, fold them into Union operators (Distinct over the whole when a plain
//      UNION joined them) and optimise the plan; each branch nests the plan one Union deeper,
//      so a query of many branches is planned and run on a thread of its own whose stack is
//      sized for them (the parser refuses more than `kMaxUnionParts`);
//   4. run a read plan over a read view of the last committed state: with the row walker, or
//      with the factorised executor when `VELKOR_FACTORIZE` is on (read at every run), the
//      edge tables its hops will read opening in the background meanwhile
//      (`GraphReader::open_edge_tables_ahead`, `ops::edge_sides`); run a
//      plan that writes on the write executor (query/exec/writer/writer.h), then commit the
//      store's whole pending batch; a failed write query truncates the batch back to where it
//      began, so what the caller had staged before stays pending; a failed commit leaves the
//      whole batch, the query's writes included, as the commit left it (`batch_pending`);
//   5. name the columns: the items of the projection the result comes from, otherwise the
//      first row's binding names in byte order.
// Parse and lowering failures are value errors ("Cypher parse error [...]", "Cypher lower
// error: ..."), execution failures runtime errors ("Cypher execution error: ..."); the binding
// raises them as ValueError and RuntimeError. A failed commit is a storage execution error.
//
// Every run carries the default row cap: an intermediate result above it fails with the row-cap
// error rather than exhausting the process's memory.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/graph_reader.h"
#include "query/exec/row.h"
#include "query/exec/value.h"
#include "storage/cache/sst_cache.h"
#include "storage/graph_store.h"

namespace velkor::query {

class PlannerStatsCache;  // query/cost/stats_cache.h

struct QueryOutput {
  std::vector<std::string> columns;
  Rows rows;
};

struct QueryError {
  // ValueError, RuntimeError, MemoryError (a read that ran out of memory or passed its decode
  // limit: a storage error marked exhausted).
  enum class Class : std::uint8_t { Value, Runtime, Memory };
  Class cls = Class::Runtime;
  std::string message;
  // What the caller can do, where the message alone leaves them stuck (an exceeded row cap, a
  // fenced writer); empty otherwise. Shown beside the message, never inside it: the message is
  // fixed. The Python binding adds it to the exception as a note.
  std::string remedy;
  // Set when the query's writes ran and the commit of the batch failed leaving the batch pending
  // for the next commit (`GraphStore::keeps_batch`): the query's writes, and whatever the caller
  // had staged before, are still staged. The Python binding words what that means, in a note.
  bool batch_pending = false;
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// The remedy of a storage failure, for queries and for the binding's own storage calls (commit,
// flush, vault loads) alike: empty unless the text leaves the caller stuck. A fence and every
// later refusal of the session it poisoned get the same one; so does a commit that lost the
// manifest's compare-and-swap to another copy of the same writer, which poisons the session too.
// A cloud request that got no answer gets the object-store error's note: the endpoint it tried
// and, when the store found none, that it has no credentials.
std::string storage_remedy(const storage::StorageError& e);

// Runs one query against the store's last committed state. A `table_cache` (the client's own)
// replaces the store's table cache in the read view the walker uses. A `stats_cache` (kept
// beside this store, for it alone) saves rebuilding the planner statistics per query.
std::expected<QueryOutput, QueryError> run_cypher(storage::GraphStore& store,
                                                  std::string_view text, const Params& params,
                                                  std::shared_ptr<storage::SstCache> table_cache = nullptr,
                                                  PlannerStatsCache* stats_cache = nullptr);

// The pipeline over any read view: `manifest` feeds the planner statistics, `graph` the walker.
// Read plans only: a plan that writes needs a store and is refused.
std::expected<QueryOutput, QueryError> run_cypher_on(const storage::Manifest& manifest,
                                                     GraphReader& graph, std::string_view text,
                                                     const Params& params);

// The read view `run_cypher` uses for a store: a snapshot of the committed state, with
// `table_cache` installed when one is given.
std::unique_ptr<GraphReader> session_reader(const storage::GraphStore& store,
                                            std::shared_ptr<storage::SstCache> table_cache = nullptr);

}  // namespace velkor::query
