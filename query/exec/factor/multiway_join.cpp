// MultiwayJoin: the worst-case-optimal join of a cyclic pattern. Variables are bound one level
// at a time in the planner's order: the head from a label scan, each later one by the leapfrog
// intersection of the sorted partner lists of the bound variables it has a relation with. When
// every variable is bound, each relation's edges between its two nodes are counted; the product
// of the counts (saturating) is how often the match occurs, and the match's leaf block is
// selected that many times. Each level binds its variable in a block of its own under the
// previous level's, so matches that share a prefix share its blocks. Output order is depth first: head nodes in scan order, candidates
// of every later level in ascending id order.
//
// Partner lists are read by position: when the reader holds a whole edge type's adjacency
// (nothing of the type in memory), a node's partners are a span of it, never copied; otherwise
// the reader's per-node lists are kept, one per relation and type, while the node stays bound.
// A variable with a label and no property test is qualified by id: the intersection's candidates
// are looked up among the label's live ids (read once, without the nodes' properties), and the
// node is read only when a match is stored and the plan reads the variable. Other variables are read
// whole and tested, once each. Under a count the matches are counted and nothing is stored.
//
// The join's filters are tested where their variables are bound. A relationship's conditions
// narrow its partner lists: a node's edges of the type are read with their properties once for
// the whole join, and only partners over an edge that passes are kept, both for the
// intersections and for the edge counts of a match. Where the head is not narrowed, the type's
// edges are read in one pass instead, by the properties the conditions read when they read the
// relationship by nothing else. A condition on nodes is tested at the level that binds the last
// of its variables, on each candidate that qualifies; its variables are read (by the properties
// the conditions and predicates use, where nothing else reads them), not qualified by id, and
// variables of one label that read the same properties share one scan of the label.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/profile.h"
#include "core/saturating.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/multiway_filters.h"
#include "query/exec/leapfrog/leapfrog.h"
#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/label_nodes.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/passing_lists.h"
#include "query/exec/ops/scan_predicates.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::factor {

