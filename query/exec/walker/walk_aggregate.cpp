// Aggregates over a walk from a label scan, answered without a row per match:
//   MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) RETURN f.num, count(p)
//   MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) RETURN t.name, count(m), sum(m.length)
//   MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) RETURN count(*)
// The plan is an Aggregate over one-hop expansions (each binding a new node, or closing on two
// bound ones) above a scan of the source, possibly filtered on the source alone. Grouping keys
// read only the source, so every walk from one source falls in that source's group and a group
// needs only its count and, for sum/avg/min/max/count of a property of the last partner, that
// property's values in walk order.
//
// The walks are followed depth first, source by source, which meets them in the order the
// expansions would have made their rows. A node's partners come from the edge type's whole
// adjacency where the reader has one (`type_adjacency`), else from its edges (one partner per
// edge, so parallel edges a reader may hold multiply as they do in the rows); either is
// ascending, as the store's expansion meets them. A partner is settled only where the expansion
// would read it (`can_skip_target_fetch`), by the lookup the expansion makes, once per query;
// past a thousand lookups the target label's ids are listed at once instead (as runs of
// consecutive ids where they fall in few). When the last new node's values are not read, its
// walks are not followed one by one: the count is the partner list's length, or for a closing
// hop the size of its intersection with the other end's partners.
//
// Where nothing reads a source but its id and its properties the grouping keys name (one label,
// no filter), the sources are the label's ids and those values as the storage lists them, with
// no row or node value made for each.
//
// The answer is `aggregate`'s over the expansions' rows: the same groups in the same order,
// the same values and the same errors; the expansions' row cap is checked on the number of
// rows each would have made, and the deadline as the walk goes.
//
// Under ORDER BY ... SKIP / LIMIT on the aggregate's columns, only the window's groups become
// rows: the sort keys are read from the groups as they stand, and the groups' own order (by key
// text) decides only between groups whose sort keys tie, so no group but those is put in order.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <unordered_map>

#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/partner_memo.h"
#include "query/exec/ops/top_n.h"
#include "query/exec/walker/walker.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::walker {

namespace {

using ops::PartnerMemo;

// One edge type read on one side of a node.
struct Side {
  std::string type;
  EdgeDirection dir = EdgeDirection::Outgoing;
  // An undirected step meets a self-loop among the outgoing edges and drops it among the
  // incoming ones.
  bool skip_self = false;
  std::shared_ptr<const storage::Csr> csr;  // the type's whole adjacency, when the reader has it
  // Where the last node was sought in `csr`: the sources are met ascending, and a node's place
  // is sought forward from the one before.
  std::size_t at = 0;
};

// A node's partners over one side, ascending, once per edge (a reader may join two nodes by more
// than one edge of a type; the store keeps one per pair); `skip` is left out (a self-loop met
// already).
struct PartnerList {
  std::span<const core::NodeId> ids;
  std::optional<core::NodeId> skip;
  // The edges to `n`.
  std::uint64_t count(const core::NodeId& n) const {
    if (skip && *skip == n) return 0;
    auto run = std::ranges::equal_range(ids, n.halves(), {}, &core::NodeId::halves);
    return run.size();
  }
  std::uint64_t size() const { return ids.size() - (skip ? count_all(*skip) : 0); }

 private:
  std::uint64_t count_all(const core::NodeId& n) const {
    return std::ranges::equal_range(ids, n.halves(), {}, &core::NodeId::halves).size();
  }
};

// The ids of a label listed at once, as runs of consecutive ids: ids handed out in turn, as a
// load hands them out, fall in few runs, and a check is a binary search over runs that stay in
// cache where a table of the ids would not.
class IdRuns {
 public:
  // Appends `id`, above every id appended before.
  void add(const core::NodeId& id) {
    const auto [hi, lo] = id.halves();
    ++ids_;
    if (!runs_.empty() && runs_.back().hi == hi && runs_.back().last < lo && runs_.back().last + 1 == lo) {
      runs_.back().last = lo;
    } else {
      runs_.push_back(Run{hi, lo, lo});
    }
  }
  std::size_t size() const { return runs_.size(); }
  std::size_t ids() const { return ids_; }
  // Hands every id to `visit`, in the order they were appended (a run never wraps past the
  // largest low half).
  template <typename Visit>
  void for_each(const Visit& visit) const {
    for (const Run& r : runs_) {
      for (std::uint64_t lo = r.first;; ++lo) {
        visit(core::NodeId::from_halves(r.hi, lo));
        if (lo == r.last) break;
      }
    }
  }
  bool holds(const core::NodeId& id) const {
    const auto key = id.halves();
    // Partners come ascending, mostly within the run the one before fell in.
    if (last_ < runs_.size() && runs_[last_].holds(key)) return true;
    auto it = std::ranges::upper_bound(runs_, key, {}, [](const Run& r) { return std::pair(r.hi, r.first); });
    if (it == runs_.begin()) return false;
    --it;
    last_ = static_cast<std::size_t>(it - runs_.begin());
    return it->holds(key);
  }

