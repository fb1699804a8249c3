// SnapshotReader: the walker's read interface over a storage snapshot.
//
// Turns `NodeView` and `EdgeView` into query values and picks the snapshot read that fits each
// request: edges whose properties nobody reads come through the topology read, which the
// adjacency cache may answer; text property lookups use the snapshot's index-backed reads, other
// kinds a label scan compared with the language's `=`. A lookup by id that wants only some
// properties (none: the label alone) goes through a `NodeProbe` kept for the query, which reads
// those columns of the tables by row position instead of each node whole.
#pragma once

#include <memory>
#include <mutex>

#include "query/exec/graph_reader.h"
#include "storage/read/node_probe.h"
#include "storage/read/snapshot.h"

namespace velkor::query {

class SnapshotReader : public GraphReader {
 public:
  explicit SnapshotReader(storage::Snapshot snapshot);

  const storage::Snapshot& snapshot() const { return snapshot_; }

  std::vector<std::string> label_names() const override;
  std::vector<std::string> edge_type_names() const override;
  std::optional<std::pair<std::string, std::string>> declared_endpoints(
      const std::string& edge_type) const override;
  ReadResult<std::vector<NodeValue>> scan_label(
      const std::string& label, const std::optional<std::vector<std::string>>& projected,
      std::span<const storage::ValuePredicate> predicates) override;
  ReadResult<bool> visit_label_columns(const std::string& label, const std::vector<std::string>& properties,
                                       std::span<const storage::ValuePredicate> predicates,
                                       const ColumnVisitor& visit) override;
  ReadResult<std::vector<NodeValue>> scan_unlabelled(
      const std::optional<std::vector<std::string>>& projected,
      std::span<const storage::ValuePredicate> predicates) override;
  ReadResult<std::optional<NodeValue>> lookup_node(
      const core::NodeId& id, const std::string& label,
      const std::optional<std::vector<std::string>>& projected) override;
  // With `projected`, through the probe, each table searched forward as the ids ascend.
  ReadResult<std::vector<std::optional<NodeValue>>> lookup_nodes_ascending(
      std::span<const core::NodeId> ids, const std::string& label,
      const std::optional<std::vector<std::string>>& projected) override;
  // One batch lookup: each node table that may hold an id is read once for all of them.
  ReadResult<void> prefetch_nodes(const std::string& label, std::span<const core::NodeId> ids) override;
  // Through the probe `lookup_node` asks (storage::read::NodeProbe::read_ahead).
  void read_ahead_nodes(const std::string& label, std::span<const core::NodeId> ids,
                        const std::vector<std::string>& projected) override;
  // Through the probe `lookup_node_any` asks first; before any node was found, where no
  // property is wanted, the liveness and labels of the ids' rows in every table that may hold
  // them (storage::read::read_ahead_liveness), which a lookup by id then reads.
  void read_ahead_nodes_any(std::span<const core::NodeId> ids, const std::vector<std::string>& projected) override;
  // Through the snapshot (storage::Snapshot::open_edge_tables_ahead).
  void open_edge_tables_ahead(std::span<const EdgeSide> sides) override;
  // With `projected`, through the probe of the label the last node found carried, else by id
  // decoding only those properties.
  ReadResult<std::optional<NodeValue>> lookup_node_any(
      const core::NodeId& id, const std::optional<std::vector<std::string>>& projected) override;
  // Through the probe of `label`, without a node value; without a label, as `lookup_node_any`
  // reads one node, a probe per label the nodes found carry.
  ReadResult<void> visit_nodes_ascending(std::span<const core::NodeId> ids, const std::optional<std::string>& label,
                                         const std::vector<std::string>& properties,
                                         const FoundVisitor& visit) override;
  ReadResult<std::vector<NodeValue>> nodes_by_property(const std::string& label,
                                                       const std::string& property,
                                                       const RuntimeValue& value) override;
  ReadResult<std::optional<NodeValue>> node_by_property(const std::string& label,
                                                        const std::string& property,
                                                        const RuntimeValue& value) override;
  // The snapshot's answer; a verified one is asked once per reader, for every type.
  bool may_hold_edges_to_gone_nodes(EdgeEndsCheck how, const std::vector<std::string>* types) const override;
  ReadResult<std::uint64_t> count_edges(const std::string& edge_type) override;
  ReadResult<std::vector<RelValue>> edges(const core::NodeId& id, const std::string& edge_type,
                                          EdgeDirection side, bool with_properties) override;
  ReadResult<std::shared_ptr<const storage::Csr>> type_adjacency(const std::string& edge_type,
                                                                EdgeDirection side) override;
  ReadResult<std::optional<std::vector<RelValue>>> scan_edge_type(const std::string& edge_type) override;
  ReadResult<bool> visit_edge_columns(const std::string& edge_type, const std::vector<std::string>& properties,
                                      const EdgeColumnVisitor& visit) override;
  ReadResult<std::vector<core::NodeId>> sorted_partners(const core::NodeId& id,
                                                        const std::string& edge_type,
                                                        EdgeDirection side) override;
  // One edge at most: the store keeps one edge per type and pair of nodes.
  ReadResult<std::vector<RelValue>> edges_to(const core::NodeId& id, const std::string& edge_type,
                                             EdgeDirection side, const core::NodeId& partner) override;

 private:
  storage::read::NodeProbe& probe(const std::string& label, const std::vector<std::string>& properties);

  storage::Snapshot snapshot_;
  // One per (label, properties) asked of `lookup_node`, or of `lookup_node_any` through a hint;
  // few in a query.
  std::vector<std::unique_ptr<storage::read::NodeProbe>> probes_;
  // Per projection asked of `lookup_node_any`: a label of the last node it found there.
  struct AnyLabelHint {
    std::vector<std::string> projected;
    std::string label;
  };
  std::vector<AnyLabelHint> any_label_hints_;
  // Makes a label of `n`, found by id for `projected`, the one asked first next time; the label
  // asked first now (null when none is known).
  std::string* note_label(const std::vector<std::string>& projected, const storage::NodeView& n);
  // Both lists are made on first use: most queries never ask, and listing the edge types reads
  // every table descriptor.
  mutable std::once_flag labels_once_;
  mutable std::vector<std::string> labels_;
  mutable std::once_flag gone_ends_once_;  // the verified answer
  mutable bool gone_ends_ = true;
  mutable std::once_flag edge_types_once_;
  mutable std::vector<std::string> edge_types_;
};

// The whole node's value.
NodeValue node_value(storage::NodeView v);
// The node's value holding only the `projected` properties (all when absent), and saying so
// (`NodeValue::part`). Every value of a node read in part is made here.
NodeValue node_value(const storage::NodeView& v, const std::optional<std::vector<std::string>>& projected);
RelValue rel_value(storage::EdgeView e);

}  // namespace velkor::query