namespace {

bool id_below(const core::NodeId& a, const core::NodeId& b) { return a.halves() < b.halves(); }

// One relation that binds a level's variable: the partner variable bound before it and the side
// of the partner's edges to read.
struct Constraint {
  std::size_t relation;
  std::uint64_t partner;
  EdgeDirection side;
};

// What one level does, fixed by the ordering: its variable, the relations to earlier variables,
// or the error the level reports when it is reached.
struct LevelPlan {
  std::uint64_t var = 0;
  std::vector<Constraint> constraints;
  std::optional<std::string> error;
};

// The partners of one node over one edge type and side, ascending: the last node's list, kept
// per relation and type. `view` is a span of the type's adjacency when the reader has it (the
// adjacency is held in `csr`), else of `owned`. The leaf's lists read from the reader have one
// entry per edge, so parallel edges count; a level's lists name each partner once; the
// adjacency holds each (node, partner) pair once.
struct PartnerMemo {
  bool resolved = false;  // whether `csr` has been asked for
  std::shared_ptr<const storage::Csr> csr;
  std::optional<core::NodeId> node;
  std::vector<core::NodeId> owned;
  std::span<const core::NodeId> view;
};

// The live nodes of one label: their ids ascending, and the same ids as `NodeId::halves` for
// searches.
struct LabelIds {
  std::vector<core::NodeId> ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
};

using ops::LabelNodes;

// Ascending, duplicate-free union of ascending, duplicate-free lists.
std::vector<core::NodeId> merge_sorted(std::span<const std::span<const core::NodeId>> lists) {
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

Result<void> check_operator(const op::MultiwayJoin& o) {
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
  return {};
}

class Join {
 public:
  // With `counting`, matches are only counted (`count`); nothing is stored.
  Join(walker::Walker& w, const op::MultiwayJoin& o, bool counting)
      : w_(w), o_(o), counting_(counting), bound_(o.vars.size()), nodes_(o.vars.size()),
        qualified_(o.vars.size()), read_(o.vars.size()), level_block_(o.vars.size()),
        depth_(o.vars.size()), by_id_(o.vars.size()), used_(o.vars.size()), label_ids_(o.vars.size()),
        views_(o.vars.size()), unions_(o.vars.size()), candidates_(o.vars.size()), held_(w.context()),
        lists_held_(w.context()) {
    for (const MultiwayVar& v : o.vars) names_.push_back(make_name(v.name));
    for (std::size_t i = 0; i < o.ordering.size() && i < o.vars.size(); ++i) {
      if (o.ordering[i] < o.vars.size()) depth_[o.ordering[i]] = i;
    }
    memos_.resize(o.relations.size());
    for (std::size_t r = 0; r < o.relations.size(); ++r) memos_[r].resize(o.relations[r].rel_types.size());
    level_memos_ = memos_;
    preds_.reserve(o.vars.size());
    for (std::size_t v = 0; v < o.vars.size(); ++v) {
      const MultiwayVar& var = o.vars[v];
      preds_.push_back(ops::split_scan_predicates(var.predicates, w.params(), w.context()));
      by_id_[v] = var.label.has_value() && var.predicates.empty();
      used_[v] = w.uses(var.name);
    }
    place_filters();
    plan_levels();
  }

  FactorChunk take() { return std::move(out_); }
  std::uint64_t count() const { return count_; }

  Result<void> level(std::size_t i) {
    if (i == o_.vars.size()) return leaf();
    const LevelPlan& plan = plans_[i];
    if (plan.error) return fail(*plan.error);
    const std::uint64_t v = plan.var;
    if (plan.constraints.empty()) return head(i, v);

    // A bound partner often stays bound while the deeper levels run through many prefixes: its
    // list is read once for all of them.
    std::vector<std::span<const core::NodeId>>& views = views_[i];
    std::vector<std::vector<core::NodeId>>& unions = unions_[i];  // of constraints over several edge types
    views.clear();
    unions.clear();
    unions.reserve(plan.constraints.size());
    for (const Constraint& c : plan.constraints) {
      const std::vector<std::string>& types = o_.relations[c.relation].rel_types;
      const core::NodeId& partner = *bound_[c.partner];
      if (types.size() == 1) {
        auto p = partners(level_memos_[c.relation][0], c.relation, 0, partner, c.side, false);
        if (!p) return std::unexpected(std::move(p.error()));
        views.push_back(*p);
        continue;
      }
      std::vector<std::span<const core::NodeId>> per_type;
      for (std::size_t t = 0; t < types.size(); ++t) {
        auto p = partners(level_memos_[c.relation][t], c.relation, t, partner, c.side, false);
        if (!p) return std::unexpected(std::move(p.error()));
        per_type.push_back(*p);
      }
      views.push_back(unions.emplace_back(merge_sorted(per_type)));
    }
    leapfrog::intersect(views, candidates_[i]);
    if (by_id_[v]) {
      auto labelled = label_ids(v);
      if (!labelled) return std::unexpected(std::move(labelled.error()));
      // Candidates ascend: each search starts where the last one ended.
      const LabelIds& ids = **labelled;
      auto from = ids.keys.begin();
      for (const core::NodeId& id : candidates_[i]) {
        const auto key = id.halves();
        from = std::lower_bound(from, ids.keys.end(), key);
        if (from == ids.keys.end()) break;
        if (*from != key) continue;
        if (auto r = descend(i, v, id); !r) return r;
      }
      return unbind(v);
    }
    for (const core::NodeId& id : candidates_[i]) {
      auto node = qualify(v, id);
      if (!node) return std::unexpected(std::move(node.error()));
      if (!*node) continue;
      if (needs_value_[v]) values_[v] = **node;
      if (!level_conditions_[i].empty()) {
        auto hold = conditions_hold(i);
        if (!hold) return std::unexpected(std::move(hold.error()));
        if (!*hold) continue;
      }
      if (auto r = descend(i, v, **node); !r) return r;
    }
    return unbind(v);
  }

 private:
  static Result<void> fail(std::string message) {
    return std::unexpected(ExecError::runtime(std::move(message)));
  }

  // Sorts the filters: a relationship's conditions to its relation, the others to the level that
  // binds the last of their variables. A variable a condition reads is read, not qualified by id.
  void place_filters() {
    rel_conditions_.resize(o_.relations.size());
    condition_texts_.resize(o_.relations.size());
    // A whole type is read in one pass only where the head is not narrowed by predicates, so
    // that the join meets most of the type's nodes anyway.
    whole_types_ = o_.vars[o_.ordering.empty() ? 0 : o_.ordering[0]].predicates.empty();
    level_conditions_.resize(o_.vars.size());
    condition_rows_.resize(o_.vars.size());
    values_.resize(o_.vars.size());
    needs_value_.assign(o_.vars.size(), false);
    label_nodes_of_.assign(o_.vars.size(), nullptr);
    condition_properties_.assign(o_.vars.size(), std::set<std::string>{});
    std::map<std::string, std::size_t> rels;
    for (std::size_t ri = 0; ri < o_.relations.size(); ++ri) {
      if (o_.relations[ri].rel_variable) rels.emplace(*o_.relations[ri].rel_variable, ri);
    }
    std::map<std::string, std::uint64_t> vars;
    for (std::uint64_t v = 0; v < o_.vars.size(); ++v) vars.emplace(o_.vars[v].name, v);
    // Per relation, the properties of its relationship that its conditions read; none where one
    // reads the relationship otherwise.
    std::vector<std::optional<std::set<std::string>>> rel_read(o_.relations.size(), std::set<std::string>{});
    for (const Expr& f : o_.filters) {
      const std::set<std::string> names = free_variables(f);
      std::optional<std::size_t> rel;
      NodeCondition c{&f, {}};
      for (const std::string& n : names) {
        if (auto r = rels.find(n); r != rels.end()) rel = r->second;
        if (auto it = vars.find(n); it != vars.end()) c.vars.push_back(it->second);
      }
      if (rel) {
        rel_conditions_[*rel].push_back(&f);
        if (rel_read[*rel]) properties_read(f, {{*o_.relations[*rel].rel_variable, *rel}}, rel_read);
        // The condition without its relationship's name: relations whose conditions read alike
        // share one pass over their type.
        condition_texts_[*rel] += without_name(f, *o_.relations[*rel].rel_variable).fmt() + '\n';
        continue;
      }
      std::size_t level = 0;
      for (std::uint64_t v : c.vars) {
        level = std::max(level, depth_[v]);
        by_id_[v] = false;
        needs_value_[v] = true;
      }
      properties_read(f, vars, condition_properties_);
      level_conditions_[level].push_back(std::move(c));
    }
    rel_properties_.resize(o_.relations.size());
    edge_rows_.resize(o_.relations.size());
    for (std::size_t ri = 0; ri < o_.relations.size(); ++ri) {
      if (rel_read[ri]) rel_properties_[ri].emplace(rel_read[ri]->begin(), rel_read[ri]->end());
    }
  }

  // Whether every condition of `relation` holds for the edge `e`.
  Result<bool> edge_passes(std::size_t relation, RelValue e) {
    Row& row = edge_rows_[relation];
    row.bind(*o_.relations[relation].rel_variable, RuntimeValue(std::move(e)));
    for (const Expr* c : rel_conditions_[relation]) {
      auto v = ops::eval(w_, *c, row);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!ops::is_true(*v)) return false;
    }
    return true;
  }

  // The adjacency on `side` of type t's edges that pass `relation`'s conditions, from one pass
  // over the type; null when the reader cannot scan a type, or a pair repeats (then the lists
  // are read node by node).
  Result<const PassingAdjacency*> whole_type(std::size_t relation, std::size_t t, EdgeDirection side) {
    const std::string& type = o_.relations[relation].rel_types[t];
    PassingEdges& pe = whole_[type + '\0' + condition_texts_[relation]];
    if (!pe.read) {
      pe.read = true;
      auto scanned = scan_passing(relation, type, pe.edges);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      if (!*scanned) return nullptr;
      if (auto c = lists_held_.add(pe.edges.size() * 3 * sizeof(core::NodeId)); !c) return std::unexpected(std::move(c.error()));
      pe.usable = true;
    }
    if (!pe.usable) return nullptr;
    const bool out = side == EdgeDirection::Outgoing;
    std::optional<PassingAdjacency>& adj = out ? pe.outgoing : pe.incoming;
    if (!adj) {
      adj = PassingAdjacency::build(pe.edges, out);
      if (!adj) {
        pe.usable = false;
        return nullptr;
      }
    }
    return &*adj;
  }

  // The edges of `type` that pass `relation`'s conditions, as (source, target), from one pass over
  // the type: by the columns the conditions read where they read the relationship by its
  // properties alone and the reader visits a type's columns, else from the reader's scan of the
  // type. False when the reader has neither read.
  Result<bool> scan_passing(std::size_t relation, const std::string& type,
                            std::vector<std::pair<core::NodeId, core::NodeId>>& out) {
    std::uint64_t seen = 0;
    auto tick = [&]() -> Result<void> {
      if ((++seen & 1023) != 0) return {};
      return w_.check_deadline();
    };
    if (const std::optional<std::vector<std::string>>& props = rel_properties_[relation]) {
      std::optional<ExecError> failed;
      const std::optional<ops::ColumnTests> tests =
          ops::ColumnTests::of(w_, *o_.relations[relation].rel_variable, rel_conditions_[relation], *props);
      auto visited = ops::read(w_.graph().visit_edge_columns(
          type, *props,
          [&](const core::NodeId& src, const core::NodeId& dst, std::span<const core::PropertyValue* const> values) {
            if (failed) return;
            if (auto t = tick(); !t) {
              failed = std::move(t.error());
              return;
            }
            if (tests) {
              if (tests->admits(values)) out.emplace_back(src, dst);
              return;
            }
            // The edge with the properties its conditions read: they read no other.
            RelValue e;
            e.edge_type = type;
            e.src = src;
            e.dst = dst;
            for (std::size_t k = 0; k < values.size(); ++k) {
              if (values[k]) e.properties.emplace((*props)[k], RuntimeValue::from_property(*values[k]));
            }
            auto pass = edge_passes(relation, std::move(e));
            if (!pass) {
              failed = std::move(pass.error());
              return;
            }
            if (*pass) out.emplace_back(src, dst);
          }));
      if (!visited) return std::unexpected(std::move(visited.error()));
      if (failed) return std::unexpected(std::move(*failed));
      if (*visited) return true;
    }
    auto scanned = ops::read(w_.graph().scan_edge_type(type));
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (!*scanned) return false;
    for (RelValue& e : **scanned) {
      if (auto t = tick(); !t) return std::unexpected(std::move(t.error()));
      std::pair<core::NodeId, core::NodeId> ends{e.src, e.dst};
      auto pass = edge_passes(relation, std::move(e));
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (*pass) out.push_back(ends);
    }
    return true;
  }

  // Whether the node conditions of level i hold for the values bound so far.
  Result<bool> conditions_hold(std::size_t i) {
    for (const NodeCondition& c : level_conditions_[i]) {
      Row& row = condition_rows_[i];
      for (std::uint64_t v : c.vars) row.bind(o_.vars[v].name, *values_[v]);
      auto r = ops::eval(w_, *c.expr, row);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!ops::is_true(*r)) return false;
    }
    return true;
  }