 private:
  struct Run {
    std::uint64_t hi = 0, first = 0, last = 0;  // ids (hi, first) .. (hi, last)
    bool holds(const std::pair<std::uint64_t, std::uint64_t>& key) const {
      return hi == key.first && first <= key.second && key.second <= last;
    }
  };
  std::vector<Run> runs_;
  std::size_t ids_ = 0;
  mutable std::size_t last_ = 0;  // the run the last id held was found in
};

// The pairs of edges, one from each list, that end at the same partner (each list ascending,
// its skipped id left out), and those `rejected` leaves out.
template <typename Rejected>
std::uint64_t intersection_size(const PartnerList& a, const PartnerList& b, const Rejected& rejected) {
  std::uint64_t n = 0;
  auto i = a.ids.begin(), j = b.ids.begin();
  while (i != a.ids.end() && j != b.ids.end()) {
    const auto x = i->halves(), y = j->halves();
    if (x < y) {
      ++i;
    } else if (y < x) {
      ++j;
    } else {
      const core::NodeId& id = *i;
      std::uint64_t ra = 0, rb = 0;
      for (; i != a.ids.end() && *i == id; ++i) ++ra;
      for (; j != b.ids.end() && *j == id; ++j) ++rb;
      if (!(a.skip && *a.skip == id) && !(b.skip && *b.skip == id) && !rejected(id)) {
        n += ra * rb;
      }
    }
  }
  return n;
}

// Sorts `ids` where `runs` marks where lists that each ascend begin (the first at 0), as a
// sort of the whole would: the lists are merged pairwise, or the whole is sorted when one of
// them does not ascend after all.
void sort_runs(std::vector<core::NodeId>& ids, std::span<const std::size_t> runs) {
  auto end_of = [&](std::size_t k) { return k + 1 < runs.size() ? runs[k + 1] : ids.size(); };
  auto at = [&](std::size_t i) { return ids.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (!std::ranges::is_sorted(at(runs[k]), at(end_of(k)), {}, &core::NodeId::halves)) {
      std::ranges::sort(ids, {}, &core::NodeId::halves);
      return;
    }
  }
  std::vector<std::size_t> starts(runs.begin(), runs.end());
  while (starts.size() > 1) {
    std::vector<std::size_t> merged;
    for (std::size_t k = 0; k < starts.size(); k += 2) {
      merged.push_back(starts[k]);
      if (k + 1 == starts.size()) break;
      const std::size_t end = k + 2 < starts.size() ? starts[k + 2] : ids.size();
      std::ranges::inplace_merge(at(starts[k]), at(starts[k + 1]), at(end), {}, &core::NodeId::halves);
    }
    starts = std::move(merged);
  }
}

// One expansion of the walk: an open step binds `to` anew, a closing step (`pinned`) keeps the
// walks whose two bound nodes an edge joins, once per such edge.
struct Step {
  const op::Expand* expand = nullptr;
  std::size_t from = 0;                 // index of the walk's node it starts from
  std::size_t to = 0;                   // index of the node it binds or closes on
  bool pinned = false;
  std::vector<Side> sides;              // from `from`, in the expansion's order
  std::vector<Side> reversed;           // a closing step's sides read from `to`
  // An open step whose partner is read, as the expansion reads it: the memo of what each
  // partner was found to be, and the values of those the aggregates read.
  bool settle = false;
  bool keeps_values = false;  // the last new node, whose properties the aggregates read
  // Partners settled one by one so far; past kLabelScanAfter, the target label's nodes are
  // listed at once instead (`label_listed`: the partners are then those of `runs` where
  // present, else every node not in the memo lacks the label).
  std::uint32_t lookups = 0;
  bool label_scan_tried = false;
  bool label_listed = false;
  std::optional<IdRuns> runs;  // the listed ids where they fall in few runs, else in the memo
  // Where the partners were settled ahead from the label's columns (`settled_ahead`): every
  // partner the sources reach, ascending, with the index of its values in `values` or
  // kRejected, and where the last one was found (a list's partners ascend: each is sought
  // forward from the one before).
  bool settled_ahead = false;
  std::vector<core::NodeId> ahead;
  std::vector<std::int32_t> ahead_at;
  std::size_t ahead_from = 0;
  PartnerMemo memo;
  // Counted at once: per node walked from, how many partners the expansion reaches.
  PartnerMemo reach;
  std::vector<PartnerList> lists;  // the current node's, per side
  std::vector<RuntimeValue> values;  // per settled partner, its values of `read_` in turn
  std::vector<core::NodeId> pending;  // partners of one list to settle at once
  // Per side, room for partner lists that are not spans of an adjacency.
  std::vector<std::vector<core::NodeId>> scratch;
  // A closing step counted at once: the partner lists of its end bound before, and that node.
  std::optional<core::NodeId> others_of;
  std::vector<PartnerList> others;
};

// What one aggregate reads: count(*) (no property), or a property of the last new node.
struct Wanted {
  AggregateKind kind = AggregateKind::Count;
  std::optional<std::string> property;
  std::size_t column = 0;  // the property's place among those read
};

// One aggregate of one group, accumulated in walk order as `aggregate` would over the values.
// A group's min or max and a sum's failure are kept beside (`WalkAggregate::best_`, `failed_`):
// the many groups of a count are then a few plain words each.
struct Acc {
  std::int64_t count = 0;  // rows (count(*)), or non-NULL values
  std::uint64_t isum = 0;  // wraps around like the language's integer arithmetic
  double fsum = 0.0;
  bool is_float = false;
  bool failed = false;  // sum/avg met a value it cannot add (its type in `failed_`)
};

// The walk's shape, none when the Aggregate is not one this file answers.
struct Shape {
  const LogicalPlan* leaf = nullptr;  // the scan, with its filters
  std::string source;
  std::vector<const op::Expand*> expands;  // in walk order
  std::vector<Wanted> wanted;
  std::optional<std::size_t> last_open;  // index in `expands` of the last step binding a node
};

bool reads_only(const Expr& e, const std::string& variable) {
  std::set<std::string> vars = free_variables(e);
  return std::ranges::all_of(vars, [&](const std::string& v) { return v == variable; });
}

std::optional<Shape> shape_of(const Walker& w, const op::Aggregate& o) {
  Shape s;
  const LogicalPlan* node = o.input.get();
  while (const auto* e = node->get_if<op::Expand>()) {
    s.expands.push_back(e);
    node = e->input.get();
  }
  if (s.expands.empty()) return std::nullopt;
  std::ranges::reverse(s.expands);
  s.leaf = node;
  std::vector<const Expr*> filters;
  while (const auto* f = node->get_if<op::Filter>()) {
    filters.push_back(&f->predicate);
    node = f->input.get();
  }
  const auto* scan = node->get_if<op::NodeScan>();
  if (!scan) return std::nullopt;
  s.source = scan->alias;
  for (const Expr* f : filters) {
    if (!reads_only(*f, s.source)) return std::nullopt;
  }
  std::vector<std::string> bound{s.source};
  auto index_of = [&](const std::string& v) -> std::optional<std::size_t> {
    auto it = std::ranges::find(bound, v);
    if (it == bound.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bound.begin());
  };
  for (std::size_t i = 0; i < s.expands.size(); ++i) {
    const op::Expand& e = *s.expands[i];
    if (e.optional || e.var_length || e.shortest || e.path_variable) return std::nullopt;
    if (w.uses(e.rel_variable)) return std::nullopt;
    if (e.rel_variable && index_of(*e.rel_variable)) return std::nullopt;
    if (!index_of(e.from)) return std::nullopt;
    if (e.to_bound) {
      if (!index_of(e.to)) return std::nullopt;
    } else {
      if (index_of(e.to)) return std::nullopt;
      bound.push_back(e.to);
      s.last_open = i;
    }
  }
  // Keys read the source alone: every walk from a source falls in its group.
  for (const auto& [key, name] : o.keys) {
    if (!reads_only(key, s.source)) return std::nullopt;
  }
  const std::string* last = s.last_open ? &s.expands[*s.last_open]->to : nullptr;
  for (const AggregateItem& item : o.aggregates) {
    if (item.distinct || item.kind == AggregateKind::Collect) return std::nullopt;
    Wanted want{.kind = item.kind};
    if (!item.argument) {
      if (item.kind != AggregateKind::Count) return std::nullopt;
    } else if (const auto* v = item.argument->get_if<VariableExpr>()) {
      // A node every walk binds is never NULL: its count is the rows'.
      if (item.kind != AggregateKind::Count || !index_of(v->name.name)) return std::nullopt;
    } else if (const auto* p = item.argument->get_if<PropertyExpr>()) {
      const auto* base = p->access->base.get_if<VariableExpr>();
      if (!last || !base || base->name.name != *last) return std::nullopt;
      want.property = p->access->key.name;
    } else {
      return std::nullopt;
    }
    s.wanted.push_back(std::move(want));
  }
  return s;
}

EdgeDirection flip(EdgeDirection d) {
  return d == EdgeDirection::Outgoing ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
}

// The sides an expansion reads, in its order: types in list order, outgoing before incoming
// for an undirected step.
ExecResult<std::vector<Side>> sides_of(GraphReader& g, const op::Expand& e, bool reversed) {
  std::vector<std::string> types = e.rel_types ? *e.rel_types : g.edge_type_names();
  std::vector<Side> out;
  for (const std::string& t : types) {
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      if (d == EdgeDirection::Outgoing ? e.direction == Direction::Left : e.direction == Direction::Right) continue;
      Side s{.type = t,
             .dir = reversed ? flip(d) : d,
             .skip_self = e.direction == Direction::Undirected && d == EdgeDirection::Incoming};
      auto csr = ops::read(g.type_adjacency(t, s.dir));
      if (!csr) return std::unexpected(std::move(csr.error()));
      s.csr = std::move(*csr);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Group indices by an integer key: open addressing over a power-of-two table kept at most half
// full, so a lookup reads a slot or two where a node-based map would follow pointers.
class IntegerIndex {
 public:
  const std::uint32_t* find(std::int64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = slot_of(key);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.at == kEmpty) return nullptr;
      if (slot.key == key) return &slot.at;
    }
  }
  // Adds `key`, absent so far.
  void insert(std::int64_t key, std::uint32_t at) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(key, at);
    ++size_;
  }

