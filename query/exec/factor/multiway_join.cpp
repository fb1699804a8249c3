// MultiwayJoin: the worst-case-optimal join of a cyclic pattern. Variables are bound one level
// at a time in the planner's order: the head from a label scan, each later one by the leapfrog
// intersection of the sorted partner lists of the bound variables it has a relation with. When
// every variable is bound, each relation's edges between its two nodes are counted; the product
// of the counts (saturating) is how often the match occurs, and the match's leaf block is
// selected that many times. Each level binds its variable in a block of its own under the
// previous level's, so matches that share a prefix share its blocks. Output order is depth first: head nodes in scan order, candidates
// of every later level in ascending id order.
#include <fmt/format.h>

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "core/profile.h"
#include "query/exec/factor/executor.h"
#include "query/exec/leapfrog/leapfrog.h"
#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/scan_predicates.h"

namespace velkor::query::factor {

namespace {

struct Constraint {
  EdgeDirection side;
  core::NodeId partner;
  std::size_t relation;
  const std::vector<std::string>* types;
};

// The partners of one node over one edge type and side, ascending: the last node's list, kept
// per relation and type. The leaf's lists have one entry per edge, so parallel edges count; a
// level's lists name each partner once.
struct PartnerMemo {
  std::optional<core::NodeId> node;
  std::vector<core::NodeId> partners;
};

// Ascending, duplicate-free union of ascending, duplicate-free lists.
std::vector<core::NodeId> merge_sorted(const std::vector<std::vector<core::NodeId>>& lists) {
  using Head = std::pair<core::NodeId, std::size_t>;  // key, list position
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
  std::vector<std::size_t> pos(lists.size(), 0);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heap.emplace(lists[i][0], i);
  }
  std::vector<core::NodeId> out;
  while (!heap.empty()) {
    const core::NodeId key = heap.top().first;
    out.push_back(key);
    while (!heap.empty() && heap.top().first == key) {
      const std::size_t i = heap.top().second;
      heap.pop();
      if (++pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]], i);
    }
  }
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

class Join {
 public:
  Join(walker::Walker& w, const op::MultiwayJoin& o)
      : w_(w), o_(o), bound_(o.vars.size()), nodes_(o.vars.size()), qualified_(o.vars.size()),
        level_block_(o.vars.size()), depth_(o.vars.size()), held_(w.context()) {
    for (const MultiwayVar& v : o.vars) names_.push_back(make_name(v.name));
    for (std::size_t i = 0; i < o.ordering.size() && i < o.vars.size(); ++i) {
      if (o.ordering[i] < o.vars.size()) depth_[o.ordering[i]] = i;
    }
    memos_.resize(o.relations.size());
    for (std::size_t r = 0; r < o.relations.size(); ++r) memos_[r].resize(o.relations[r].rel_types.size());
    level_memos_ = memos_;
    preds_.reserve(o.vars.size());
    for (const MultiwayVar& v : o.vars) {
      preds_.push_back(ops::split_scan_predicates(v.predicates, w.params(), w.context()));
    }
  }

  FactorChunk take() { return std::move(out_); }