  // Each level's constraints, and the error of a level that cannot run, in the checks' order:
  // the variables bound before level i are those of ordering[0, i).
  void plan_levels() {
    std::vector<bool> bound(o_.vars.size(), false);
    for (std::size_t i = 0; i < o_.ordering.size(); ++i) {
      LevelPlan& plan = plans_.emplace_back();
      const std::uint64_t v = o_.ordering[i];
      plan.var = v;
      for (std::size_t ri = 0; ri < o_.relations.size() && !plan.error; ++ri) {
        const MultiwayRelation& r = o_.relations[ri];
        std::optional<std::uint64_t> partner;
        bool from_side = false;
        if (r.source == v && bound[r.target]) {
          partner = r.target;
          from_side = true;
        } else if (r.target == v && bound[r.source]) {
          partner = r.source;
        }
        if (!partner) continue;
        if (r.direction == Direction::Undirected) {
          plan.error =
              "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass "
              "should canonicalise to Right or Left";
          break;
        }
        // Seen from the partner: a Right edge source->target is the partner's outgoing edge when
        // v is its target, its incoming edge when v is its source.
        const bool right = r.direction == Direction::Right;
        const EdgeDirection side = (right != from_side) ? EdgeDirection::Outgoing : EdgeDirection::Incoming;
        plan.constraints.push_back({ri, *partner, side});
      }
      if (!plan.error && plan.constraints.empty()) {
        const MultiwayVar& var = o_.vars[v];
        if (i > 0) {
          plan.error = fmt::format(
              "MultiwayJoin: variable `{}` at level {} has no edge to a prior variable; planner "
              "emitted an unconnected ordering",
              var.name, i);
        } else if (!var.label) {
          plan.error = fmt::format("MultiwayJoin v0: outer variable `{}` requires a label", var.name);
        }
      }
      bound[v] = true;
    }
  }

