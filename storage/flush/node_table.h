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
#include "storage/sst/nodes/writer.h"

namespace velkor::storage::flush {

// `rows` are the rows `output` was written from. A record that does not decode fails with the
// decoder's error; nothing else fails.
std::expected<FlushOutput, StorageError> write_node_table(const NamespacePaths& paths,
                                                          std::span<const core::PropertyDef> properties,
                                                          std::span<const NodeFlushRow> rows, NodeSstOutput output,
                                                          const std::map<std::string, core::LabelDef, std::less<>>& labels,
                                                          std::span<const std::string> label_names);

}  // namespace velkor::storage::flush
