// NodeProbe: many lookups by id of one label's nodes, each wanting only some properties.
//
// A traversal that reaches thousands of nodes reads each only to confirm its label and take a
// few properties. The probe answers exactly what `Snapshot::lookup_node` answers, with the
// properties cut to the wanted ones, but takes a table's side from the table's label rows and
// label columns (`read::LabelTable`, decoded once and kept in the table cache) by row position:
// no row is decoded whole and no overflow object is parsed per lookup. Listing the label's rows
// costs a pass over every one of them, so a table answers row by row (`node_table_version`,
// reading only the pages that hold the row and taking only the wanted properties) until the
// lookups that met it are a share of the label's rows there (from the table's label statistics):
// a few lookups in a large label never list it themselves. Their first row read alone asks the
// session to list it in the background instead (`Snapshot::list_label_in_background`), for the
// queries after them. A label whose rows and wanted columns the table cache already holds is
// served from them at once. A table too large to read whole is read by
// blocks the same way (only the blocks under what is decoded are fetched, kept with the table).
//
// A probe borrows its snapshot, which must outlive it, and serves one thread.
#pragma once

#include <expected>
#include <functional>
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
  // What `lookup_ascending` finds, handed to `visit` instead of returned: per node found, in
  // turn, its position among `ids` and its values of `properties()` in that order (null where
  // it has none), valid during the call only. A node answered from a table's label rows is read
  // by row position, with no view built for it.
  using Visitor = std::function<void(size_t at, std::span<const core::PropertyValue* const> values)>;
  std::expected<void, StorageError> visit_ascending(std::span<const core::NodeId> ids, const Visitor& visit);
  // Reads ahead, the rows of a group together, the rows of `ids` (ascending, repeats allowed) that
  // lookups would read row by row from the tables (read::read_ahead_table_rows, or
  // read::read_ahead_liveness where no property is wanted): for a caller
  // about to look them all up. A table that the lookups of all of them would list is left to the
  // listing. Changes no answer and reports nothing: what fails here is met by the lookup again.
  void read_ahead(std::span<const core::NodeId> ids);

 private:
  // Where the newest version of a node the probe finds is: a label row of `table`, or `view`
  // (from memory or a row read alone) holding the wanted properties it has.
  struct Table;
  struct Found {
    const Table* table = nullptr;
    size_t row = 0;
    std::optional<NodeView> view;
  };
  // `lookup`'s answer, before a view is made of a label row.
  std::expected<std::optional<Found>, StorageError> find(const core::NodeId& id);
  // Runs `each(i, found)` for each of `ids` in turn, searching each table forward from the
  // previous id.
  template <class Each>
  std::expected<void, StorageError> ascending(std::span<const core::NodeId> ids, Each&& each);

  // One candidate node table as the probe reads it, set up when it is first a candidate.
  struct Table {
    size_t direct_lookups = 0;       // lookups answered by `node_table_version` so far
    size_t direct_limit = 0;         // after this many, the label's rows are listed
    std::optional<LabelTable> rows;  // none: read by `node_table_version`
    std::vector<std::shared_ptr<const NodeLabelColumn>> columns;  // aligned with `properties_`
    size_t cursor = 0;  // during `lookup_ascending`: no label row before it holds a later id
  };
  std::expected<Table*, StorageError> table(size_t position, const core::NodeId& first_id, bool& may_hold);
  // Opens the label rows and columns of a table once `direct_limit` lookups have met
  // it, or at once when the table cache holds them; until then each lookup reads its row alone.
  std::expected<void, StorageError> open_rows(size_t position, Table& t);
  // A table lists the label's rows once the lookups that met it reach one in
  // kListedRowsPerLookup of those rows (never before kDirectLookups). A direct lookup costs about
  // what listing one row and taking its wanted values costs, but the listing stays in the table
  // cache and serves later queries for far less: so a query pays at most an eighth more than
  // listing at once would cost, and one that meets few nodes of a large label never lists it.
  static constexpr uint64_t kListedRowsPerLookup = 8;
  static constexpr uint64_t kDirectLookups = 64;
  // The lookups table `sst` answers row by row: a share of its rows of the label, as its label
  // side-car's counts give them (its row count without them, or for its fallback label).
  size_t direct_limit(const SstDescriptor& sst) const;
  // Whether the table cache holds the label's rows of table `key` and every wanted column.
  bool listed_in_cache(const std::string& key) const;

  const Snapshot& snapshot_;
  std::string label_;
  std::vector<std::string> properties_;
  std::set<std::string> wanted_;  // `properties_` as a set
  std::unordered_map<size_t, Table> tables_;  // by manifest position
  bool ascending_ = false;  // within `lookup_ascending`
  std::vector<size_t> candidates_;  // an id's candidate tables (`find`, `read_ahead`), its buffer kept
};

}  // namespace read

}  // namespace velkor::storage