  // The head level: every node of the variable's label, in scan order.
  Result<void> head(std::size_t i, std::uint64_t v) {
    const MultiwayVar& var = o_.vars[v];
    std::uint64_t seen = 0;
    auto tick = [&]() -> Result<void> {
      if ((++seen & 63) != 0) return {};
      return w_.check_deadline();
    };
    if (by_id_[v]) {
      auto ids = label_ids(v);
      if (!ids) return std::unexpected(std::move(ids.error()));
      for (const core::NodeId& id : (*ids)->ids) {
        if (auto t = tick(); !t) return t;
        if (auto r = descend(i, v, id); !r) return r;
      }
      return unbind(v);
    }
    // A head read only for its conditions is read by the properties they use, from the scan the
    // variables of its label that read the same share.
    if (scans_label(v)) {
      auto scanned = label_nodes(v);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      for (const RuntimeValue& value : (*scanned)->values) {
        if (auto t = tick(); !t) return t;
        values_[v] = value;
        if (!level_conditions_[i].empty()) {
          auto hold = conditions_hold(i);
          if (!hold) return std::unexpected(std::move(hold.error()));
          if (!*hold) continue;
        }
        if (auto r = descend(i, v, value); !r) return r;
      }
      return unbind(v);
    }
    auto nodes = ops::read(w_.graph().scan_label(*var.label, std::nullopt, preds_[v].storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (NodeValue& n : *nodes) {
      if (auto t = tick(); !t) return t;
      auto keep = preds_[v].matches_rest(n);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
      RuntimeValue value(std::move(n));
      if (needs_value_[v]) values_[v] = value;
      if (!level_conditions_[i].empty()) {
        auto hold = conditions_hold(i);
        if (!hold) return std::unexpected(std::move(hold.error()));
        if (!*hold) continue;
      }
      if (auto r = descend(i, v, std::move(value)); !r) return r;
    }
    return unbind(v);
  }

  // The live ids of variable v's label, ascending: read once per label for the whole join,
  // without the nodes' properties. A candidate carries the label when its id is among them.
  Result<const LabelIds*> label_ids(std::uint64_t v) {
    if (label_ids_[v]) return label_ids_[v];
    const std::string& label = *o_.vars[v].label;
    auto it = ids_by_label_.find(label);
    if (it == ids_by_label_.end()) {
      // The label's nodes read for another variable are the same nodes: their ids serve.
      if (const LabelNodes* known = any_label_nodes(label)) {
        LabelIds ids;
        ids.keys = known->keys;
        ids.ids.reserve(known->values.size());
        for (const RuntimeValue& n : known->values) ids.ids.push_back(n.as_node()->id);
        const std::uint64_t bytes = ids.ids.size() * (sizeof(core::NodeId) + sizeof(std::pair<std::uint64_t, std::uint64_t>));
        if (auto c = lists_held_.add(bytes); !c) return std::unexpected(std::move(c.error()));
        it = ids_by_label_.emplace(label, std::move(ids)).first;
        label_ids_[v] = &it->second;
        return label_ids_[v];
      }
      auto nodes = ops::read(w_.graph().scan_label(label, std::vector<std::string>{}, {}));
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      const std::uint64_t bytes = nodes->size() * (sizeof(core::NodeId) + sizeof(std::pair<std::uint64_t, std::uint64_t>));
      if (auto c = lists_held_.add(bytes); !c) return std::unexpected(std::move(c.error()));
      LabelIds ids;
      ids.ids.reserve(nodes->size());
      ids.keys.reserve(nodes->size());
      for (const NodeValue& n : *nodes) {
        ids.ids.push_back(n.id);
        ids.keys.push_back(n.id.halves());
      }
      it = ids_by_label_.emplace(label, std::move(ids)).first;
    }
    label_ids_[v] = &it->second;
    return label_ids_[v];
  }

  // The node `id` as variable v binds it, or null when it is absent, lacks the variable's label or
  // fails one of its predicates (those a scan would push into storage are tested here too). Each
  // node is read and tested once per variable: the same candidates come back under many prefixes.
  Result<const RuntimeValue*> qualify(std::uint64_t v, const core::NodeId& id) {
    if (scans_label(v)) return scanned(v, id);
    auto [it, fresh] = qualified_[v].try_emplace(id);
    if (!fresh) return it->second ? &*it->second : nullptr;
    const MultiwayVar& var = o_.vars[v];
    // A variable nothing reads past the join is read only for its predicates, by row position:
    // no whole row decoded, none kept in the session's node cache.
    std::optional<std::vector<std::string>> projected;
    if (!w_.uses(var.name) && condition_properties_[v]) {
      projected = preds_[v].properties();
      for (const std::string& p : *condition_properties_[v]) {
        if (std::ranges::find(*projected, p) == projected->end()) projected->push_back(p);
      }
    }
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

  // Whether variable v is qualified from one projected scan of its label: it has a label and no
  // predicates, nothing past the join reads it, and its conditions read only its properties.
  // The join then meets most of the label's nodes, and a scan reads them by column.
  bool scans_label(std::uint64_t v) const {
    const MultiwayVar& var = o_.vars[v];
    return var.label && var.predicates.empty() && needs_value_[v] && !used_[v] && condition_properties_[v];
  }

  // The node `id` as variable v binds it (with the properties its conditions read), or null
  // when it is absent or lacks the label: looked up among the label's nodes, scanned once.
  Result<const RuntimeValue*> scanned(std::uint64_t v, const core::NodeId& id) {
    auto nodes = label_nodes(v);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    return (*nodes)->find(id);
  }

  // The nodes of variable v's label (`scans_label`) with the properties its conditions read:
  // one projected scan, shared by every variable of that label whose conditions read the same.
  Result<const LabelNodes*> label_nodes(std::uint64_t v) {
    if (label_nodes_of_[v]) return label_nodes_of_[v];
    const std::string& label = *o_.vars[v].label;
    std::vector<std::string> props(condition_properties_[v]->begin(), condition_properties_[v]->end());
    std::string key = label;
    for (const std::string& p : props) (key += '\0') += p;
    auto it = label_nodes_.find(key);
    if (it == label_nodes_.end()) {
      auto nodes = LabelNodes::scan(w_.graph(), label, props);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      if (auto c = lists_held_.add(nodes->bytes()); !c) return std::unexpected(std::move(c.error()));
      it = label_nodes_.emplace(std::move(key), std::move(*nodes)).first;
    }
    label_nodes_of_[v] = &it->second;
    return label_nodes_of_[v];
  }

  // A scan of `label`'s nodes made for some variable; null when none was made.
  const LabelNodes* any_label_nodes(const std::string& label) const {
    for (const auto& [key, nodes] : label_nodes_) {
      if (nodes.label == label) return &nodes;
    }
    return nullptr;
  }

  // Binds a variable qualified by id: its node is made when a block needs it.
  Result<void> descend(std::size_t i, std::uint64_t v, const core::NodeId& id) {
    bound_[v] = id;
    nodes_[v].reset();
    level_block_[i].reset();
    return level(i + 1);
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
    values_[v].reset();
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
        auto partners_of = partners(memos_[ri][t], ri, t, anchor, side, true);
        if (!partners_of) return std::unexpected(std::move(partners_of.error()));
        const auto [lo, hi] = std::equal_range(partners_of->begin(), partners_of->end(), other, id_below);
        count += static_cast<std::uint64_t>(hi - lo);
      }
      m = saturating_mul(m, count);
      if (m == 0) return {};
    }
    if (counting_) {
      count_ = core::saturating_add(count_, m);
      return {};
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

  // The node variable v binds, for a block: read whole (once per node) when the plan reads the
  // variable, else just its id and the label it was qualified by.
  Result<RuntimeValue> materialise(std::uint64_t v) {
    if (nodes_[v]) {
      RuntimeValue n = std::move(*nodes_[v]);
      nodes_[v].reset();
      return n;
    }
    const core::NodeId& id = *bound_[v];
    const std::string& label = *o_.vars[v].label;
    if (!used_[v]) {
      NodeValue n;
      n.id = id;
      n.labels.insert(label);
      n.part = node_part_id_only();
      return RuntimeValue(std::move(n));
    }
    if (auto it = read_[v].find(id); it != read_[v].end()) return it->second;
    auto n = ops::read(w_.graph().lookup_node(id, label, std::nullopt));
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) {
      return std::unexpected(ExecError::runtime(
          fmt::format("MultiwayJoin: node of `{}` missing from its label", o_.vars[v].name)));
    }
    RuntimeValue value(std::move(**n));
    read_[v].emplace(id, value);
    return value;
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
    if (!bound_[v] || (!nodes_[v] && !by_id_[v])) {
      return std::unexpected(ExecError::runtime(
          fmt::format("MultiwayJoin: variable `{}` not materialised at leaf level", o_.vars[v].name)));
    }
    auto node = materialise(v);
    if (!node) return std::unexpected(std::move(node.error()));
    std::vector<FactorBinding> bindings;
    bindings.push_back({names_[v], std::move(*node)});
    if (auto c = held_.add(sizeof(FactorBlock) + sizeof(FactorBinding)); !c) return std::unexpected(std::move(c.error()));
    auto b = push_block(out_.blocks, std::move(bindings), parent);
    if (!b) return b;
    level_block_[i] = *b;
    return *b;
  }

  // The partners of `node` over type t of `relation` on `side`, ascending, from the memo when it
  // still holds that node. Under the relation's conditions, those over an edge that passes them.
  // Else from the type's adjacency when the reader has it (live rows only); else the reader's
  // list: one entry per edge with `per_edge`, each partner once without.
  Result<std::span<const core::NodeId>> partners(PartnerMemo& memo, std::size_t relation, std::size_t t,
                                                 const core::NodeId& node, EdgeDirection side, bool per_edge) {
    if (memo.node == node) return memo.view;
    const std::string& type = o_.relations[relation].rel_types[t];
    if (!rel_conditions_[relation].empty()) {
      if (whole_types_) {
        auto adj = whole_type(relation, t, side);
        if (!adj) return std::unexpected(std::move(adj.error()));
        if (*adj) {
          memo.node = node;
          memo.view = (*adj)->of(node);
          return memo.view;
        }
      }
      auto passing = passing_partners(relation, t, node, side);
      if (!passing) return std::unexpected(std::move(passing.error()));
      memo.node = node;
      memo.view = per_edge || !(*passing)->repeats ? (*passing)->per_edge : (*passing)->once;
      return memo.view;
    }
    if (!memo.resolved) {
      auto csr = ops::read(w_.graph().type_adjacency(type, side));
      if (!csr) return std::unexpected(std::move(csr.error()));
      memo.csr = std::move(*csr);
      memo.resolved = true;
    }
    if (memo.csr) {
      const storage::Csr& csr = *memo.csr;
      memo.node = node;
      const std::optional<std::size_t> at = csr.position(node);
      if (!at) {
        memo.view = {};
        return memo.view;
      }
      const storage::Csr::Neighbors rows = csr.rows_at(*at);
      if (csr.all_live()) {
        memo.view = rows.partners;
        return memo.view;
      }
      memo.owned.clear();
      for (std::size_t k = 0; k < rows.partners.size(); ++k) {
        if (rows.tombstones[k] == 0) memo.owned.push_back(rows.partners[k]);
      }
      memo.view = memo.owned;
      return memo.view;
    }
    memo.node.reset();
    if (per_edge) {
      auto edges = ops::read(w_.graph().edges(node, type, side, false));
      if (!edges) return std::unexpected(std::move(edges.error()));
      memo.owned.clear();
      memo.owned.reserve(edges->size());
      for (const RelValue& e : *edges) memo.owned.push_back(side == EdgeDirection::Outgoing ? e.dst : e.src);
      std::sort(memo.owned.begin(), memo.owned.end(), id_below);
    } else {
      auto p = ops::read(w_.graph().sorted_partners(node, type, side));
      if (!p) return std::unexpected(std::move(p.error()));
      memo.owned = std::move(*p);
    }
    memo.node = node;
    memo.view = memo.owned;
    return memo.view;
  }

  // The partners of `node` over edges of type t of `relation` on `side` that pass the relation's
  // conditions, ascending; read once for the whole join.
  Result<const PassingPartners*> passing_partners(std::size_t relation, std::size_t t,
                                                  const core::NodeId& node, EdgeDirection side) {
    auto& lists = passing_[{relation, t, side == EdgeDirection::Outgoing}];
    if (auto it = lists.find(node); it != lists.end()) return &it->second;
    const MultiwayRelation& r = o_.relations[relation];
    auto edges = ops::read(w_.graph().edges(node, r.rel_types[t], side, true));
    if (!edges) return std::unexpected(std::move(edges.error()));
    std::vector<core::NodeId> kept;
    for (RelValue& e : *edges) {
      const core::NodeId partner = side == EdgeDirection::Outgoing ? e.dst : e.src;
      auto pass = edge_passes(relation, std::move(e));
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (*pass) kept.push_back(partner);
    }
    PassingPartners out = PassingPartners::from(std::move(kept));
    const std::uint64_t bytes = sizeof(core::NodeId) * (out.per_edge.size() + out.once.size() + 2);
    if (auto c = lists_held_.add(bytes); !c) return std::unexpected(std::move(c.error()));
    return &lists.emplace(node, std::move(out)).first->second;
  }

  walker::Walker& w_;
  const op::MultiwayJoin& o_;
  const bool counting_;
  std::uint64_t count_ = 0;  // matches counted, with `counting_`
  std::vector<Name> names_;
  std::vector<ops::ScanPredicates> preds_;
  std::vector<LevelPlan> plans_;  // per level
  std::vector<std::optional<core::NodeId>> bound_;
  std::vector<std::optional<RuntimeValue>> nodes_;  // each a Node; none for a variable qualified by id
  // Per variable read whole: the nodes met as candidates, with their value when they qualify.
  std::vector<std::unordered_map<core::NodeId, std::optional<RuntimeValue>>> qualified_;
  // Per variable qualified by id that the plan reads: the nodes read for blocks.
  std::vector<std::unordered_map<core::NodeId, RuntimeValue>> read_;
  std::vector<std::optional<std::uint32_t>> level_block_;  // per level, under the current prefix
  std::vector<std::size_t> depth_;                // position of each variable in the ordering
  std::vector<bool> by_id_;                       // per variable: qualified by its label's ids
  std::vector<bool> used_;                        // per variable: read by the plan
  std::map<std::string, LabelIds> ids_by_label_;
  std::vector<const LabelIds*> label_ids_;  // per variable, once read
  // Per level, reused from prefix to prefix: the lists intersected and the candidates found.
  std::vector<std::vector<std::span<const core::NodeId>>> views_;
  std::vector<std::vector<std::vector<core::NodeId>>> unions_;
  std::vector<std::vector<core::NodeId>> candidates_;
  std::vector<std::vector<PartnerMemo>> memos_;  // the leaf's, per relation, per edge type
  std::vector<std::vector<PartnerMemo>> level_memos_;  // the levels', per relation, per edge type
  // The filters, placed: per relation the conditions on its relationship; per level the
  // conditions on nodes it tests, with the values they read (per variable, while bound).
  std::vector<std::vector<const Expr*>> rel_conditions_;
  // Per relation, the properties of its relationship its conditions read; none where one reads
  // the relationship otherwise.
  std::vector<std::optional<std::vector<std::string>>> rel_properties_;
  std::vector<Row> edge_rows_;  // per relation, the row its conditions are tested on, reused
  std::vector<std::vector<NodeCondition>> level_conditions_;
  // Per level, the row its conditions are tested on, reused: each test binds every variable its
  // condition reads, and the conditions read nothing else.
  std::vector<Row> condition_rows_;
  std::vector<std::optional<RuntimeValue>> values_;
  std::vector<bool> needs_value_;  // per variable: read by a condition on nodes
  // The projected label scans (`label_nodes`), by label and properties, and per variable
  // qualified from one (`scans_label`) the one it reads, once read.
  std::map<std::string, LabelNodes> label_nodes_;
  std::vector<const LabelNodes*> label_nodes_of_;
  // Per variable, the properties its conditions read; none where one reads the node whole.
  std::vector<std::optional<std::set<std::string>>> condition_properties_;
  // Per (relation, type, outgoing side): the partner lists under the relation's conditions.
  std::map<std::tuple<std::size_t, std::size_t, bool>, std::unordered_map<core::NodeId, PassingPartners>> passing_;
  // Per relation, its conditions' text without its relationship's name; per edge type and such
  // text, the type's passing edges read in one pass (only with `whole_types_`).
  std::vector<std::string> condition_texts_;
  bool whole_types_ = false;
  std::map<std::string, PassingEdges> whole_;
  FactorChunk out_ = empty_chunk();
  MemoryCharge held_;        // the blocks and selection entries of `out_`
  MemoryCharge lists_held_;  // the label id lists
};

}  // namespace

Result<FactorChunk> multiway_join(walker::Walker& w, const op::MultiwayJoin& o) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::FactorMultiwayJoin);
  if (o.vars.empty()) return unit_chunk();
  if (auto ok = check_operator(o); !ok) return std::unexpected(std::move(ok.error()));
  Join join(w, o, false);
  if (auto r = join.level(0); !r) return std::unexpected(std::move(r.error()));
  return join.take();
}

std::optional<Result<Rows>> count_multiway(walker::Walker& w, const op::Aggregate& o) {
  if (!walker::counts_only(o)) return std::nullopt;
  const auto* m = std::get_if<op::MultiwayJoin>(&o.input->op);
  if (m == nullptr || !m->factorize_required || m->vars.empty()) return std::nullopt;
  // count(x) of a variable the join binds counts every match: a bound node is never null.
  for (const AggregateItem& a : o.aggregates) {
    if (!a.argument) continue;
    const auto* var = a.argument->get_if<VariableExpr>();
    if (var == nullptr ||
        std::ranges::none_of(m->vars, [&](const MultiwayVar& v) { return v.name == var->name.name; })) {
      return std::nullopt;
    }
  }
  auto span = core::profile::ProfileSpan::open(core::profile::Label::FactorMultiwayJoin);
  if (auto ok = check_operator(*m); !ok) return std::unexpected(std::move(ok.error()));
  Join join(w, *m, true);
  if (auto r = join.level(0); !r) return std::unexpected(std::move(r.error()));
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(join.count(), INT64_MAX));
  Row row;
  for (const AggregateItem& a : o.aggregates) row.bind(a.alias, RuntimeValue(n));
  Rows out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace velkor::query::factor
