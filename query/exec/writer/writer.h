// The write executor: runs a plan that holds CREATE, MERGE, SET, REMOVE or DELETE.
//
// `execute_write` interprets the operators on the path from the root to each write operator
// itself, inputs first (left before right; rows pass a batch at a time where that changes
// nothing a query sees or does, see execute.cpp), and hands every subtree without a write to
// the row walker over a snapshot that includes everything staged so far
// (`GraphStore::snapshot_with_pending`): later reads of a query see its earlier writes.
//
// Every mutation is staged into the store's pending batch as a complete new version of the
// element; nothing is committed here. The pipeline marks the batch before the run, commits it
// after a successful run and truncates it back to the mark after a failed one, so a failed query
// leaves none of its own writes behind and keeps what the caller staged before it.
//
// Current state: a node or relationship bound in a row is a copy taken when it was read. The
// run remembers the last version it staged of every element it wrote, and SET and REMOVE start
// from that version rather than from the row's copy, so two rows changing one node both count
// (`MATCH (n {id: 1}), (x:Q) SET n.c = n.c + 1` adds one per Q node).
//
// The store is used exclusively for the whole run; no lock is taken here.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/property_value.h"
#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/memory.h"
#include "query/exec/row.h"
#include "query/exec/snapshot_reader.h"
#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/cache/sst_cache.h"
#include "storage/graph_store.h"

namespace velkor::query::writer {

template <class T>
using ExecResult = std::expected<T, ExecError>;

// Runs a writing plan and returns its root's rows; see the file comment. `table_cache` replaces
// the store's table cache in the snapshots the reads use.
ExecResult<Rows> execute_write(const LogicalPlan& plan, storage::GraphStore& store,
                               const Params& params, const ExecContext& ctx,
                               std::shared_ptr<storage::SstCache> table_cache = nullptr);

// --- Shared by the clause files. ---

using EdgeKey = std::tuple<std::string, core::NodeId, core::NodeId>;

// The state of one run: the store, the query's inputs and the last version of every element
// the run has staged.
struct WriteRun {
  storage::GraphStore& store;
  const Params& params;
  const ExecContext& ctx;
  std::set<std::string> used;  // every variable the plan reads (the walker's expansion hints)
  std::shared_ptr<storage::SstCache> table_cache;
  std::map<core::NodeId, NodeValue> nodes;
  std::map<EdgeKey, RelValue> edges;
  // What the run's writes hold against the query's memory budget: each staged record and the
  // element version it made, which a row or `nodes` / `edges` keeps. Staging past the budget
  // fails the query, and the pipeline takes the batch back to its mark.
  MemoryCharge charge;

  // A reader over the committed state plus everything staged so far. Its edge types include the
  // types that exist only in staged writes.
  std::unique_ptr<SnapshotReader> pending_reader() const;
  // The element as this run last wrote it, else the row's copy.
  NodeValue current(const NodeValue& bound) const;
  RelValue current(const RelValue& bound) const;
  // Rebinds `variable` in `row` to the current state of the element it holds, so that a SET or
  // REMOVE, and the expressions it evaluates, read what this run last wrote; a node read in part
  // is read whole first.
  ExecResult<void> refresh(Row& row, const std::string& variable) const;
  // Stage a node / relationship version (labels by name, `schema_version` 1) and remember it.
  // A node made under a fresh id need not be remembered (`remember` false): no row holds an
  // older copy of it, so the copy its row binds is already current.
  ExecResult<void> stage_node(const NodeValue& node, const core::PropertyMap& properties, bool remember = true);
  ExecResult<void> stage_edge(const RelValue& rel, const core::PropertyMap& properties);
  ExecResult<void> stage_node_tombstone(const core::NodeId& id);
  ExecResult<void> stage_edge_tombstone(const std::string& type, const core::NodeId& src,
                                        const core::NodeId& dst);
  const core::Schema& schema() const { return store.schema(); }
};

// Storable values and constraints (storable.cpp).
std::expected<core::PropertyValue, std::string> to_storable(const RuntimeValue& v, const Expr& at);
std::expected<core::PropertyValue, std::string> check_storable(const RuntimeValue& v);
ExecResult<core::PropertyMap> check_round_trip(const ValueMap& properties);
ExecResult<void> check_not_null(const core::Schema& schema, const LabelSet& labels,
                                const core::PropertyMap& properties);
// Applies a properties spread into both maps; an `_id` key fills `id` instead.
ExecResult<void> spread_properties(const Expr& spread, const Row& row, const WriteRun& run,
                                   core::PropertyMap& stored, ValueMap& values,
                                   std::optional<core::NodeId>& id);
// The unique probe of one (label, property): a holder other than `exclude`.
ExecResult<std::optional<core::NodeId>> unique_holder(const WriteRun& run, const std::string& label,
                                                      const std::string& property,
                                                      const core::PropertyValue& value,
                                                      const std::optional<core::NodeId>& exclude);

// The clauses, one row at a time (one file each).
ExecResult<Row> create(WriteRun& run, const std::vector<CreateItem>& items, Row row);
ExecResult<Row> set(WriteRun& run, const PlanSetItem& item, Row row);
ExecResult<Row> remove(WriteRun& run, const PlanRemoveItem& item, Row row);
ExecResult<void> delete_targets(WriteRun& run, const op::Delete& o, const Row& row);
ExecResult<Rows> merge(WriteRun& run, const op::Merge& o, Row row);

}  // namespace velkor::query::writer
