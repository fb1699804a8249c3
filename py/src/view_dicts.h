// Nodes and edges as the read methods hand them to Python: plain dicts built from the storage
// layer's views, entries in a fixed order, every stored value converted by property_to_py.
//
//   node  {"id", "label" (first label by bytes, "" when none), "labels", "lsn",
//          "schema_version", "properties"}
//   edge  {"edge_type", "src", "dst", "lsn", "properties"}
//
// Ids are hyphenated lower-case UUID text. "properties" iterates in byte order of the names.
#pragma once

#include "py/src/py_ref.h"

#include <span>

#include "storage/read/snapshot.h"

namespace velkor::py::convert {

PyRef node_to_dict(const storage::NodeView& node);
PyRef edge_to_dict(const storage::EdgeView& edge);
// A new list of node or edge dicts, in the order of the views.
PyRef nodes_to_list(std::span<const storage::NodeView> nodes);
PyRef edges_to_list(std::span<const storage::EdgeView> edges);

}  // namespace velkor::py::convert
