// NodeProbe: many lookups by id of one label's nodes, each wanting only some properties.
//
// A traversal that reaches thousands of nodes reads each only to confirm its label and take a
// few properties. The probe answers exactly what `Snapshot::lookup_node` answers, with the
// properties cut to the wanted ones, but takes a table's side from the table's label rows and
// label columns (`read::LabelTable`, decoded once and kept in the table cache) by row position:
// no row is decoded whole and no overflow object is parsed per lookup. Tables too large to read
// whole that are not decoded yet are read as `lookup_node` reads them (ranged), and so are the
// first lookups that meet any table: a few lookups do not pay for a pass over the label.
//
// A probe borrows its snapshot, which must outlive it, and serves one thread.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/errors.h"
#include "storage/model/views.h"
#include "storage/read/node_tables.h"

namespace velkor::storage {

class Snapshot;

namespace read {

class NodeProbe {
 public:
  NodeProbe(const Snapshot& snapshot, std::string label, std::vector<std::string> properties);

  const std::string& label() const { return label_; }
  const std::vector<std::string>& properties() const { return properties_; }

  // The node `id` when its newest version is live and carries the label, holding only the wanted
  // properties it has; none otherwise.
  std::expected<std::optional<NodeView>, StorageError> lookup(const core::NodeId& id);
  // `lookup` of each of `ids`, which ascend (repeats allowed): each table's label rows are
  // searched forward from where the previous id was, so that ids close together cost a few
  // steps each rather than a search of the whole table.
  std::expected<std::vector<std::optional<NodeView>>, StorageError> lookup_ascending(
      std::span<const core::NodeId> ids);

 private:
  // One candidate node table as the probe reads it, set up when it is first a candidate.
  struct Table {
    bool whole = false;              // read whole: its label rows may serve the lookups
    size_t direct_lookups = 0;       // lookups answered by `node_table_version` so far
    std::optional<LabelTable> rows;  // none: read by `node_table_version`
    std::vector<std::shared_ptr<const NodeLabelColumn>> columns;  // aligned with `properties_`
    size_t cursor = 0;  // during `lookup_ascending`: no label row before it holds a later id
  };
  std::expected<Table*, StorageError> table(size_t position, const core::NodeId& first_id, bool& may_hold);
  // Opens the label rows and columns of a table read whole once kDirectLookups lookups have met
  // it; until then each lookup reads its row alone.
  static constexpr size_t kDirectLookups = 64;
  std::expected<void, StorageError> open_rows(size_t position, Table& t);

  const Snapshot& snapshot_;
  std::string label_;
  std::vector<std::string> properties_;
  std::set<std::string> wanted_;
  std::unordered_map<size_t, Table> tables_;  // by manifest position
  bool ascending_ = false;  // within `lookup_ascending`
};

}  // namespace read

}  // namespace velkor::storage