 private:
  struct Slot {
    std::int64_t key = 0;
    std::uint32_t at = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

  std::size_t slot_of(std::int64_t key) const {
    // Fibonacci hashing: consecutive keys spread over the table.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  void place(std::int64_t key, std::uint32_t at) {
    std::size_t s = slot_of(key);
    while (slots_[s].at != kEmpty) s = (s + 1) & mask_;
    slots_[s] = Slot{key, at};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t n = old.empty() ? 64 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
    for (const Slot& s : old) {
      if (s.at != kEmpty) place(s.key, s.at);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

// Where a sort item of a TopN over the aggregate reads its value: the aggregate's column of
// that name, the last of its name as the row binds them (aggregates after keys).
struct SortColumn {
  bool aggregate = false;
  std::size_t index = 0;  // in the Aggregate's `aggregates` or `keys`
};

// The window a TopN right above the aggregate keeps, its sort items each a column.
struct GroupWindow {
  const op::TopN* top = nullptr;
  std::vector<SortColumn> columns;
  std::uint64_t skip = 0, limit = 0;
  GroupRowCap cap = GroupRowCap::Checked;
};

std::optional<std::vector<SortColumn>> sort_columns(const op::TopN& t, const op::Aggregate& o) {
  std::vector<SortColumn> out;
  for (const SortItem& item : t.sort_items) {
    const auto* v = item.expr.get_if<VariableExpr>();
    if (!v) return std::nullopt;
    const std::string& name = v->name.name;
    auto named = [&](const auto& list, auto alias) -> std::optional<std::size_t> {
      for (std::size_t i = list.size(); i-- > 0;) {
        if (alias(list[i]) == name) return i;
      }
      return std::nullopt;
    };
    if (auto a = named(o.aggregates, [](const AggregateItem& i) -> const std::string& { return i.alias; })) {
      out.push_back(SortColumn{true, *a});
    } else if (auto k = named(o.keys, [](const auto& key) -> const std::string& { return key.second; })) {
      out.push_back(SortColumn{false, *k});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

class WalkAggregate {
 public:
  WalkAggregate(Walker& w, const op::Aggregate& o, Shape shape, std::optional<GroupWindow> window = std::nullopt)
      : w_(w),
        o_(o),
        shape_(std::move(shape)),
        window_(std::move(window)),
        held_(w.context()),
        streamed_(counts_only(o)),
        keeps_best_(std::ranges::any_of(shape_.wanted, [](const Wanted& want) {
          return want.kind == AggregateKind::Min || want.kind == AggregateKind::Max;
        })) {}

  ExecResult<RowList> run() {
    if (auto listed = source_columns(); !listed) {
      return std::unexpected(std::move(listed.error()));
    } else if (*listed) {
      const std::vector<core::NodeId>& ids = (*listed)->ids;
      if (ids.empty()) return finish();
      if (auto p = prepare(); !p) return std::unexpected(std::move(p.error()));
      if (auto p = settle_ahead(ids); !p) return std::unexpected(std::move(p.error()));
      nodes_.assign(shape_.expands.size() + 1, core::NodeId());
      for (std::size_t k = 0; k < ids.size(); ++k) {
        nodes_[0] = ids[k];
        source_keys_ = (*listed)->keys.data() + k * o_.keys.size();
        if (!o_.keys.empty()) group_ = kNoGroup;
        if (auto v = visit(0, 1); !v) return std::unexpected(std::move(v.error()));
        if (auto c = check_totals(); !c) return std::unexpected(std::move(c.error()));
        if (auto t = progress(1); !t) return std::unexpected(std::move(t.error()));
      }
      return finish();
    }
    // The scan first, as the expansions would run: no adjacency is read for no source.
    auto sources = w_.execute(*shape_.leaf);
    if (!sources) return sources;
    if (sources->empty()) return finish();
    if (auto p = prepare(); !p) return std::unexpected(std::move(p.error()));
    {
      std::vector<core::NodeId> ids;
      ids.reserve(sources->size());
      for (const Row& source : *sources) {
        const RuntimeValue* v = source.get(shape_.source);
        if (const NodeValue* n = v ? v->as_node() : nullptr) ids.push_back(n->id);
      }
      if (auto p = settle_ahead(ids); !p) return std::unexpected(std::move(p.error()));
    }
    nodes_.assign(shape_.expands.size() + 1, core::NodeId());
    for (const Row& source : *sources) {
      const RuntimeValue* v = source.get(shape_.source);
      const NodeValue* n = v ? v->as_node() : nullptr;
      if (!n) return std::unexpected(ExecError::runtime(fmt::format("Expand source `{}` is not a Node", shape_.source)));
      nodes_[0] = n->id;
      source_row_ = &source;
      if (!o_.keys.empty()) group_ = kNoGroup;
      if (auto v = visit(0, 1); !v) return std::unexpected(std::move(v.error()));
      if (auto c = check_totals(); !c) return std::unexpected(std::move(c.error()));
      if (auto t = progress(1); !t) return std::unexpected(std::move(t.error()));
    }
    return finish();
  }

 private:
  // The scanned sources as the label's columns give them, where nothing reads a source but its
  // id and the grouping keys are properties of it (a scan of one label with no filter): the
  // ids the scan's rows would carry, in the same order, and per source its keys' values (NULL
  // where it has none), as evaluating the keys on the scan's rows gives them, without making a
  // row or a node value per source. None where the scan is needed, or the reader has no such
  // read.
  struct SourceColumns {
    std::vector<core::NodeId> ids;
    std::vector<RuntimeValue> keys;  // o_.keys.size() per source
  };
  ExecResult<std::optional<SourceColumns>> source_columns() {
    const auto* scan = shape_.leaf->get_if<op::NodeScan>();
    if (!scan || !scan->label || !scan->predicates.empty()) return std::nullopt;
    std::vector<std::string> properties;
    std::vector<std::optional<std::size_t>> column;  // per key, its place in `properties`; none: `_id`
    for (const auto& [key, name] : o_.keys) {
      const auto* p = key.get_if<PropertyExpr>();
      const auto* base = p ? p->access->base.get_if<VariableExpr>() : nullptr;
      if (!base || base->name.name != shape_.source) return std::nullopt;
      // `_id` is no stored property: it reads the node's id, as text.
      if (p->access->key.name == "_id") {
        column.emplace_back();
        continue;
      }
      column.emplace_back(properties.size());
      properties.push_back(p->access->key.name);
    }
    SourceColumns out;
    auto listed = ops::read(w_.graph().visit_label_columns(
        *scan->label, properties, {},
        [&](const core::NodeId& id, std::span<const core::PropertyValue* const> values) {
          out.ids.push_back(id);
          for (const std::optional<std::size_t>& c : column) {
            const core::PropertyValue* v = c ? values[*c] : nullptr;
            out.keys.push_back(!c ? RuntimeValue(id.to_string()) : v ? RuntimeValue::from_property(*v) : RuntimeValue());
          }
        }));
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return std::nullopt;
    if (auto c = w_.check_row_cap(out.ids.size()); !c) return std::unexpected(std::move(c.error()));
    return out;
  }

  ExecResult<void> prepare() {
    GraphReader& g = w_.graph();
    for (const Wanted& want : shape_.wanted) {
      if (want.property && std::ranges::find(read_, *want.property) == read_.end()) read_.push_back(*want.property);
    }
    reads_values_ = !read_.empty();
    for (Wanted& want : shape_.wanted) {
      if (want.property) want.column = static_cast<std::size_t>(std::ranges::find(read_, *want.property) - read_.begin());
    }
    steps_.reserve(shape_.expands.size());
    for (const op::Expand* e : shape_.expands) {
      Step s;
      s.expand = e;
      auto sides = sides_of(g, *e, false);
      if (!sides) return std::unexpected(std::move(sides.error()));
      s.sides = std::move(*sides);
      s.scratch.resize(s.sides.size());
      s.from = index_of(e->from);
      if (e->to_bound) {
        s.pinned = true;
        s.to = index_of(e->to);
        auto rev = sides_of(g, *e, true);
        if (!rev) return std::unexpected(std::move(rev.error()));
        s.reversed = std::move(*rev);
      } else {
        vars_.push_back(e->to);
        s.to = vars_.size() - 1;
        s.settle = !ops::can_skip_target_fetch(w_, *e);
        s.keeps_values = reads_values_ && steps_.size() == *shape_.last_open;
      }
      steps_.push_back(std::move(s));
    }
    totals_.assign(steps_.size(), 0);
    return {};
  }

  std::size_t index_of(const std::string& v) {
    if (vars_.empty()) vars_.push_back(shape_.source);
    return static_cast<std::size_t>(std::ranges::find(vars_, v) - vars_.begin());
  }

  // The partners of `node` over one side, in `scratch` where the adjacency has no span of them.
  ExecResult<PartnerList> partners(Side& side, std::vector<core::NodeId>& scratch,
                                   const core::NodeId& node) {
    PartnerList out;
    if (side.skip_self) out.skip = node;
    if (side.csr) {
      std::optional<std::size_t> at = side.csr->position(node, side.at);
      if (!at) return out;
      storage::Csr::Neighbors rows = side.csr->rows_at(*at);
      if (side.csr->all_live()) {
        out.ids = rows.partners;
        return out;
      }
      scratch.clear();
      for (std::size_t r = 0; r < rows.partners.size(); ++r) {
        if (!rows.tombstones[r]) scratch.push_back(rows.partners[r]);
      }
    } else {
      // One partner per edge, as the expansion meets them: a reader may join two nodes by
      // several edges of a type.
      auto edges = ops::read(w_.graph().edges(node, side.type, side.dir, false));
      if (!edges) return std::unexpected(std::move(edges.error()));
      scratch.clear();
      for (const RelValue& e : *edges) scratch.push_back(side.dir == EdgeDirection::Outgoing ? e.dst : e.src);
      std::ranges::sort(scratch, {}, &core::NodeId::halves);
    }
    out.ids = scratch;
    return out;
  }

  // What the expansion finds at `partner` on its one hop: whether it is reached and, for the
  // last new node where the aggregates read it, its value with the properties they read.
  // What is settled already is answered here, where the walk's loops inline it; the rest by
  // `settle_new`.
  ExecResult<std::int32_t> settle(Step& s, const core::NodeId& partner) {
    if (s.settled_ahead) return settled_ahead(s, partner);
    if (s.runs) return s.runs->holds(partner) ? 0 : PartnerMemo::kRejected;
    return settle_new(s, partner);
  }
  ExecResult<std::int32_t> settle_new(Step& s, const core::NodeId& partner) {
    {
      std::int32_t& at = s.memo.at(partner);
      if (at != PartnerMemo::kUnknown) return at;
      if (s.label_listed) return at = PartnerMemo::kRejected;
    }
    if (!s.label_scan_tried && ++s.lookups > kLabelScanAfter) {
      auto listed = list_label(s);
      if (!listed) return std::unexpected(std::move(listed.error()));
      if (s.runs) return s.runs->holds(partner) ? 0 : PartnerMemo::kRejected;
      if (s.label_listed) {
        std::int32_t& at = s.memo.at(partner);
        if (at == PartnerMemo::kUnknown) at = PartnerMemo::kRejected;
        return at;
      }
    }
    auto n = ops::read_target(w_.graph(), *s.expand, partner);
    if (!n) return std::unexpected(std::move(n.error()));
    return keep(s, partner, std::move(*n));
  }

  // Records what the lookup found at `partner`: rejected, or reached with its values kept.
  std::int32_t keep(Step& s, const core::NodeId& partner, std::optional<NodeValue> n) {
    std::int32_t& at = s.memo.at(partner);
    if (!n || !ops::has_labels(*n, s.expand->to_labels)) {
      at = PartnerMemo::kRejected;
    } else if (s.keeps_values) {
      at = static_cast<std::int32_t>(s.values.size() / read_.size());
      for (const std::string& name : read_) {
        auto it = n->properties.find(name);
        s.values.push_back(it == n->properties.end() ? RuntimeValue() : std::move(it->second));
      }
    } else {
      at = 0;
    }
    return at;
  }

  // Where the values of a step's partners are kept, settles those of `list` not met before at
  // once: one lookup of them all, in their ascending order, which the reader may answer by
  // searching each table forward instead of anew per partner.
  ExecResult<void> settle_list(Step& s, const PartnerList& list) {
    const op::Expand& e = *s.expand;
    if (!s.keeps_values || e.to_labels.empty() || s.settled_ahead) return {};
    s.pending.clear();
    for (const core::NodeId& p : list.ids) {
      if (list.skip && *list.skip == p) continue;
      if (s.memo.find(p) != PartnerMemo::kUnknown || (!s.pending.empty() && s.pending.back() == p)) continue;
      s.pending.push_back(p);
    }
    if (s.pending.empty()) return {};
    auto found = ops::read(
        w_.graph().lookup_nodes_ascending(s.pending, e.to_labels.front(), e.to_projected_properties));
    if (!found) return std::unexpected(std::move(found.error()));
    for (std::size_t k = 0; k < s.pending.size(); ++k) keep(s, s.pending[k], std::move((*found)[k]));
    return {};
  }

  // Settles every node of the step's one target label at once, from a scan of the label's ids,
  // where the walk reaches so many partners that this is cheaper than a lookup each: a node the
  // scan finds is what `lookup_node` finds with that label. Not where values are kept: a scan
  // of a label's columns costs more per node than the lookups of the few it reaches.
  ExecResult<void> list_label(Step& s) {
    s.label_scan_tried = true;
    const op::Expand& e = *s.expand;
    if (s.keeps_values || e.to_labels.size() != 1) return {};
    IdRuns runs;
    auto visited = ops::read(w_.graph().visit_label_columns(
        e.to_labels.front(), {}, {},
        [&](const core::NodeId& id, std::span<const core::PropertyValue* const>) { runs.add(id); }));
    if (!visited) return std::unexpected(std::move(visited.error()));
    s.label_listed = *visited;
    if (!s.label_listed) return {};
    if (runs.size() * kIdsPerRun <= runs.ids()) {
      s.runs = std::move(runs);
      return {};
    }
    s.memo.reserve(s.memo.size() + runs.ids());
    runs.for_each([&](const core::NodeId& id) {
      std::int32_t& at = s.memo.at(id);
      if (at == PartnerMemo::kUnknown) at = 0;
    });
    return {};
  }

  // Settles before the walk the partners of the steps that leave from the source, where the
  // sources' partner lists (read from the adjacency, which lists them without a read per node)
  // show that the walk would meet many: the target label is listed at once instead of settling
  // partners one by one first. A step whose partners' values are kept takes them from the
  // label's columns by row position, for the partners it meets alone.
  ExecResult<void> settle_ahead(std::span<const core::NodeId> sources) {
    for (Step& s : steps_) {
      if (s.pinned || !s.settle || s.from != 0 || s.expand->to_labels.size() != 1) continue;
      if (!std::ranges::all_of(s.sides, [](const Side& side) { return side.csr != nullptr; })) continue;
      std::uint64_t total = 0;
      std::vector<core::NodeId> met;
      std::vector<std::size_t> runs{0};  // where each list begins in `met`
      auto distinct = [&] {
        sort_runs(met, runs);
        met.erase(std::ranges::unique(met).begin(), met.end());
        runs.assign(1, 0);
      };
      // A count needs only to know that the lists pass the threshold; the values' partners are
      // held at most kMostMetAhead distinct at once, past which the step settles them one by one.
      bool enough = false, too_many = false;
      for (std::size_t i = 0; i < sources.size() && !enough && !too_many; ++i) {
        for (std::size_t k = 0; k < s.sides.size(); ++k) {
          auto list = partners(s.sides[k], s.scratch[k], sources[i]);
          if (!list) return std::unexpected(std::move(list.error()));
          total += list->ids.size();
          if (auto t = progress(1); !t) return t;
          if (!s.keeps_values) {
            enough = total > kLabelScanAfter;
            continue;
          }
          if (met.size() != runs.back()) runs.push_back(met.size());
          met.insert(met.end(), list->ids.begin(), list->ids.end());
          if (met.size() > 2 * kMostMetAhead) {  // repeats dropped once they fill as much again
            distinct();
            too_many = met.size() > kMostMetAhead;
          }
        }
      }
      if (too_many || total <= kLabelScanAfter) continue;
      if (!s.keeps_values) {
        if (auto listed = list_label(s); !listed) return listed;
        continue;
      }
      distinct();
      if (met.size() <= kLabelScanAfter) continue;
      if (auto listed = list_values(s, std::move(met)); !listed) return listed;
    }
    return {};
  }

  // Settles `met` (ascending, distinct) from one visit of the step's one target label with the
  // properties the aggregates read: a node the visit finds is what `lookup_node` finds with that
  // label, holding the same values, and a partner it does not find is not reached. Every other
  // node the visit meets is passed over without a value made for it.
  ExecResult<void> list_values(Step& s, std::vector<core::NodeId> met) {
    s.label_scan_tried = true;
    std::vector<std::int32_t> at(met.size(), PartnerMemo::kRejected);
    std::vector<RuntimeValue> kept;
    kept.reserve(met.size() * read_.size());
    std::size_t j = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
    auto visited = ops::read(w_.graph().visit_label_columns(
        s.expand->to_labels.front(), read_, {},
        [&](const core::NodeId& id, std::span<const core::PropertyValue* const> values) {
          const auto key = id.halves();
          // The visit gives ids ascending; a reader that did not would find them anew.
          if (last && key < *last) j = 0;
          last = key;
          while (j < met.size() && met[j].halves() < key) ++j;
          if (j == met.size() || met[j] != id) return;
          at[j++] = static_cast<std::int32_t>(kept.size() / read_.size());
          for (const core::PropertyValue* v : values) {
            kept.push_back(v ? RuntimeValue::from_property(*v) : RuntimeValue());
          }
        }));
    if (!visited) return std::unexpected(std::move(visited.error()));
    // A reader without the visit settles the partners one by one, as the walk meets them.
    if (!*visited) return {};
    s.settled_ahead = true;
    s.ahead = std::move(met);
    s.ahead_at = std::move(at);
    s.values = std::move(kept);
    return {};
  }

  // What the visit of the label found at `partner`, sought forward from the partner before it
  // while the list ascends.
  static std::int32_t settled_ahead(Step& s, const core::NodeId& partner) {
    const auto key = partner.halves();
    const std::size_t n = s.ahead.size();
    auto below = [&](std::size_t i) { return s.ahead[i].halves() < key; };
    std::size_t lo = s.ahead_from;
    if (lo >= n || !below(lo)) {
      if (lo < n && s.ahead[lo] == partner) return s.ahead_at[lo];
      lo = 0;  // a new list, starting below the last one's end
    }
    std::size_t hi = lo, step = 1;
    while (hi < n && below(hi)) {
      lo = hi + 1;
      hi = lo + step;
      step *= 2;
    }
    auto it = std::ranges::lower_bound(s.ahead.begin() + static_cast<std::ptrdiff_t>(lo),
                                       s.ahead.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, n)), key, {},
                                       &core::NodeId::halves);
    s.ahead_from = static_cast<std::size_t>(it - s.ahead.begin());
    if (it == s.ahead.end() || *it != partner) return PartnerMemo::kRejected;
    return s.ahead_at[s.ahead_from];
  }

  // How many edges of closing step `s` join its two bound nodes.
  ExecResult<std::uint64_t> closing_edges(Step& s) {
    const core::NodeId& from = nodes_[s.from];
    const core::NodeId& to = nodes_[s.to];
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < s.sides.size(); ++k) {
      auto list = partners(s.sides[k], s.scratch[k], from);
      if (!list) return std::unexpected(std::move(list.error()));
      n += list->count(to);
    }
    return n;
  }

  // Whether step `i` is the last new node and nothing after it needs the node one by one: at
  // most one closing step follows, joining it to a node bound before.
  bool counts_at_once(std::size_t i) const {
    const Step& s = steps_[i];
    if (s.pinned || reads_values_ || i != *shape_.last_open) return false;
    if (i + 1 == steps_.size()) return true;
    if (i + 2 != steps_.size()) return false;
    const Step& c = steps_[i + 1];
    // Streamed, each closing row's edges count against the cap: it sees them one by one.
    if (streamed_ && w_.context().row_cap_exceeded(c.sides.size())) return false;
    return (c.to == s.to) != (c.from == s.to);
  }

  // Step `i` made `n` rows from one walk, `weight` times over.
  ExecResult<void> made(std::size_t i, std::uint64_t n, std::uint64_t weight) {
    if (streamed_) return w_.check_row_cap(n);
    totals_[i] += weight * n;
    return {};
  }

  ExecResult<void> visit(std::size_t i, std::uint64_t weight) {
    if (i == steps_.size()) return record(weight);
    Step& s = steps_[i];
    if (s.pinned) {
      auto m = closing_edges(s);
      if (!m) return std::unexpected(std::move(m.error()));
      if (auto c = made(i, *m, weight); !c) return c;
      if (*m == 0) return {};
      return visit(i + 1, weight * *m);
    }
    const core::NodeId from = nodes_[s.from];
    if (counts_at_once(i)) return count_at_once(i, weight);
    std::uint64_t reached = 0;
    for (std::size_t k = 0; k < s.sides.size(); ++k) {
      auto list = partners(s.sides[k], s.scratch[k], from);
      if (!list) return std::unexpected(std::move(list.error()));
      if (s.settle) {
        if (auto settled = settle_list(s, *list); !settled) return settled;
      }
      for (const core::NodeId& p : list->ids) {
        if (list->skip && *list->skip == p) continue;
        if (auto t = progress(1); !t) return t;
        const RuntimeValue* value = nullptr;
        if (s.settle) {
          auto at = settle(s, p);
          if (!at) return std::unexpected(std::move(at.error()));
          if (*at == PartnerMemo::kRejected) continue;
          if (s.keeps_values) value = &s.values[static_cast<std::size_t>(*at) * read_.size()];
        }
        nodes_[s.to] = p;
        // The node stays bound, values and all, through the hops after it, closing ones
        // included: they bind nothing new.
        if (s.keeps_values) last_ = value;
        ++reached;
        if (i + 1 == steps_.size()) {
          if (auto r = record(weight); !r) return r;
        } else if (auto v = visit(i + 1, weight); !v) {
          return v;
        }
      }
    }
    return made(i, reached, weight);
  }

  // The walks through the last new node, counted from the partner lists alone.
  ExecResult<void> count_at_once(std::size_t i, std::uint64_t weight) {
    Step& s = steps_[i];
    const core::NodeId from = nodes_[s.from];
    Step* c = i + 1 < steps_.size() ? &steps_[i + 1] : nullptr;
    // The closing step's partners of its end bound before (read from there, the step's
    // sides reversed where it starts at the new node), once per binding of that end. A
    // self-loop of an undirected closing step stays left out, whichever end reads it.
    if (c) {
      const bool from_new = c->from == s.to;
      const core::NodeId& other = nodes_[from_new ? c->to : c->from];
      if (c->others_of != other) {
        c->others.clear();
        c->others_of.reset();
        std::vector<Side>& sides = from_new ? c->reversed : c->sides;
        for (std::size_t k = 0; k < sides.size(); ++k) {
          auto list = partners(sides[k], c->scratch[k], other);
          if (!list) return std::unexpected(std::move(list.error()));
          c->others.push_back(*list);
        }
        c->others_of = other;
      }
    }
    s.lists.clear();
    std::uint64_t listed = 0;
    for (std::size_t k = 0; k < s.sides.size(); ++k) {
      auto list = partners(s.sides[k], s.scratch[k], from);
      if (!list) return std::unexpected(std::move(list.error()));
      s.lists.push_back(*list);
      listed += list->ids.size();
    }
    if (auto t = progress(listed); !t) return t;
    // The partners the expansion reaches: all listed, or those it finds carrying the target's
    // labels, settled once each and counted once per node they are reached from.
    std::uint64_t reached = 0;
    if (!s.settle) {
      for (const PartnerList& l : s.lists) reached += l.size();
    } else {
      // The first step runs once per source, and a scan lists each node once: what it reaches
      // from a source is never asked again, and is not kept.
      std::int32_t* known = i == 0 ? nullptr : &s.reach.at(from);
      if (!known || *known == PartnerMemo::kUnknown) {
        std::int32_t n = 0;
        for (const PartnerList& l : s.lists) {
          for (const core::NodeId& p : l.ids) {
            if (l.skip && *l.skip == p) continue;
            auto at = settle(s, p);
            if (!at) return std::unexpected(std::move(at.error()));
            if (*at != PartnerMemo::kRejected) ++n;
          }
        }
        if (known) *known = n;
        reached = static_cast<std::uint64_t>(n);
      } else {
        reached = static_cast<std::uint64_t>(*known);
      }
    }
    if (auto m = made(i, reached, weight); !m) return m;
    if (!c) return record(weight * reached);
    // Every partner is settled by now: the intersections only look them up.
    auto rejected = [&](const core::NodeId& id) {
      if (!s.settle) return false;
      if (s.runs) return !s.runs->holds(id);
      return s.memo.find(id) == PartnerMemo::kRejected;
    };
    std::uint64_t closed = 0;
    for (const PartnerList& l : s.lists) {
      for (const PartnerList& q : c->others) closed += intersection_size(l, q, rejected);
    }
    // Streamed, each closing row made at most `c->sides.size()` rows, within the cap.
    if (!streamed_) totals_[i + 1] += weight * closed;
    return record(weight * closed);
  }

  // `rows` more rows of the current source's group, made by the current walk.
  ExecResult<void> record(std::uint64_t rows) {
    if (rows == 0) return {};
    if (group_ == kNoGroup) {
      auto g = group();
      if (!g) return std::unexpected(std::move(g.error()));
      group_ = *g;
    }
    const std::size_t first = group_ * shape_.wanted.size();
    for (std::size_t a = 0; a < shape_.wanted.size(); ++a) {
      const Wanted& want = shape_.wanted[a];
      Acc& acc = accs_[first + a];
      if (!want.property) {
        acc.count += static_cast<std::int64_t>(rows);
        continue;
      }
      if (!last_) continue;
      const RuntimeValue& v = last_[want.column];
      if (v.is_null()) continue;
      for (std::uint64_t r = 0; r < rows; ++r) add(first + a, want.kind, v);
    }
    return {};
  }

  // Adds `v` to the aggregate at `at` in `accs_`.
  void add(std::size_t at, AggregateKind kind, const RuntimeValue& v) {
    Acc& acc = accs_[at];
    ++acc.count;
    switch (kind) {
      case AggregateKind::Sum:
      case AggregateKind::Avg:
        if (acc.failed) return;
        if (const auto* i = v.get_if<std::int64_t>()) {
          if (acc.is_float) {
            acc.fsum += static_cast<double>(*i);
          } else {
            acc.isum += static_cast<std::uint64_t>(*i);
          }
        } else if (const auto* d = v.get_if<double>()) {
          if (!acc.is_float) {
            acc.is_float = true;
            acc.fsum = static_cast<double>(static_cast<std::int64_t>(acc.isum));
          }
          acc.fsum += *d;
        } else {
          acc.failed = true;
          failed_.emplace(at, v.type_name());
        }
        return;
      case AggregateKind::Min:
      case AggregateKind::Max: {
        std::optional<RuntimeValue>& best = best_[at];
        if (!best) {
          best = v;
          return;
        }
        std::partial_ordering c = expr::compare_values(*best, v);
        // As `aggregate`: the first of equal minima wins, the last maximum.
        if (kind == AggregateKind::Min ? c > 0 : !(c > 0)) best = v;
        return;
      }
      default: return;
    }
  }

  // The current source's group, made when its first walk is met, as `aggregate` makes it.
  // A single key that is an integer is its group on its own (its key text holds the integer
  // and nothing else, and no other kind's text begins as an integer's): such groups are found
  // by the integer, and their texts are written once each, when the group is made. Any other
  // key is found by its text.
  ExecResult<std::size_t> group() {
    made_keys_.clear();
    if (o_.keys.size() == 1) {
      const RuntimeValue* key = source_keys_;
      if (!key) {
        auto v = ops::eval(w_, o_.keys[0].first, *source_row_);
        if (!v) return std::unexpected(std::move(v.error()));
        key = &made_keys_.emplace_back(std::move(*v));
      }
      if (const auto* i = key->get_if<std::int64_t>()) {
        if (const std::uint32_t* at = by_integer_.find(*i)) return *at;
        const std::size_t from = integer_texts_.size();
        key->append_key(integer_texts_);
        integer_texts_.push_back('|');
        const std::size_t length = integer_texts_.size() - from;
        const std::uint64_t bytes = kGroupBytes + length + 64 + approx_bytes(*key);
        if (auto m = held_.add(bytes); !m) {
          integer_texts_.resize(from);
          return std::unexpected(std::move(m.error()));
        }
        by_integer_.insert(*i, static_cast<std::uint32_t>(groups_));
        integer_text_of_.push_back({groups_, from, length, {}});
        if (made_keys_.empty()) made_keys_.push_back(*key);
        return new_group();
      }
      if (made_keys_.empty()) made_keys_.push_back(*key);
      return text_group();
    }
    for (std::size_t k = 0; k < o_.keys.size(); ++k) {
      ExecResult<RuntimeValue> v = source_keys_ ? ExecResult<RuntimeValue>(source_keys_[k])
                                                : ops::eval(w_, o_.keys[k].first, *source_row_);
      if (!v) return std::unexpected(std::move(v.error()));
      made_keys_.push_back(std::move(*v));
    }
    return text_group();
  }

  // Adds a group of the keys in `made_keys_`, its keys and aggregates beside the other groups'.
  std::size_t new_group() {
    for (RuntimeValue& k : made_keys_) keys_.push_back(std::move(k));
    accs_.resize(accs_.size() + shape_.wanted.size());
    if (keeps_best_) best_.resize(accs_.size());
    return groups_++;
  }

  // The group of the keys in `made_keys_`, found by their key text.
  ExecResult<std::size_t> text_group() {
    key_text_.clear();
    for (const RuntimeValue& k : made_keys_) {
      k.append_key(key_text_);
      key_text_.push_back('|');
    }
    auto it = index_.find(key_text_);
    if (it == index_.end()) {
      std::uint64_t bytes = kGroupBytes + key_text_.size() + 64;
      for (const RuntimeValue& k : made_keys_) bytes += approx_bytes(k);
      if (auto m = held_.add(bytes); !m) return std::unexpected(std::move(m.error()));
      it = index_.emplace(key_text_, groups_).first;
      new_group();
    }
    return it->second;
  }

  // Counts `n` steps of work, checking the deadline and the row cap every `kTick`.
  ExecResult<void> progress(std::uint64_t n) {
    work_ += n;
    if (work_ < next_tick_) return {};
    next_tick_ = work_ + kTick;
    return tick();
  }

  ExecResult<void> tick() {
    if (auto d = w_.check_deadline(); !d) return d;
    return check_totals();
  }

  // The expansions' row cap, on the rows each would have made so far.
  ExecResult<void> check_totals() {
    for (std::uint64_t t : totals_) {
      if (auto c = w_.check_row_cap(t); !c) return c;
    }
    return {};
  }

  // Whether the aggregate's value is a failure: a sum or average over a value it cannot add.
  static bool fails(const Acc& acc, const Wanted& want) {
    const bool adds = want.kind == AggregateKind::Sum || want.kind == AggregateKind::Avg;
    return want.property && adds && acc.count != 0 && acc.failed;
  }

  // The value of the aggregate at `at` in `accs_`.
  ExecResult<RuntimeValue> value_of(std::size_t at, const Wanted& want) const {
    const Acc& acc = accs_[at];
    if (!want.property) return RuntimeValue(acc.count);
    if (fails(acc, want)) {
      return std::unexpected(
          ExecError::runtime(fmt::format("sum/avg requires numeric values, got {}", failed_.at(at))));
    }
    switch (want.kind) {
      case AggregateKind::Count: return RuntimeValue(acc.count);
      case AggregateKind::Sum:
      case AggregateKind::Avg: {
        if (acc.count == 0) return RuntimeValue();
        if (want.kind == AggregateKind::Sum) {
          if (acc.is_float) return RuntimeValue(acc.fsum);
          return RuntimeValue(static_cast<std::int64_t>(acc.isum));
        }
        const double n = static_cast<double>(acc.count);
        if (acc.is_float) return RuntimeValue(acc.fsum / n);
        return RuntimeValue(static_cast<double>(static_cast<std::int64_t>(acc.isum)) / n);
      }
      case AggregateKind::Min:
      case AggregateKind::Max: return best_[at] ? *best_[at] : RuntimeValue();
      default: return RuntimeValue();
    }
  }

  ExecResult<RowList> finish() { return window_ ? window_rows() : rows(); }

  // An aggregate without keys makes its one group over no rows too.
  void keyless_group() {
    if (groups_ == 0 && o_.keys.empty()) {
      made_keys_.clear();
      new_group();
      index_.emplace(std::string(), 0);
    }
  }

  // The group's row: its keys, then its aggregates' values.
  ExecResult<Row> row_of(std::size_t g) {
    Row row;
    for (std::size_t k = 0; k < o_.keys.size(); ++k) {
      row.bind(o_.keys[k].second, std::move(keys_[g * o_.keys.size() + k]));
    }
    for (std::size_t a = 0; a < o_.aggregates.size(); ++a) {
      auto v = value_of(g * shape_.wanted.size() + a, shape_.wanted[a]);
      if (!v) return std::unexpected(std::move(v.error()));
      row.bind(o_.aggregates[a].alias, std::move(*v));
    }
    return row;
  }

  // The rows of the window's groups, in its order: `order_window` over `rows()`, made without
  // a row (or a place in the key text order) for the groups it drops.
  ExecResult<RowList> window_rows() {
    keyless_group();
    // A value that fails fails the rows, the first in key text order: those of every group.
    for (std::size_t at = 0; at < accs_.size(); ++at) {
      if (fails(accs_[at], shape_.wanted[at % shape_.wanted.size()])) return rows();
    }
    if (window_->cap == GroupRowCap::Checked) {
      if (auto c = w_.check_row_cap(groups_); !c) return std::unexpected(std::move(c.error()));
    }
    // Every group's key text, which ranks groups whose sort keys tie as `rows()` orders them.
    std::vector<std::string_view> text_of(groups_);
    for (const auto& [text, at] : index_) text_of[at] = text;
    for (const IntegerText& t : integer_text_of_) {
      text_of[t.group] = std::string_view(integer_texts_).substr(t.from, t.length);
    }
    const ops::RowsBefore before = [&](std::size_t a, std::size_t b) { return text_of[a] < text_of[b]; };
    auto kept = ops::ordered_window(
        groups_,
        [&](std::size_t at, std::vector<RuntimeValue>& keys) -> ops::ExecResult<void> {
          for (const SortColumn& c : window_->columns) {
            if (!c.aggregate) {
              keys.push_back(keys_[at * o_.keys.size() + c.index]);
              continue;
            }
            auto v = value_of(at * shape_.wanted.size() + c.index, shape_.wanted[c.index]);
            if (!v) return std::unexpected(std::move(v.error()));
            keys.push_back(std::move(*v));
          }
          return {};
        },
        window_->top->sort_items, window_->skip, window_->limit, &before);
    if (!kept) return std::unexpected(std::move(kept.error()));
    RowList out;
    out.reserve(kept->size());
    for (std::size_t at : *kept) {
      auto row = row_of(at);
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(std::move(*row));
    }
    return out;
  }

  ExecResult<RowList> rows() {
    keyless_group();
    // By key text, the texts seen in place: a sort that followed each entry of the map to its
    // text would miss the cache on every comparison.
    // The integer keys' texts are ordered by their decimals alone, then merged with the others.
    using Entry = std::pair<std::string_view, std::size_t>;
    std::vector<Entry> texts;
    texts.reserve(index_.size());
    for (const auto& [text, at] : index_) texts.emplace_back(text, at);
    std::ranges::sort(texts, {}, &Entry::first);
    for (IntegerText& t : integer_text_of_) t.order = decimal_order(integer_texts_, t.from);
    std::ranges::sort(integer_text_of_, {}, &IntegerText::order);
    std::vector<Entry> integers;
    integers.reserve(integer_text_of_.size());
    for (const IntegerText& t : integer_text_of_) {
      integers.emplace_back(std::string_view(integer_texts_).substr(t.from, t.length), t.group);
    }
    std::vector<Entry> order;
    if (texts.empty()) {
      order = std::move(integers);
    } else {
      order.reserve(texts.size() + integers.size());
      std::ranges::merge(texts, integers, std::back_inserter(order), {}, &Entry::first, &Entry::first);
    }
    RowList out;
    out.reserve(order.size());
    for (const auto& [text, at] : order) {
      auto row = row_of(at);
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(std::move(*row));
    }
    return out;
  }

  static constexpr std::uint64_t kTick = 1 << 14;
  static constexpr std::uint32_t kLabelScanAfter = 1024;
  // The most distinct partners `settle_ahead` holds for one step (16 bytes each).
  static constexpr std::size_t kMostMetAhead = std::size_t{1} << 20;
  // Listed ids are kept as runs where a run holds this many ids on average.
  static constexpr std::size_t kIdsPerRun = 8;

  Walker& w_;
  const op::Aggregate& o_;
  Shape shape_;
  std::optional<GroupWindow> window_;  // the TopN above, where only its window becomes rows
  MemoryCharge held_;  // the groups' keys, as `aggregate` charges them
  std::vector<std::string> vars_;  // the walk's nodes: the source, then each new node
  std::vector<Step> steps_;
  // A count alone is taken over the expansions run one input row at a time (`count_rows`):
  // the row cap then holds for the rows made from each walk, not for all of them.
  const bool streamed_;
  std::vector<std::uint64_t> totals_;  // per step, the rows its expansion would have made
  bool reads_values_ = false;
  std::vector<std::string> read_;  // the properties of the last new node the aggregates read
  std::vector<core::NodeId> nodes_;  // the current walk's nodes, by index in `vars_`
  // The current walk's last new node as its step bound it, where the aggregates read it: its
  // values of `read_`, kept in that step's `values`, which grows only while the step settles
  // partners, never while a walk through the node goes on.
  const RuntimeValue* last_ = nullptr;
  const Row* source_row_ = nullptr;
  const RuntimeValue* source_keys_ = nullptr;  // else the current source's keys, listed with it
  static constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
  // What a group holds beside its key text: its keys' list and where its aggregates begin.
  static constexpr std::uint64_t kGroupBytes =
      sizeof(ops::RowList) + sizeof(std::vector<RuntimeValue>) + sizeof(std::size_t);
  // The current source's group, once made (without keys, the one group).
  std::size_t group_ = kNoGroup;
  std::size_t groups_ = 0;
  std::vector<RuntimeValue> keys_;  // per group, its keys in turn
  std::vector<RuntimeValue> made_keys_;  // the keys of the group being found
  std::vector<Acc> accs_;  // per group, its aggregates in turn
  const bool keeps_best_;  // whether a min or max is wanted
  std::vector<std::optional<RuntimeValue>> best_;  // beside `accs_` where one is: its value so far
  std::unordered_map<std::size_t, std::string> failed_;  // by place in `accs_`: what sum/avg could not add
  std::unordered_map<std::string, std::size_t> index_;  // groups by key text, but those of `by_integer_`
  std::string key_text_;  // the current source's key text, when its group is found by it
  // Groups of a single integer key: by the integer, and their key texts, kept one after another
  // in `integer_texts_`, which order them among the others.
  IntegerIndex by_integer_;
  // An integer's key text is "i:", its decimal, a zero byte, then bytes that only the integer
  // decides: texts of two integers order as their decimals do, a decimal that begins another
  // first. The decimal (at most 20 characters), zero-padded and read as big-endian words, orders
  // the same way.
  using DecimalOrder = std::array<std::uint64_t, 3>;
  static DecimalOrder decimal_order(std::string_view texts, std::size_t from) {
    std::array<unsigned char, 24> digits{};
    for (std::size_t i = 0, at = from + 2; at < texts.size() && texts[at] != '\0' && i < digits.size(); ++i, ++at) {
      digits[i] = static_cast<unsigned char>(texts[at]);
    }
    DecimalOrder out{};
    for (std::size_t i = 0; i < digits.size(); ++i) out[i / 8] = (out[i / 8] << 8) | digits[i];
    return out;
  }
  struct IntegerText {
    std::size_t group = 0, from = 0, length = 0;
    DecimalOrder order{};
  };
  std::vector<IntegerText> integer_text_of_;
  std::string integer_texts_;
  std::uint64_t work_ = 0;
  std::uint64_t next_tick_ = kTick;
};

}  // namespace

std::optional<ExecResult<RowList>> aggregate_walk(Walker& w, const op::Aggregate& o) {
  auto shape = shape_of(w, o);
  if (!shape) return std::nullopt;
  return WalkAggregate(w, o, std::move(*shape)).run();
}

std::optional<ExecResult<RowList>> aggregate_walk_window(Walker& w, const op::TopN& t, std::uint64_t skip,
                                                         std::uint64_t limit, GroupRowCap cap) {
  const auto* o = t.input->get_if<op::Aggregate>();
  if (!o || t.sort_items.empty()) return std::nullopt;
  auto columns = sort_columns(t, *o);
  if (!columns) return std::nullopt;
  // No aggregate `aggregate_type_counts` answers has this shape: those read no expansion, or
  // group by the relationship.
  auto shape = shape_of(w, *o);
  if (!shape) return std::nullopt;
  // As the aggregate's own run begins.
  if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
  GroupWindow window{.top = &t, .columns = std::move(*columns), .skip = skip, .limit = limit, .cap = cap};
  return WalkAggregate(w, *o, std::move(*shape), std::move(window)).run();
}

}  // namespace velkor::query::walker
