// One hop of an expansion, shared by the walker's and the factorised Expand: where an input
// row's walks start, the edges a walk follows from a node, and what the partner at the other
// end is (read once per operator, however many walks reach it) and whether a walk ends there.
// The executors differ only in how they hold the walks and bind the results.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "query/exec/memory.h"
#include "query/exec/ops/op_context.h"
#include "query/exec/ops/partner_memo.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

class PassingLists;
struct LabelNodes;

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
// With `types`, only the edges of those types are asked about.
bool edges_all_visible(const GraphReader& graph, EdgeEndsCheck how, const std::vector<std::string>* types = nullptr);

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
// `read_target` with the target's properties read as `projected` says (all when absent).
ExecResult<std::optional<NodeValue>> read_target(GraphReader& graph, const op::Expand& o,
                                                 const core::NodeId& partner,
                                                 const std::optional<std::vector<std::string>>& projected);
// The properties a hop reads of its partners (all when absent): none where nothing reads the
// target and no path holds it (a count of it reads nothing), since then only whether a
// partner is live and carries the target's labels matters, else what the target's projection
// says.
std::optional<std::vector<std::string>> target_projection(const OpContext& c, const op::Expand& o);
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

// Hashing and equality of node ids for the hop's per-node maps, which are probed once per edge
// walked: the id's two words mixed, not a byte-string hash, and compared as two integers.
struct NodeIdHash {
  std::size_t operator()(const core::NodeId& id) const noexcept {
    const auto [hi, lo] = id.halves();
    std::uint64_t h = (hi ^ (lo * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};
struct NodeIdEqual {
  bool operator()(const core::NodeId& a, const core::NodeId& b) const noexcept { return a.halves() == b.halves(); }
};

// The edges of nodes read with their properties, as one query's expansions share them: walks of
// different operators over the same types and direction leave from the same nodes (the three
// sides of a triangle over one type), and reading a node's edges with their properties decodes
// them. Kept while `approx_bytes` of the relationships stays under `kBytes`; past it, the memo
// starts anew. An executor holds one for the query; it reads one snapshot, so a kept list is
// what a new read would give. Once given the query's context, what it keeps is charged to the
// query's memory budget; a list the budget cannot take is not kept (the memo starts anew first),
// so the memo never fails a query that would run without it.
class EdgeMemo {
 public:
  static constexpr std::uint64_t kBytes = 64ull << 20;
  // Charges what is kept from now on to `ctx`'s budget (the first context given stays).
  void charge_to(const ExecContext& ctx) {
    if (!charge_) charge_.emplace(ctx);
  }
  // One node's edges: in fetch order, and (made at the first probe for a pinned partner) stably
  // ordered by partner, so that equal partners keep fetch order. Neither changes once made.
  struct Entry {
    std::vector<RuntimeValue> edges;
    std::vector<RuntimeValue> by_partner;
  };
  using Nodes = std::unordered_map<core::NodeId, Entry, NodeIdHash, NodeIdEqual>;
  // The node lists of one kind of fetch; the reference stays valid while the memo lives.
  Nodes& nodes(const std::vector<std::string>& types, Direction dir, bool with_properties);
  // Keeps `entry` for `node`, weighing `bytes` (at most `kBytes`): null, with `entry` left as
  // it was, when the budget cannot take it. Keeping may drop every entry kept before, of every
  // kind: callers hold no view into the memo from one call to the next.
  Entry* keep(Nodes& nodes, const core::NodeId& node, Entry& entry, std::uint64_t bytes);

 private:
  void clear();

  std::map<std::tuple<std::vector<std::string>, Direction, bool>, Nodes> kinds_;
  std::uint64_t bytes_ = 0;
  std::optional<MemoryCharge> charge_;

 public:
  // Counts the times the memo started anew: an entry found in generation g stays valid while
  // the generation is still g.
  std::uint64_t generation() const { return generation_; }

 private:
  std::uint64_t generation_ = 0;
};

// The conditions a Filter right above a one-hop expansion puts on the relationship alone, tested
// on each edge before its partner is read or a row is made for it: an edge they do not admit
// could only give rows the Filter drops. Taken only where no conjunct of the Filter's predicate
// can fail on a row (see `cannot_fail`), so that leaving a row unmade never hides an error the
// Filter would have raised on it; the Filter still tests every row that is made.
class EdgeConditions {
 public:
  // None where the expansion is not one plain hop binding its relationship, the predicate puts
  // no condition on the relationship alone, or some conjunct could fail.
  static std::optional<EdgeConditions> of(const OpContext& c, const op::Expand& o, const Expr& predicate);
  // False when a condition is false or NULL for `rel`; true otherwise (a failure included: the
  // row is then made, and the Filter reports it).
  bool admits(const RuntimeValue& rel);
  // What the Filter still has to test on a row made from an admitted edge: the conjuncts that
  // are not conditions on the relationship alone (none: the row passes). Since no conjunct can
  // fail and the conditions held, the row passes these exactly when it passes the predicate.
  const std::optional<Expr>& rest() const { return rest_; }
  // The conditions on the relationship alone, and the relationship's name.
  const std::vector<Expr>& conditions() const { return conditions_; }
  const std::string& relationship() const { return row_.begin()->first; }

 private:
  EdgeConditions(const OpContext& c, const std::string& rel, std::vector<Expr> conditions,
                 std::optional<Expr> rest)
      : c_(&c), row_{{rel, RuntimeValue()}}, conditions_(std::move(conditions)), rest_(std::move(rest)) {}
  const OpContext* c_;
  Row row_;  // binds only the relationship, to the edge being tested
  std::vector<Expr> conditions_;
  std::optional<Expr> rest_;
};

// One expansion's hop routine. Partners are read once for the whole operator: a walk often
// reaches a node more than once (a reply tree, a busy forum), walks from different input rows
// meet at the same nodes, and a read turns a stored node into a query value.
class HopPartners {
 public:
  // `memo`, where given, is the query's edge memo (`edge_values` keeps its lists there);
  // else the operator keeps its own.
  HopPartners(const OpContext& c, const op::Expand& o, EdgeMemo* memo = nullptr);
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

  // The edges `edges` gives, each as a relationship value, for an executor that binds the
  // relationship: read once and kept in the edge memo while it has room, since walks from
  // different input rows leave from the same nodes again and again (the closing edge of a
  // triangle is read from the same source for every pair through it). With `pinned` on a walk
  // of one hop, only the edges that end there, in the order `edges` gives them, found by the
  // pinned node's place among the partners. Valid until the next call of any expansion sharing
  // the memo.
  ExecResult<std::span<const RuntimeValue>> edge_values(const core::NodeId& node,
                                                        const std::optional<core::NodeId>& pinned = std::nullopt);

  // Per edge of `edges`, the list `edge_values(node)` gave (no pinned partner), whether
  // `conditions` admit it (1) or not (0): tested once per node and kept while the edge memo keeps
  // its generation, since walks reach the same node again and again and the answer depends only
  // on the edge. The same `conditions` on every call for the operator. Valid until the next call.
  std::span<const std::uint8_t> admitted(const core::NodeId& node, std::span<const RuntimeValue> edges,
                                         EdgeConditions& conditions);

  // One hop's matches from `node` (no pinned partner) sorted by partner: what the edge loop of
  // `expand` finds there, through `edge_values` or `edges` (whichever the hop reads), `admitted`
  // under `conditions` where given and `step`. Found once per node and kept while the edge memo
  // keeps its generation, for a caller that meets the same node from many input rows and needs
  // only the matches whose partner it can use.
  struct Matches {
    struct Match {
      core::NodeId partner;
      std::uint32_t edge = 0;            // position in the node's edge list
      std::optional<RuntimeValue> value;  // the partner as the hop binds it
      // The relationship where it is not read from `edge_values` (the hop binds it unread).
      std::optional<RuntimeValue> rel;
    };
    std::vector<Match> by_partner;  // ascending by partner, then by edge position
    std::uint64_t refused = 0;      // edges `conditions` refuse: the row cap counts them too
    std::uint32_t first = 0;        // index in `by_partner` of the match of the lowest position
  };
  // Null where the node's list is not one the memo keeps (too large, or the budget refused it):
  // the caller then walks the node as `expand` does, and the memo sees the same reads. Only
  // for a hop of one step without a pinned partner, not under `use_passing` (`passing_reach`
  // answers there). Valid until the next call.
  ExecResult<const Matches*> matches(const core::NodeId& node, EdgeConditions* conditions);
  // Has the hop take a node's edges that pass its conditions from `lists` (of the hop's one
  // type, on the side it walks from, kept by the caller while the operator runs) rather than
  // from the node's edges read whole (`passing_matches`, `passing_reach`): for a hop whose
  // relationship nothing reads but those conditions.
  void use_passing(const PassingLists* lists) {
    passing_ = lists;
    passing_counts_.clear();
  }
  // Has `read` find the partners of a walk's last hop in `nodes` (one scan of the target's one
  // label by the properties the hop reads of its partners, kept by the caller while the operator
  // runs) rather than look each up: for a hop that meets most of the label's nodes. A hop that
  // leaves its partners unread (`can_skip_target_fetch`) still does.
  void use_label_nodes(const LabelNodes* nodes) { label_nodes_ = nodes; }
  // Under `use_passing`, the node's matches as `matches` finds them, put in `out` (cleared
  // first) and not kept: for a caller that meets each node once.
  ExecResult<void> passing_matches(const core::NodeId& node, std::vector<Matches::Match>& out);
  // Under `use_passing`, the match over the passing edge from `node` to `partner` as
  // `passing_matches` gives it (`position` as its `edge`): the partner as the hop binds it and a
  // relationship holding its ends alone (its conditions were tested by the lists). For a partner
  // the hop ends at (`ends_at`).
  ExecResult<Matches::Match> passing_match(const core::NodeId& node, const core::NodeId& partner,
                                           std::uint32_t position);
  // Under `use_passing`, the node's partners over its passing edges (ascending, one per edge) and
  // how many of them the hop ends at: its matches, which `passing_matches` would make. Counted
  // once per node, for a caller that meets a node from many input rows and hands on few of its
  // matches. The span is valid while the lists are.
  struct PassingReach {
    std::span<const core::NodeId> partners;
    std::uint64_t matches = 0;
  };
  ExecResult<PassingReach> passing_reach(const core::NodeId& node);

  // The node's edges, as `edges` gives them but without their properties (going the other way
  // when `reversed`): which partners a hop could reach, for a caller that only narrows by them.
  ExecResult<std::vector<RelValue>> edges_unread(const core::NodeId& node, bool reversed);

  // The edges that lead to `node` over the operator's types, as `edges` of a walk going the
  // other way gives them: for a search from the far end.
  ExecResult<std::vector<RelValue>> edges_reversed(const core::NodeId& node);
  // The other end of `e`, reached from `from` (going the other way when `reversed`).
  core::NodeId partner(const RelValue& e, const core::NodeId& from, bool reversed) const;
  bool relationship_read() const { return rel_used_; }
  // Whether `edges` reads ahead, by their projected properties, the partners `read` will look
  // up (on by default): off for a caller that settles them itself, in batches of its own.
  void read_ahead_projected(bool on) { read_ahead_projected_ = on; }
  // Reads ahead, by their projected properties and in one batch, those of `partners` that
  // `read` will look up and has not yet (GraphReader::read_ahead_nodes: changes no answer,
  // reports nothing): for a caller about to read them all. Nothing for a hop that reads its
  // partners whole or only confirms their labels.
  void read_ahead(std::vector<core::NodeId> partners);

  // Reads ahead what `read` will read of the partners one hop from `sources` that it has not
  // met, where it reads only whether they are live and their labels (nothing reads the target
  // but its existence): all of them at once (GraphReader::read_ahead_nodes), so that a group of
  // rows many of them fall in is decoded once for those columns, the groups side by side,
  // rather than read a page at a time as the walks meet them. For a caller about to walk from
  // every one of `sources`. Changes no answer and reports nothing: the walk meets any failure.
  void read_ahead_liveness(std::span<const core::NodeId> sources);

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

  // Whether a walk's last hop ends at `partner` as a match, as `read` says, without making the
  // partner's value.
  ExecResult<bool> ends_at(const core::NodeId& partner);

  // The node as a path holds it: `have` (the value the hop made of it, or the bound target's)
  // where that is the whole node, else, where anything reads the path beyond its length, a
  // count or a null test of it (`used_variables`), the node read whole, once for the operator
  // and charged to the query's memory budget as the operator holds it. A path read no further
  // holds what the hop made, or the node's id alone, each saying what it holds
  // (`NodeValue::part`): the planner reads its nodes whole wherever anything reads more of it.
  ExecResult<RuntimeValue> path_node(const core::NodeId& node, const RuntimeValue* have);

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
  // The pointer is valid until the next call.
  ExecResult<Known*> know(const core::NodeId& partner, bool last_hop);
  // The relationship of a passing edge between `node` and `partner`, holding its ends alone.
  RuntimeValue passing_rel(const core::NodeId& node, const core::NodeId& partner) const;
  // Stores `k` as what is known of the node whose table entry is `at` (kUnknown: met first now).
  Known* keep(std::int32_t& at, Known k);
  // Reads ahead, in one batch, the partners of these edges reached from `from` that `read` will
  // look up and has not yet: whole through a batch lookup, or by their projected properties
  // through the reader's read-ahead (rows of a table read together, answers left to `read`).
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
  // Whether anything reads the path beyond its length: its nodes are then held whole.
  bool path_read_ = true;
  // The nodes `path_node` read whole (where the hop reads its partners in part), and their
  // charge to the query's budget (none for a hop made without the query's context).
  std::unordered_map<core::NodeId, RuntimeValue, NodeIdHash, NodeIdEqual> whole_;
  std::optional<MemoryCharge> whole_charge_;
  // The properties a partner is read with (`target_projection`; the target's projection for a
  // hop made without the query's context).
  std::optional<std::vector<std::string>> projected_;
  // What is known of each node met, at the index the table gives it (a deque: an entry stays
  // where it is while others are added, and no large block is moved as it grows).
  PartnerMemo known_at_;
  std::deque<Known> known_;
  // `matches`' answers per node, kept as `admitted_` is.
  std::unordered_map<core::NodeId, Matches, NodeIdHash, NodeIdEqual> matches_;
  std::uint64_t matches_generation_ = 0;
  std::size_t matches_kept_ = 0;
  const PassingLists* passing_ = nullptr;
  // `passing_reach`'s counts by the node's position in the lists, -1 until counted.
  std::vector<std::int64_t> passing_counts_;
  const LabelNodes* label_nodes_ = nullptr;
  bool read_ahead_projected_ = true;
  // `admitted`'s answers per node, and the memo generation they were kept in.
  std::unordered_map<core::NodeId, std::vector<std::uint8_t>, NodeIdHash, NodeIdEqual> admitted_;
  std::uint64_t admitted_generation_ = 0;
  // The memo `edge_values` keeps its lists in: the query's, or `own_memo_`.
  EdgeMemo own_memo_;
  EdgeMemo* memo_ = &own_memo_;
  EdgeMemo::Nodes* memo_nodes_ = nullptr;  // this operator's kind of fetch, found at first use
  // The entry of the node asked for last and the memo's generation then: rows come grouped by
  // the node they leave from, so most calls ask for the same node again.
  std::optional<core::NodeId> last_node_;
  EdgeMemo::Entry* last_entry_ = nullptr;
  std::uint64_t last_generation_ = 0;
  // A node's edges too large for the memo, held until the next call.
  EdgeMemo::Entry uncached_;
  // The edges `read_ahead_liveness` fetched of the nodes it was given, by node, until `edges`
  // hands them to the walk from that node.
  std::unordered_map<core::NodeId, std::vector<RelValue>, NodeIdHash, NodeIdEqual> fetched_ahead_;
};

}  // namespace velkor::query::ops
