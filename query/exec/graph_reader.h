// GraphReader: the reads the row walker makes of one consistent view of the graph.
//
// The walker never reaches into storage itself: every node, edge and count comes through this
// interface, already turned into query values (`NodeValue`, `RelValue`). The production reader
// wraps a read snapshot of the writer session (query/exec/snapshot_reader.h); tests use a small
// in-memory graph. A reader is used by one query at a time and is not shared across threads.
//
// Orders the walker relies on (and the results depend on):
//   - `label_names` and `edge_type_names`: ascending byte order, each name once;
//   - `scan_label`, `scan_unlabelled`, `lookup_nodes_by_property`: ascending `NodeId` byte order;
//   - `edges`: the reader's stable order for one node, type and direction.
// Every read reports storage failures as `StorageError`; the walker maps them (a timeout becomes
// the query timeout, everything else is carried as a storage error).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/value.h"
#include "storage/errors.h"
#include "storage/read/snapshot.h"

namespace velkor::query {

template <class T>
using ReadResult = std::expected<T, storage::StorageError>;

// One direction of an edge lookup: the node's outgoing or its incoming edges.
using storage::EdgeDirection;
using storage::EdgeEndsCheck;
using storage::EdgeSide;

class GraphReader {
 public:
  virtual ~GraphReader() = default;

  // Every label the view knows, each once, ascending.
  virtual std::vector<std::string> label_names() const = 0;
  // Every edge type the view knows, each once, ascending.
  virtual std::vector<std::string> edge_type_names() const = 0;
  // The declared (source label, destination label) of an edge type; none when undeclared.
  virtual std::optional<std::pair<std::string, std::string>> declared_endpoints(
      const std::string& edge_type) const = 0;