  Result<void> level(std::size_t i) {
    if (i == o_.vars.size()) return leaf();
    const std::uint64_t v = o_.ordering[i];
    const MultiwayVar& var = o_.vars[v];
    std::vector<Constraint> constraints;
    for (std::size_t ri = 0; ri < o_.relations.size(); ++ri) {
      const MultiwayRelation& r = o_.relations[ri];
      std::optional<std::uint64_t> partner;
      bool from_side = false;
      if (r.source == v && bound_[r.target]) {
        partner = r.target;
        from_side = true;
      } else if (r.target == v && bound_[r.source]) {
        partner = r.source;
      }
      if (!partner) continue;
      if (r.direction == Direction::Undirected) {
        return fail(
            "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass "
            "should canonicalise to Right or Left");
      }
      // Seen from the partner: a Right edge source->target is the partner's outgoing edge when v
      // is its target, its incoming edge when v is its source.
      const bool right = r.direction == Direction::Right;
      const EdgeDirection side = (right != from_side) ? EdgeDirection::Outgoing : EdgeDirection::Incoming;
      constraints.push_back({side, *bound_[*partner], ri, &r.rel_types});
    }
    if (constraints.empty()) {
      if (i > 0) {
        return fail(fmt::format(
            "MultiwayJoin: variable `{}` at level {} has no edge to a prior variable; planner "
            "emitted an unconnected ordering",
            var.name, i));
      }
      if (!var.label) return fail(fmt::format("MultiwayJoin v0: outer variable `{}` requires a label", var.name));
      auto nodes = ops::read(w_.graph().scan_label(*var.label, std::nullopt, preds_[v].storage));
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      for (NodeValue& n : *nodes) {
        auto keep = preds_[v].matches_rest(n);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (!*keep) continue;
        if (auto r = descend(i, v, RuntimeValue(std::move(n))); !r) return r;
      }
      return unbind(v);
    }

    // A bound partner often stays bound while the deeper levels run through many prefixes: its
    // list is read once for all of them.
    std::vector<std::vector<core::NodeId>> unions;  // of constraints over several edge types
    unions.reserve(constraints.size());
    std::vector<std::span<const core::NodeId>> views;
    for (const Constraint& c : constraints) {
      std::vector<std::vector<core::NodeId>> per_type;
      for (std::size_t t = 0; t < c.types->size(); ++t) {
        PartnerMemo& memo = level_memos_[c.relation][t];
        if (memo.node != c.partner) {
          auto p = ops::read(w_.graph().sorted_partners(c.partner, (*c.types)[t], c.side));
          if (!p) return std::unexpected(std::move(p.error()));
          memo.partners = std::move(*p);
          memo.node = c.partner;
        }
        if (c.types->size() == 1) {
          views.push_back(memo.partners);
        } else {
          per_type.push_back(memo.partners);
        }
      }
      if (c.types->size() != 1) views.push_back(unions.emplace_back(merge_sorted(per_type)));
    }
    const std::vector<core::NodeId> candidates = leapfrog::intersect(views);
    for (const core::NodeId& id : candidates) {
      auto node = qualify(v, id);
      if (!node) return std::unexpected(std::move(node.error()));
      if (!*node) continue;
      if (auto r = descend(i, v, **node); !r) return r;
    }
    return unbind(v);
  }

 private:
  static Result<void> fail(std::string message) {
    return std::unexpected(ExecError::runtime(std::move(message)));
  }

  // The node `id` as variable v binds it, or null when it is absent, lacks the variable's label or
  // fails one of its predicates (those a scan would push into storage are tested here too). Each
  // node is read and tested once per variable: the same candidates come back under many prefixes.
  Result<const RuntimeValue*> qualify(std::uint64_t v, const core::NodeId& id) {
    auto [it, fresh] = qualified_[v].try_emplace(id);
    if (!fresh) return it->second ? &*it->second : nullptr;
    const MultiwayVar& var = o_.vars[v];
    // A variable nothing reads past the join is read only for its predicates, by row position:
    // no whole row decoded, none kept in the session's node cache.
    std::optional<std::vector<std::string>> projected;
    if (!w_.uses(var.name)) projected = preds_[v].properties();
    auto n = var.label ? ops::read(w_.graph().lookup_node(id, *var.label, projected))
                       : ops::lookup_node_any_label(w_.graph(), id, std::nullopt);
    if (!n) {
      qualified_[v].erase(it);
      return std::unexpected(std::move(n.error()));
    }
    if (!*n) return nullptr;
    auto keep = preds_[v].matches_all(**n);
    if (!keep) {
      qualified_[v].erase(it);
      return std::unexpected(std::move(keep.error()));
    }
    if (!*keep) return nullptr;
    it->second = RuntimeValue(std::move(**n));
    return &*it->second;
  }

  Result<void> descend(std::size_t i, std::uint64_t v, RuntimeValue n) {
    bound_[v] = n.as_node()->id;
    nodes_[v] = std::move(n);
    level_block_[i].reset();
    return level(i + 1);
  }

  Result<void> unbind(std::uint64_t v) {
    bound_[v].reset();
    nodes_[v].reset();
    return {};
  }

  Result<void> leaf() {
    std::uint64_t m = 1;
    for (std::size_t ri = 0; ri < o_.relations.size(); ++ri) {
      const MultiwayRelation& r = o_.relations[ri];
      if (!bound_[r.source]) return fail("MultiwayJoin: from_idx not bound at leaf level");
      if (!bound_[r.target]) return fail("MultiwayJoin: to_idx not bound at leaf level");
      if (r.direction == Direction::Undirected) return fail("MultiwayJoin v0: undirected edges not supported");
      // Count the edges from the end point bound first: it changes least often, so its partner
      // list is usually the one the memo already holds.
      const bool from_source = depth_[r.source] <= depth_[r.target];
      const core::NodeId anchor = *bound_[from_source ? r.source : r.target];
      const core::NodeId other = *bound_[from_source ? r.target : r.source];
      const bool right = r.direction == Direction::Right;
      const EdgeDirection side = (right == from_source) ? EdgeDirection::Outgoing : EdgeDirection::Incoming;
      std::uint64_t count = 0;
      for (std::size_t t = 0; t < r.rel_types.size(); ++t) {
        auto partners = partners_of(memos_[ri][t], anchor, r.rel_types[t], side);
        if (!partners) return std::unexpected(std::move(partners.error()));
        const auto [lo, hi] = std::equal_range((*partners)->begin(), (*partners)->end(), other);
        count += static_cast<std::uint64_t>(hi - lo);
      }
      m = saturating_mul(m, count);
      if (m == 0) return {};
    }
    auto b = block_for(o_.ordering.size() - 1);
    if (!b) return std::unexpected(std::move(b.error()));
    // The row cap bounds the repetitions before they are stored.
    if (auto c = w_.check_row_cap(out_.sel.size() + std::min<std::uint64_t>(m, kMaxEntries));
        !c) {
      return std::unexpected(std::move(c.error()));
    }
    if (auto c = held_.add(saturating_mul(m, sizeof(std::uint32_t))); !c) return std::unexpected(std::move(c.error()));
    return select(out_.sel, *b, m);
  }

