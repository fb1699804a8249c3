// One hop of an expansion, shared by the walker's and the factorised Expand: where an input
// row's walks start, the edges a walk follows from a node, and what the partner at the other
// end is (read once per operator, however many walks reach it) and whether a walk ends there.
// The executors differ only in how they hold the walks and bind the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// The rule of every read of a relationship: an edge is visible to a query only while both its
// end nodes are live in the snapshot the query reads (deleting a node leaves its edges stored,
// and storage takes an edge to any id). A hop therefore reaches a partner only where the
// partner is live, and the node it starts from was itself reached live.
//
// Whether every stored edge of the view is visible: only then may a number read from stored
// edges alone (an edge count, the length of a partner list) stand for the matches, and a partner
// go unread. Asked of the reader (`may_hold_edges_to_gone_nodes`), which keeps its answer.
// A caller that could read its own partners instead asks with `EdgeEndsCheck::KnownOnly`, so
// that its query never pays for checking every stored edge (the first query after opening a
// store would otherwise); a count that would read every edge anyway verifies.
bool edges_all_visible(const GraphReader& graph, EdgeEndsCheck how);

// The number of visible edges of each of `types`, in that order: the edges
// `MATCH ()-[r:T]->()` matches. The stored counts where every stored edge is visible, else the
// edges of every live node whose other end is live (deadline checked as the nodes go).
ExecResult<std::vector<std::uint64_t>> count_visible_edges(const OpContext& c,
                                                           const std::vector<std::string>& types);

// Whether the node carries every label of the list.
bool has_labels(const NodeValue& n, const std::vector<std::string>& labels);
// The node a hop ends at as a match, read as the expansion reads it: under the target's first
// label where the target has labels (projected as `to_projected_properties` says), else under
// any label. None where no live node has the id or it lacks one of the target's labels.
ExecResult<std::optional<NodeValue>> read_target(GraphReader& graph, const op::Expand& o,
                                                 const core::NodeId& partner);
// Whether the expansion's target need not be read: nothing reads it (a count of it reads
// nothing), every stored edge is visible, and the schema says every partner reached over the
// listed types carries the single target label, or declares every listed type for a target
// without a label. A partner left unread is bound as its id and the target label alone.
bool can_skip_target_fetch(const OpContext& c, const op::Expand& o);
// The node's edges of the listed types, types in list order, outgoing before incoming for an
// undirected step.
ExecResult<std::vector<RelValue>> fetch_edges(GraphReader& graph, const core::NodeId& id,
                                              const std::vector<std::string>& types,
                                              Direction dir, bool with_properties);
// The other end of an edge reached from `from` in direction `dir`.
core::NodeId partner_of(const RelValue& e, const core::NodeId& from, Direction dir);

// Where one input row's walks start: its source node and, for a back-referenced target, the
// node every match must end at.
struct WalkStart {
  const NodeValue* source = nullptr;  // the input row's value
  std::optional<core::NodeId> pinned;
};
// The start the input row's bindings of the source and the target give (null pointers where
// unbound). None when either is bound to NULL (an OPTIONAL MATCH that found nothing): such a
// row matches nothing and survives only under OPTIONAL. Anything else but a node fails.
ExecResult<std::optional<WalkStart>> walk_start(const op::Expand& o, const RuntimeValue* source,
                                                const RuntimeValue* target);

// The partner a hop reaches. `value` is none for a pinned target, which is never read on the
// way; `matches` says whether the partner carries the target's labels, since those constrain
// only where a walk ends, not the nodes it passes through.
struct HopPartner {
  std::optional<RuntimeValue> value;
  bool matches = true;
};

// One expansion's hop routine. Partners are read once for the whole operator: a walk often
// reaches a node more than once (a reply tree, a busy forum), walks from different input rows
// meet at the same nodes, and a read turns a stored node into a query value.
class HopPartners {
 public:
  HopPartners(const OpContext& c, const op::Expand& o);
  // `shortcut` is `can_skip_target_fetch`'s answer for the expansion.
  HopPartners(GraphReader& graph, const op::Expand& o, bool shortcut);

  std::uint32_t min_hops() const { return min_hops_; }
  std::uint32_t max_hops() const { return max_hops_; }

  // Whether the walk of no hop matches: the source itself is the target.
  bool zero_hop_matches(const WalkStart& s) const;

  // The edges a walk follows from `node`, types in the operator's order, outgoing before
  // incoming for an undirected step. With `pinned`, the walk's matches must end there: a walk
  // of one hop whose relationship nothing reads then gets only the edges that end there.
  ExecResult<std::vector<RelValue>> edges(const core::NodeId& node,
                                          const std::optional<core::NodeId>& pinned = std::nullopt);

  // The edges that lead to `node` over the operator's types, as `edges` of a walk going the
  // other way gives them: for a search from the far end.
  ExecResult<std::vector<RelValue>> edges_reversed(const core::NodeId& node);
  // The other end of `e`, reached from `from` (going the other way when `reversed`).
  core::NodeId partner(const RelValue& e, const core::NodeId& from, bool reversed) const;
  bool relationship_read() const { return rel_used_; }

  // What hop number `hop` of a walk finds at the far end of `e`, reached from `from`, when
  // matches must end at `pinned` (where set):
  // none when the walk neither ends nor goes on there. `is_match` says the walk ends there as
  // a match; `goes_on` that a longer walk may pass through it.
  struct Hop {
    core::NodeId partner;
    std::optional<RuntimeValue> value;  // none for a pinned target
    bool is_match = false;
    bool goes_on = false;
  };
  ExecResult<std::optional<Hop>> step(const RelValue& e, const core::NodeId& from,
                                      std::uint32_t hop,
                                      const std::optional<core::NodeId>& pinned);

  // The partner of one hop; none when the walk neither ends nor goes on there (the node does
  // not exist, or it lacks the target's labels on the last hop).
  ExecResult<std::optional<HopPartner>> read(const core::NodeId& partner, bool last_hop);

  // Whether a walk may pass through `node`: it is live. True without a read where every stored
  // edge is visible; else read once for the operator, as `read` reads it.
  ExecResult<bool> passes(const core::NodeId& node);

 private:
  // What is known of one node: whether it carries the target's labels and, where it was read,
  // its value (none when it does not exist). `read` is false for a node known only to lack the
  // labels, read on a last hop, where its existence does not matter.
  struct Known {
    bool matches = false;
    bool read = false;
    std::optional<RuntimeValue> value;
  };
  ExecResult<Known*> know(const core::NodeId& partner, bool last_hop);
  // Reads ahead, in one batch, the partners of these edges reached from `from` that `read` will
  // look up whole and has not yet. Partners read by projected columns are left to `read`: the
  // reader answers those from the table's columns, not from what a batch read keeps.
  ExecResult<void> prefetch(const std::vector<RelValue>& edges, const core::NodeId& from);

  GraphReader& graph_;
  const op::Expand& o_;
  bool shortcut_;
  // Whether a partner must be read to know it is live (`edges_all_visible` says no); asked
  // when first needed.
  std::optional<bool> check_ends_;
  std::uint32_t min_hops_;
  std::uint32_t max_hops_;
  std::vector<std::string> types_;
  // A relationship reached through the path variable is read as much as one named directly.
  bool rel_used_ = true;
  std::unordered_map<core::NodeId, Known> known_;
};

}  // namespace velkor::query::ops