  // Live nodes carrying `label` whose stored properties pass every predicate, ascending by id.
  // With `projected`, the nodes may carry only those properties.
  virtual ReadResult<std::vector<NodeValue>> scan_label(
      const std::string& label, const std::optional<std::vector<std::string>>& projected,
      std::span<const storage::ValuePredicate> predicates) = 0;
  // What `scan_label` with `properties` as its projection finds, one node at a time in the same
  // order, as the node's id and its values of `properties` (null where it has none), valid during
  // the call only. False, visiting nothing, when the reader has no such read (the caller scans
  // instead).
  using ColumnVisitor = std::function<void(const core::NodeId&, std::span<const core::PropertyValue* const>)>;
  virtual ReadResult<bool> visit_label_columns(const std::string& label,
                                               const std::vector<std::string>& properties,
                                               std::span<const storage::ValuePredicate> predicates,
                                               const ColumnVisitor& visit) {
    (void)label, (void)properties, (void)predicates, (void)visit;
    return false;
  }
  // Live nodes that carry no label, as `scan_label` gives those of one label.
  virtual ReadResult<std::vector<NodeValue>> scan_unlabelled(
      const std::optional<std::vector<std::string>>& projected,
      std::span<const storage::ValuePredicate> predicates) = 0;
  // The live node with that id when it carries `label`. With `projected`, the node may carry
  // only those properties (its labels always).
  virtual ReadResult<std::optional<NodeValue>> lookup_node(
      const core::NodeId& id, const std::string& label,
      const std::optional<std::vector<std::string>>& projected) = 0;
  // `lookup_node` of each of `ids`, which ascend (repeats allowed), in turn.
  virtual ReadResult<std::vector<std::optional<NodeValue>>> lookup_nodes_ascending(
      std::span<const core::NodeId> ids, const std::string& label,
      const std::optional<std::vector<std::string>>& projected) {
    std::vector<std::optional<NodeValue>> out;
    out.reserve(ids.size());
    for (const core::NodeId& id : ids) {
      auto n = lookup_node(id, label, projected);
      if (!n) return std::unexpected(std::move(n.error()));
      out.push_back(std::move(*n));
    }
    return out;
  }
  // What `lookup_node` under `label`, or `lookup_node_any` without one, finds of each of `ids`,
  // which ascend (repeats allowed), with `properties` as the projection: handed to `visit` once
  // for each position of `ids` whose node is found, not necessarily in order, as that position
  // and the node's values of `properties` in that order (NULL where it has none), valid during
  // the call only (the visitor may move them out). Nothing is visited for a node not found. A
  // reader may answer without making a node value. The default makes each lookup.
  using FoundVisitor = std::function<void(std::size_t at, std::span<RuntimeValue> values)>;
  virtual ReadResult<void> visit_nodes_ascending(std::span<const core::NodeId> ids,
                                                 const std::optional<std::string>& label,
                                                 const std::vector<std::string>& properties,
                                                 const FoundVisitor& visit) {
    std::vector<RuntimeValue> values(properties.size());
    const std::optional<std::vector<std::string>> projected(properties);  // made once, not per id
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto n = label ? lookup_node(ids[i], *label, projected) : lookup_node_any(ids[i], projected);
      if (!n) return std::unexpected(std::move(n.error()));
      if (!*n) continue;
      for (std::size_t p = 0; p < properties.size(); ++p) {
        auto it = (*n)->properties.find(properties[p]);
        values[p] = it == (*n)->properties.end() ? RuntimeValue() : it->second;
      }
      visit(i, values);
    }
    return {};
  }
  // Reads ahead the nodes of `label` with these ids (repeats allowed), so that the `lookup_node`
  // calls that follow for them answer at once; changes no answer. The default reads nothing.
  virtual ReadResult<void> prefetch_nodes(const std::string& label, std::span<const core::NodeId> ids) {
    (void)label;
    (void)ids;
    return {};
  }
  // Reads ahead what `lookup_node` of these ids (ascending, each once) with `projected` will
  // read, so that those calls, which follow, answer sooner; changes no answer and reports
  // nothing (a read that fails is met again by the lookup). The default reads nothing.
  virtual void read_ahead_nodes(const std::string& label, std::span<const core::NodeId> ids,
                                const std::vector<std::string>& projected) {
    (void)label;
    (void)ids;
    (void)projected;
  }
  // `read_ahead_nodes` for the `lookup_node_any` calls of these ids with `projected` that
  // follow. The default reads nothing.
  virtual void read_ahead_nodes_any(std::span<const core::NodeId> ids, const std::vector<std::string>& projected) {
    (void)ids;
    (void)projected;
  }
  // Starts opening, in the background, what the edge reads of these sides will read first, so
  // that it overlaps the query's work before them; changes no answer and reports nothing. The
  // default does nothing.
  virtual void open_edge_tables_ahead(std::span<const EdgeSide> sides) { (void)sides; }
  // The live node with that id, whatever its labels; `projected` as for `lookup_node`.
  virtual ReadResult<std::optional<NodeValue>> lookup_node_any(
      const core::NodeId& id, const std::optional<std::vector<std::string>>& projected) = 0;
  // Every live node of `label` whose property equals `value`, ascending by id.
  virtual ReadResult<std::vector<NodeValue>> nodes_by_property(const std::string& label,
                                                               const std::string& property,
                                                               const RuntimeValue& value) = 0;
  // At most one such node (the unique-index lookup for strings).
  virtual ReadResult<std::optional<NodeValue>> node_by_property(const std::string& label,
                                                                const std::string& property,
                                                                const RuntimeValue& value) = 0;
  // Whether the view may hold a stored edge one of whose end nodes is not live: a deleted node's
  // edges stay stored, and storage takes an edge to any id. Such an edge is never matched
  // (`ops::edges_all_visible`), so while the view may hold one, a number read from stored edges
  // alone (`count_edges`, the length of a partner list) is not the number of matches. True
  // when unknown; the storage reader's answer (Snapshot::may_hold_edges_to_gone_nodes) costs
  // node lookups only for edges its session has not checked before, and none with
  // `EdgeEndsCheck::KnownOnly`, which answers true for what the session has not checked yet.
  // With `types`, only edges of those types are asked about (all when null).
  virtual bool may_hold_edges_to_gone_nodes(EdgeEndsCheck, const std::vector<std::string>* = nullptr) const {
    return true;
  }
  // Stored live edges of one type, whatever their end nodes.
  virtual ReadResult<std::uint64_t> count_edges(const std::string& edge_type) = 0;
  // The node's live edges of one type on one side. Without `with_properties` the reader may
  // answer from an adjacency cache whose edges carry no properties.
  virtual ReadResult<std::vector<RelValue>> edges(const core::NodeId& id,
                                                  const std::string& edge_type, EdgeDirection side,
                                                  bool with_properties) = 0;
  // The ids of the node's live partners over edges of one type on one side, ascending, each
  // once. The default reads `edges` and sorts them.
  virtual ReadResult<std::vector<core::NodeId>> sorted_partners(const core::NodeId& id,
                                                                const std::string& edge_type,
                                                                EdgeDirection side) {
    auto e = edges(id, edge_type, side, false);
    if (!e) return std::unexpected(std::move(e.error()));
    std::vector<core::NodeId> out;
    out.reserve(e->size());
    for (const RelValue& r : *e) out.push_back(side == EdgeDirection::Outgoing ? r.dst : r.src);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The adjacency of one whole edge type on one side, when the edge tables alone hold the type's
  // edges as of this read (nothing of the type in memory): a walk over every node of the type by
  // position. None when the reader cannot give it; callers then read node by node. Rows whose
  // newest version is a tombstone are in it (`Csr::tombstones`).
  virtual ReadResult<std::shared_ptr<const storage::Csr>> type_adjacency(const std::string& /*edge_type*/,
                                                                        EdgeDirection /*side*/) {
    return nullptr;
  }
  // Every live edge of one type, whatever its end nodes, with its properties: what `edges` with
  // properties gives node by node, read in one pass over the type. None when the reader has no
  // such read (callers then read node by node).
  virtual ReadResult<std::optional<std::vector<RelValue>>> scan_edge_type(const std::string& /*edge_type*/) {
    return std::nullopt;
  }
  // What `scan_edge_type` finds, one edge at a time in the same order, as the edge's ends and its
  // values of `properties` (null where it has none), valid during the call only. False, visiting
  // nothing, when the reader has no such read (the caller reads otherwise).
  using EdgeColumnVisitor = std::function<void(const core::NodeId& src, const core::NodeId& dst,
                                               std::span<const core::PropertyValue* const>)>;
  virtual ReadResult<bool> visit_edge_columns(const std::string& edge_type, const std::vector<std::string>& properties,
                                              const EdgeColumnVisitor& visit) {
    (void)edge_type, (void)properties, (void)visit;
    return false;
  }
  // The node's live edges of one type on one side whose other end is `partner`, as `edges`
  // without properties gives them. The default reads `edges` and keeps those.
  virtual ReadResult<std::vector<RelValue>> edges_to(const core::NodeId& id, const std::string& edge_type,
                                                     EdgeDirection side, const core::NodeId& partner) {
    auto e = edges(id, edge_type, side, false);
    if (!e) return std::unexpected(std::move(e.error()));
    std::erase_if(*e, [&](const RelValue& r) {
      return (side == EdgeDirection::Outgoing ? r.dst : r.src) != partner;
    });
    return e;
  }
};

}  // namespace velkor::query