  // The block binding the variable of level i under the blocks of the levels before it, made
  // when the first match under the current prefix is found: a prefix's nodes are stored once,
  // however many matches extend it, and prefixes without a match store nothing.
  Result<std::uint32_t> block_for(std::size_t i) {
    if (level_block_[i]) return *level_block_[i];
    std::uint32_t parent = 0;  // the root block
    if (i > 0) {
      auto p = block_for(i - 1);
      if (!p) return p;
      parent = *p;
    }
    const std::uint64_t v = o_.ordering[i];
    if (!nodes_[v]) {
      return std::unexpected(ExecError::runtime(
          fmt::format("MultiwayJoin: variable `{}` not materialised at leaf level", o_.vars[v].name)));
    }
    std::vector<FactorBinding> bindings;
    bindings.push_back({names_[v], std::move(*nodes_[v])});
    nodes_[v].reset();
    if (auto c = held_.add(sizeof(FactorBlock) + sizeof(FactorBinding)); !c) return std::unexpected(std::move(c.error()));
    auto b = push_block(out_.blocks, std::move(bindings), parent);
    if (!b) return b;
    level_block_[i] = *b;
    return *b;
  }

  Result<const std::vector<core::NodeId>*> partners_of(PartnerMemo& memo, const core::NodeId& node,
                                                      const std::string& type, EdgeDirection side) {
    if (memo.node != node) {
      auto edges = ops::read(w_.graph().edges(node, type, side, false));
      if (!edges) return std::unexpected(std::move(edges.error()));
      memo.partners.clear();
      memo.partners.reserve(edges->size());
      for (const RelValue& e : *edges) memo.partners.push_back(side == EdgeDirection::Outgoing ? e.dst : e.src);
      std::sort(memo.partners.begin(), memo.partners.end());
      memo.node = node;
    }
    return &memo.partners;
  }

  walker::Walker& w_;
  const op::MultiwayJoin& o_;
  std::vector<Name> names_;
  std::vector<ops::ScanPredicates> preds_;
  std::vector<std::optional<core::NodeId>> bound_;
  std::vector<std::optional<RuntimeValue>> nodes_;  // each a Node
  // Per variable: the nodes met as candidates, with their value when they qualify.
  std::vector<std::unordered_map<core::NodeId, std::optional<RuntimeValue>>> qualified_;
  std::vector<std::optional<std::uint32_t>> level_block_;  // per level, under the current prefix
  std::vector<std::size_t> depth_;                // position of each variable in the ordering
  std::vector<std::vector<PartnerMemo>> memos_;  // the leaf's, per relation, per edge type
  std::vector<std::vector<PartnerMemo>> level_memos_;  // the levels', per relation, per edge type
  FactorChunk out_ = empty_chunk();
  MemoryCharge held_;  // the blocks and selection entries of `out_`
};

}  // namespace

Result<FactorChunk> multiway_join(walker::Walker& w, const op::MultiwayJoin& o) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::FactorMultiwayJoin);
  if (o.vars.empty()) return unit_chunk();
  if (o.ordering.size() != o.vars.size()) {
    return std::unexpected(ExecError::runtime(
        fmt::format("MultiwayJoin: ordering length {} does not match vars length {}",
                    o.ordering.size(), o.vars.size())));
  }
  for (std::uint64_t v : o.ordering) {
    if (v >= o.vars.size()) return std::unexpected(ExecError::runtime("MultiwayJoin: ordering names no variable"));
  }
  for (const MultiwayRelation& r : o.relations) {
    if (r.source >= o.vars.size() || r.target >= o.vars.size()) {
      return std::unexpected(ExecError::runtime("MultiwayJoin: relation names no variable"));
    }
  }
  Join join(w, o);
  if (auto r = join.level(0); !r) return std::unexpected(std::move(r.error()));
  return join.take();
}

}  // namespace velkor::query::factor
