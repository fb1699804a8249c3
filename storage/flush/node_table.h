// Publication of the flush's node table: a fresh table id and object names, the bloom side-car,
// the index side-cars (equality indices of the given properties, unique indices of those marked
// unique, one label index), per (label, property) statistics with distinct-value sketches, and
// the table's descriptor. Writes nothing; the flush uploads and lists the result.
//
// Names, with <uuid> the table id's hyphenated lower-case text, all under sst/level0/:
//   <uuid>-nodes.parquet                      the table
//   <uuid>-nodes-.bloom                       bloom side-car (scope empty)
//   <uuid>-nodes-.idx_<property>.bin          unique index
//   <uuid>-nodes-.eqidx_<property>.bin        equality index
//   <uuid>-nodes.labelidx.bin                 label index
// Property names go into names unchanged; the flush checks every resulting key before uploading.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>

#include "core/schema.h"
#include "storage/errors.h"
#include "storage/flush/flush_output.h"
#include "storage/namespace/paths.h"
#include "platform/runtime/worker_pool.h"
#include "platform/text/uuid.h"
#include "storage/sst/nodes/writer.h"

namespace velkor::storage::flush {

// The most (label, property) statistics a node table keeps for one label. A label whose nodes in
// the table hold more property names keeps those holding the most values (ties to the smaller
// name); the others get no statistic in this table, as if its nodes did not hold them, and a
// property no table keeps is one the planner knows nothing about (fixed selectivities). Each
// statistic carries a sketch of 2 to 3 KiB of manifest text, and every commit rewrites the whole
// manifest: the bound keeps a label's share of one table near 200 KiB at most, however many
// property names its nodes use.
inline constexpr size_t kMaxLabelPropertyStats = 64;

// What the publication takes from the rows alone: the table id, the index side-cars and the
// per (label, property) statistics. It decodes every record, as write_node_sst does, so the
// flush computes it beside the table instead of after it.
struct NodeTableParts {
  platform::text::UuidBytes id{};
  FlushOutput out;  // side-cars and the descriptor's row-derived fields filled in
};

// A record that does not decode fails with the decoder's error; nothing else fails.
std::expected<NodeTableParts, StorageError> prepare_node_table(
    const NamespacePaths& paths, std::span<const core::PropertyDef> properties, std::span<const NodeFlushRow> rows,
    const std::map<std::string, core::LabelDef, std::less<>>& labels, std::span<const std::string> label_names);
// The same, with runs of `run_rows` rows decoded side by side on `pool` and folded together in
// row order: the same parts, and the same error (that of the first record, in row order, that
// does not decode). `run_rows` is a parameter only so that the fold can be shown with small data.
inline constexpr size_t kSummaryRunRows = 65536;
std::expected<NodeTableParts, StorageError> prepare_node_table(
    const NamespacePaths& paths, std::span<const core::PropertyDef> properties, std::span<const NodeFlushRow> rows,
    const std::map<std::string, core::LabelDef, std::less<>>& labels, std::span<const std::string> label_names,
    platform::runtime::WorkerPool& pool, size_t run_rows = kSummaryRunRows);

// The publication of `output`, written from the rows `parts` was prepared from. Cannot fail.
FlushOutput finish_node_table(const NamespacePaths& paths, NodeTableParts parts, NodeSstOutput output);

// Both steps in one. `rows` are the rows `output` was written from.
std::expected<FlushOutput, StorageError> write_node_table(const NamespacePaths& paths,
                                                          std::span<const core::PropertyDef> properties,
                                                          std::span<const NodeFlushRow> rows, NodeSstOutput output,
                                                          const std::map<std::string, core::LabelDef, std::less<>>& labels,
                                                          std::span<const std::string> label_names);

}  // namespace velkor::storage::flush
