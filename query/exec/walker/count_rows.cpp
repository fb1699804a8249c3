// A counting aggregation (`RETURN count(*)` and the like) over a pipeline that it runs one input
// row at a time: the rows are counted as they are made and dropped, so counting five million
// unwound rows holds none of them at once.
#include <algorithm>
#include <cassert>
#include <map>
#include <memory>

#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/label_nodes.h"
#include "query/exec/ops/passing_lists.h"
#include "query/exec/ops/properties_read.h"
#include "query/exec/ops/row_ops.h"
#include "query/exec/walker/walker.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::walker {

namespace {

using Sink = std::function<ExecResult<void>(Row)>;
using Materialise = std::function<ExecResult<RowList>(const LogicalPlan&)>;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Hands every row of `node` to `sink`, building only what the pipeline below needs.
class RowStream {
 public:
  RowStream(Walker& w, const Materialise& materialise) : w_(w), materialise_(materialise) {}

  ExecResult<void> run(const LogicalPlan& node, const Sink& sink) {
    auto each = [&](const RowList& rows, const Sink& out) -> ExecResult<void> {
      for (const Row& r : rows) {
        if (auto s = out(r); !s) return s;
      }
      return {};
    };
    return std::visit(
        Overloaded{
            [&](const op::Unwind& o) -> ExecResult<void> {
              return run(*o.input, [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                return ops::unwind_row(w_, o, row, sink);
              });
            },
            [&](const op::Filter& o) -> ExecResult<void> {
              Sink kept = [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                auto v = ops::eval(w_, o.predicate, row);
                if (!v) return std::unexpected(std::move(v.error()));
                if (!ops::is_true(*v)) return {};
                return sink(std::move(row));
              };
              // The Filter's conditions on the relationship of the expansion below it are
              // tested on each edge before a row is made for it; the rows made are tested on
              // the rest of the predicate.
              if (const auto* e = o.input->get_if<op::Expand>()) {
                if (auto conditions = ops::EdgeConditions::of(w_, *e, o.predicate)) {
                  if (!conditions->rest()) return expand_rows(*e, &*conditions, sink);
                  const Expr& rest = *conditions->rest();
                  return expand_rows(*e, &*conditions, [&](Row row) -> ExecResult<void> {
                    if (auto d = tick(); !d) return d;
                    auto v = ops::eval(w_, rest, row);
                    if (!v) return std::unexpected(std::move(v.error()));
                    if (!ops::is_true(*v)) return {};
                    return sink(std::move(row));
                  });
                }
              }
              return run(*o.input, kept);
            },
            [&](const op::Project& o) -> ExecResult<void> {
              if (o.distinct) return whole(node, sink);
              return run(*o.input, [&](Row row) -> ExecResult<void> {
                if (auto d = tick(); !d) return d;
                RowList one;
                one.push_back(std::move(row));
                auto out = ops::project(std::move(one), o.items, o.replace, w_.params(), w_.context());
                if (!out) return std::unexpected(std::move(out.error()));
                return each(*out, sink);
              });
            },
            [&](const op::Expand& o) -> ExecResult<void> { return expand_rows(o, nullptr, sink); },
            [&](const auto&) -> ExecResult<void> { return whole(node, sink); },
        },
        node.op);
  }

 private:
  // The expansion's rows, one input row at a time, through one hop routine for the operator.
  ExecResult<void> expand_rows(const op::Expand& o, ops::EdgeConditions* conditions, const Sink& sink) {
    ops::HopPartners partners(w_, o, &w_.edge_memo());
    return run(*o.input, [&](Row row) -> ExecResult<void> {
      if (auto d = tick(); !d) return d;
      RowList one;
      one.push_back(std::move(row));
      auto out = expand(w_, o, std::move(one), std::nullopt, &partners, conditions);
      if (!out) return std::unexpected(std::move(out.error()));
      for (Row& r : *out) {
        if (auto s = sink(std::move(r)); !s) return s;
      }
      return {};
    });
  }
  ExecResult<void> whole(const LogicalPlan& node, const Sink& sink) {
    auto rows = materialise_(node);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (Row& r : *rows) {
      if (auto s = sink(std::move(r)); !s) return s;
    }
    return {};
  }
  // The deadline, every 1024 rows.
  ExecResult<void> tick() {
    if ((++ticks_ & 1023) != 0) return {};
    return w_.check_deadline();
  }

  Walker& w_;
  const Materialise& materialise_;
  std::uint64_t ticks_ = 0;
};

// A count of the matches of a chain of one-hop expansions whose last hop closes a cycle (its
// target is bound below it), each hop perhaps under a Filter: the triangle
// `(a)-[r1]->(b)-[r2]->(c), (a)-[r3]->(c)` and its neighbours. The rows of the chain are counted
// without being made: each hop's matches for one input row are found as `expand` finds them,
// through the same hop routine (which edges a node has, whether the Filter's conditions on the
// relationship admit an edge, which partners are live and what a hop binds), and each is bound
// into one row kept per hop and reused, which the Filter tests and the next hop starts from.
//
// Exactly the row path's answer and failures, in its order: per input row a hop first finds
// all its matches (deadline, partner reads, row cap and memory budget as `expand` checks and
// charges them, the charge given back when the hop's matches are handed on), then hands them
// on one by one through its Filter to the next hop; the last hop's matches that pass are counted.
class CycleCount {
 public:
  // None unless every aggregate is count(*) and `o`'s input is such a chain of at least two
  // hops (no variable length, OPTIONAL, shortest walk or path variable) over any other input.
  static std::optional<CycleCount> of(Walker& w, const op::Aggregate& o) {
    if (!counts_only(o)) return std::nullopt;
    for (const AggregateItem& a : o.aggregates) {
      if (a.argument) return std::nullopt;
    }
    std::vector<std::pair<const op::Filter*, const op::Expand*>> chain;  // from the closing hop down
    const LogicalPlan* node = o.input.get();
    while (true) {
      const op::Filter* filter = node->get_if<op::Filter>();
      const op::Expand* e = filter ? filter->input->get_if<op::Expand>() : node->get_if<op::Expand>();
      if (!e) break;
      if (e->var_length || e->optional || e->shortest || e->path_variable) return std::nullopt;
      chain.emplace_back(filter, e);
      node = e->input.get();
    }
    if (chain.size() < 2 || !chain.front().second->to_bound) return std::nullopt;
    std::optional<CycleCount> count(CycleCount(w, o, *node));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) count->levels_.emplace_back(it->first, it->second);
    count->closes_by_partners_ = closes_by_partners(w, count->levels_);
    return count;
  }

  ExecResult<RowList> run(RowStream& stream) {
    for (Level& l : levels_) {
      l.partners = std::make_unique<ops::HopPartners>(w_, *l.expand, &w_.edge_memo());
      if (l.filter) l.conditions = ops::EdgeConditions::of(w_, *l.expand, l.filter->predicate);
    }
    if (closes_by_partners_) {
      passing_held_ = std::make_unique<MemoryCharge>(w_.context());
      for (std::size_t i = 0; i < levels_.size(); ++i) {
        if (auto r = read_passing(i); !r) return std::unexpected(std::move(r.error()));
      }
      for (std::size_t i = 0; i < levels_.size(); ++i) {
        if (auto r = read_label_nodes(i); !r) return std::unexpected(std::move(r.error()));
      }
    }
    const Sink walk = [&](Row row) -> ExecResult<void> {
      if (auto d = tick(); !d) return d;
      return hop(0, row);
    };
    const ops::LabelNodes* scanned = base_nodes();
    auto done = scanned ? scan_rows(*scanned, walk) : stream.run(*base_, walk);
    if (!done) return std::unexpected(std::move(done.error()));
    Row row;
    for (const AggregateItem& a : o_.aggregates) row.bind(a.alias, RuntimeValue(total_));
    RowList out;
    out.push_back(std::move(row));
    return out;
  }

 private:
  struct Match {
    RuntimeValue rel;                   // null where no binding holds the relationship
    std::optional<RuntimeValue> value;  // none for a bound target
  };
  // What the row path's match rows of one input row weigh: the first is a copy of the input row
  // with the hop's bindings added, each later one a copy of the one before. Kept for the last
  // input row's weight and shape, which the rows of one hop share.
  struct Weights {
    std::uint64_t input_bytes = 0;
    std::size_t input_size = 0;
    std::size_t input_capacity = 0;
    std::uint64_t first = 0;
    std::uint64_t rest = 0;
  };
  struct Level {
    Level(const op::Filter* f, const op::Expand* e) : filter(f), expand(e) {}
    const op::Filter* filter;
    const op::Expand* expand;
    std::unique_ptr<ops::HopPartners> partners;  // not movable: the memo it keeps is charged
    std::optional<ops::EdgeConditions> conditions;
    std::vector<Match> matches;  // of the input row at hand
    Row row;                     // the match handed on: the input row with the hop's bindings
    std::optional<Weights> weights;
    const ops::PassingLists* passing = nullptr;  // where its matches come from (`read_passing`)
  };

  CycleCount(Walker& w, const op::Aggregate& o, const LogicalPlan& base) : w_(w), o_(o), base_(&base) {}

  // Binds `m` into `row`, as the row path's match row binds it.
  static void bind(const op::Expand& e, Row& row, const Match& m) {
    if (e.rel_variable) row.bind(*e.rel_variable, m.rel);
    if (m.value) row.bind(e.to, *m.value);
  }
  // The same, moving the match's values into the row: for a match handed on once.
  static void bind(const op::Expand& e, Row& row, Match&& m) {
    if (e.rel_variable) row.bind(*e.rel_variable, std::move(m.rel));
    if (m.value) row.bind(e.to, std::move(*m.value));
  }

  // Whether the weights kept for hop `l` are those of `input`'s matches.
  static bool weighs(const Level& l, const Row& input) {
    return l.weights && l.weights->input_size == input.size() && l.weights->input_capacity == input.capacity() &&
           l.weights->input_bytes == approx_bytes(input);
  }

  std::uint64_t match_bytes(Level& l, const Row& input, const Match& m, bool first) {
    const std::uint64_t input_bytes = approx_bytes(input);
    if (!l.weights || l.weights->input_bytes != input_bytes || l.weights->input_size != input.size() ||
        l.weights->input_capacity != input.capacity()) {
      Row one = input;
      bind(*l.expand, one, m);
      Row two = one;
      l.weights = Weights{.input_bytes = input_bytes,
                          .input_size = input.size(),
                          .input_capacity = input.capacity(),
                          .first = approx_bytes(one),
                          .rest = approx_bytes(two)};
    }
    return first ? l.weights->first : l.weights->rest;
  }

  // Whether the last two hops may be taken by `closing`: the one before the closing hop reaches
  // a new node from one bound below it, one step, and tests nothing on its rows but its
  // relationship's own conditions; the closing hop joins that new node and another node bound
  // below it.
  static bool closes_by_partners(Walker& w, const std::vector<Level>& levels) {
    const Level& open = levels[levels.size() - 2];
    const op::Expand& e = *open.expand;
    const op::Expand& last = *levels.back().expand;
    if (e.to_bound) return false;
    if (open.filter) {
      auto conditions = ops::EdgeConditions::of(w, e, open.filter->predicate);
      if (!conditions || conditions->rest()) return false;
    }
    return (last.from == e.to) != (last.to == e.to);
  }

  // Whether hop i's matches may come from its type's passing edges read by columns
  // (`ops::PassingLists`): no node has more edges than the row cap, and the hop's relationship
  // is read by nothing but its own conditions (the rows bind it with its ends alone), those by its
  // properties; one type, walked one way to a node not bound before (but by the closing hop).
  // Reads the lists, or leaves the hop as it is.
  ExecResult<void> read_passing(std::size_t i) {
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    if (!l.conditions || (o.to_bound && i + 1 < levels_.size()) || !o.rel_types || o.rel_types->size() != 1 ||
        o.direction == Direction::Undirected) {
      return {};
    }
    const std::string& rel = *o.rel_variable;
    if (l.conditions->rest() && free_variables(*l.conditions->rest()).contains(rel)) return {};
    for (const Level& other : levels_) {
      if (&other != &l && other.filter && free_variables(other.filter->predicate).contains(rel)) return {};
    }
    auto properties = ops::PassingLists::properties(*l.conditions);
    if (!properties) return {};
    const bool outgoing = o.direction == Direction::Right;
    std::string key(1, outgoing ? '>' : '<');
    key += o.rel_types->front();
    for (const std::string& p : *properties) (key += '\0') += p;
    for (const Expr& c : l.conditions->conditions()) (key += '\n') += ops::without_name(c, rel).fmt();
    auto it = passing_.find(key);
    if (it == passing_.end()) {
      auto lists = ops::PassingLists::read(w_, o.rel_types->front(), *properties, *l.conditions, outgoing);
      if (!lists) return std::unexpected(std::move(lists.error()));
      if (!*lists) return {};
      // Held only while the budget takes them: the hop reads node by node otherwise.
      if (!passing_held_->add((*lists)->bytes())) return {};
      it = passing_.emplace(std::move(key), std::move(**lists)).first;
    }
    // A node's matches and refused edges are at most its edges: under the row cap, the hop
    // cannot pass it.
    if (w_.context().row_cap_exceeded(it->second.most_edges())) return {};
    l.partners->use_passing(&it->second);
    l.passing = &it->second;
    return {};
  }

  // Whether hop i's partners may come from one scan of its target's label (`ops::LabelNodes`),
  // shared by the hops whose targets have that label and read the same properties of it: the hop
  // takes its matches from passing lists, which read its whole type, and the walks start from
  // every node of a label, so the hops meet most of the label's nodes anyway. The table is held
  // only while the budget takes it: the hop looks its partners up one by one otherwise.
  ExecResult<void> read_label_nodes(std::size_t i) {
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    const auto* scan = base_->get_if<op::NodeScan>();
    if (!l.passing || o.to_bound || o.to_labels.size() != 1 || !scan || !scan->label || !scan->predicates.empty()) {
      return {};
    }
    const std::optional<std::vector<std::string>> projected = ops::target_projection(w_, o);
    if (!projected) return {};
    std::string key = label_nodes_key(o.to_labels.front(), *projected);
    auto it = label_nodes_.find(key);
    if (it == label_nodes_.end()) {
      auto nodes = ops::LabelNodes::scan(w_.graph(), o.to_labels.front(), *projected);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      if (!passing_held_->add(nodes->bytes())) return {};
      it = label_nodes_.emplace(std::move(key), std::move(*nodes)).first;
    }
    l.partners->use_label_nodes(&it->second);
    return {};
  }

  // The label table that holds what the base scan reads (`read_label_nodes` scans a label as
  // the scan does, with no predicate, and one of its hops may have read it by the same
  // properties); null where none does.
  const ops::LabelNodes* base_nodes() const {
    const auto* scan = base_->get_if<op::NodeScan>();
    if (!scan || !scan->label || !scan->predicates.empty() || !scan->projected_properties) return nullptr;
    auto it = label_nodes_.find(label_nodes_key(*scan->label, *scan->projected_properties));
    return it == label_nodes_.end() ? nullptr : &it->second;
  }
  static std::string label_nodes_key(const std::string& label, const std::vector<std::string>& properties) {
    std::string key = label;
    for (const std::string& p : properties) (key += '\0') += p;
    return key;
  }

  // The base scan's rows, made from the label table that holds its nodes (`base_nodes`) and
  // handed on as the row path's scan makes and checks them (`Walker::execute` of the scan).
  ExecResult<void> scan_rows(const ops::LabelNodes& nodes, const Sink& sink) {
    if (auto d = w_.check_deadline(); !d) return d;
    if (auto c = w_.check_row_cap(nodes.values.size()); !c) return c;
    const std::string& alias = base_->get_if<op::NodeScan>()->alias;
    for (const RuntimeValue& node : nodes.values) {
      Row row;
      row.bind(alias, node);
      if (auto s = sink(std::move(row)); !s) return s;
    }
    return {};
  }

  // The nodes that have an edge of the closing hop with `x`, ascending: `x`'s partners where the
  // hop walks from `x`, the nodes walking to `x` where it walks towards it. Kept for the last `x`.
  ExecResult<std::span<const core::NodeId>> closing_partners(const core::NodeId& x) {
    if (closing_node_ == x) return std::span<const core::NodeId>(closing_partners_);
    Level& l = levels_.back();
    ops::HopPartners& partners = *l.partners;
    const bool from_x = l.expand->to == levels_[levels_.size() - 2].expand->to;
    closing_node_.reset();
    closing_partners_.clear();
    if (from_x && l.passing) {
      // Under its passing lists the closing hop finds matches only over a passing edge: the others
      // are refused, which the row cap cannot count past (`read_passing`).
      const std::span<const core::NodeId> passing = l.passing->of(x);
      closing_partners_.assign(passing.begin(), passing.end());
    } else {
      auto edges = partners.edges_unread(x, !from_x);
      if (!edges) return std::unexpected(std::move(edges.error()));
      for (const RelValue& e : *edges) closing_partners_.push_back(partners.partner(e, x, !from_x));
    }
    std::sort(closing_partners_.begin(), closing_partners_.end());
    closing_partners_.erase(std::unique(closing_partners_.begin(), closing_partners_.end()), closing_partners_.end());
    closing_node_ = x;
    return std::span<const core::NodeId>(closing_partners_);
  }

  // The hop before the closing one, from one input row, as `hop` takes it but without walking
  // each match: its matches are found once per node, sorted by partner (`HopPartners::matches`,
  // or under passing lists the node's passing partners and how many it ends at,
  // `HopPartners::passing_reach`), and only those whose partner the closing hop can reach are
  // made and handed on, in the order `hop` hands them on. The rest would reach the closing hop to
  // find no edge there: nothing counted, charged or capped. The row cap and memory budget are
  // checked on this hop's matches as `hop` checks them; where either could fail, or the node's
  // matches are not kept, `hop` takes the row, so the failure is the row path's own.
  ExecResult<void> closing(std::size_t i, const Row& input) {
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    ops::HopPartners& partners = *l.partners;
    if (auto d = w_.check_deadline(); !d) return d;
    auto start = ops::walk_start(o, input.get(o.from), nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return {};
    const core::NodeId node = (*start)->source->id;
    const ops::HopPartners::Matches* matches = nullptr;
    ops::HopPartners::PassingReach reach;
    std::uint64_t n = 0;
    std::uint64_t refused = 0;
    if (l.passing) {
      auto found = partners.passing_reach(node);
      if (!found) return std::unexpected(std::move(found.error()));
      reach = *found;
      n = reach.matches;
    } else {
      auto found = partners.matches(node, l.conditions ? &*l.conditions : nullptr);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return hop(i, input, false);
      matches = *found;
      n = matches->by_partner.size();
      refused = matches->refused;
    }
    if (n == 0) return {};
    if (w_.context().row_cap_exceeded(n + refused)) return hop(i, input, false);
    const bool shared_edges = partners.relationship_read() && o.rel_variable && l.passing == nullptr;
    std::span<const RuntimeValue> shared;
    // The match at `m`: of `matches->by_partner`, or under passing lists of `reach.partners`.
    auto match_at = [&](std::size_t m) -> ExecResult<Match> {
      if (l.passing) {
        auto made = partners.passing_match(node, reach.partners[m], static_cast<std::uint32_t>(m));
        if (!made) return std::unexpected(std::move(made.error()));
        return Match{.rel = !o.rel_variable ? RuntimeValue() : std::move(*made->rel), .value = std::move(made->value)};
      }
      const auto& found = matches->by_partner[m];
      return Match{.rel = !o.rel_variable ? RuntimeValue() : found.rel ? *found.rel : shared[found.edge],
                   .value = found.value};
    };
    // The match of the lowest position: under passing lists, the first partner the hop ends at.
    auto first_at = [&]() -> ExecResult<std::size_t> {
      if (!l.passing) return matches->first;
      for (std::size_t m = 0; m < reach.partners.size(); ++m) {
        auto ends = partners.ends_at(reach.partners[m]);
        if (!ends) return std::unexpected(std::move(ends.error()));
        if (*ends) return m;
      }
      assert(false && "the node's counted matches stand among its passing partners");
      return std::size_t{0};
    };
    if (shared_edges) {
      auto fetched = partners.edge_values(node);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      shared = *fetched;
    }
    {
      // What the row path's matches of this row weigh while held: the first, then the rest.
      std::uint64_t first = 0;
      if (weighs(l, input)) {
        first = l.weights->first;
      } else {
        auto at = first_at();
        if (!at) return std::unexpected(std::move(at.error()));
        auto m = match_at(*at);
        if (!m) return std::unexpected(std::move(m.error()));
        first = match_bytes(l, input, *m, true);
      }
      MemoryCharge held(w_.context());
      if (!held.add(first + (n - 1) * l.weights->rest)) return hop(i, input, false);
    }

    // The matches whose partner the closing hop reaches from (or towards) the other node it joins.
    const op::Expand& last = *levels_.back().expand;
    const std::string& other = last.to == o.to ? last.from : last.to;
    const RuntimeValue* x = input.get(other);
    const NodeValue* xn = x ? x->as_node() : nullptr;
    if (!xn) return hop(i, input, false);  // the closing hop reports what it is bound to
    auto reached = closing_partners(xn->id);
    if (!reached) return std::unexpected(std::move(reached.error()));
    picked_.clear();
    const std::size_t listed = l.passing ? reach.partners.size() : matches->by_partner.size();
    auto p = reached->begin();
    for (std::size_t m = 0; m < listed && p != reached->end(); ++m) {
      const core::NodeId& partner = l.passing ? reach.partners[m] : matches->by_partner[m].partner;
      const auto key = partner.halves();
      while (p != reached->end() && p->halves() < key) ++p;
      if (p == reached->end() || p->halves() != key) continue;
      if (l.passing) {
        // A passing partner the hop does not end at is no match.
        auto ends = partners.ends_at(partner);
        if (!ends) return std::unexpected(std::move(ends.error()));
        if (!*ends) continue;
      }
      picked_.push_back(m);
    }
    if (picked_.empty()) return {};
    // Passing partners stand in their edges' order already.
    if (!l.passing) std::ranges::sort(picked_, {}, [&](std::size_t m) { return matches->by_partner[m].edge; });
    if (shared_edges) {
      // The closing hop's read may have moved the memo on: the node's list is asked for again.
      auto fetched = partners.edge_values(node);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      shared = *fetched;
    }
    l.matches.clear();
    for (std::size_t m : picked_) {
      auto made = match_at(m);
      if (!made) return std::unexpected(std::move(made.error()));
      l.matches.push_back(std::move(*made));
    }
    for (std::size_t k = 0; k < l.matches.size(); ++k) {
      if (k == 0) l.row = input;
      bind(o, l.row, std::move(l.matches[k]));
      if (auto d = tick(); !d) return d;
      if (auto r = hop(i + 1, l.row); !r) return r;
    }
    return {};
  }

  // The closing hop from one input row by its passing lists (`read_passing`): its matches are the
  // passing edges to the bound target, charged as `hop` charges them and counted where the
  // Filter's other conjuncts hold.
  ExecResult<void> passing_close(std::size_t i, const Row& input) {
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    if (auto d = w_.check_deadline(); !d) return d;
    auto start = ops::walk_start(o, input.get(o.from), input.get(o.to));
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return {};
    const core::NodeId node = (*start)->source->id;
    const core::NodeId pinned = *(*start)->pinned;
    const std::span<const core::NodeId> partners = l.passing->of(node);
    const auto [lo, hi] = std::equal_range(partners.begin(), partners.end(), pinned);
    const auto n = static_cast<std::uint64_t>(hi - lo);
    if (n == 0) return {};
    auto reached = l.partners->read(pinned, true);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (!*reached || !(*reached)->matches) return {};
    RelValue e;
    e.edge_type = o.rel_types->front();
    e.src = o.direction == Direction::Right ? node : pinned;
    e.dst = o.direction == Direction::Right ? pinned : node;
    const Match m{.rel = RuntimeValue(std::move(e)), .value = std::move((*reached)->value)};
    {
      MemoryCharge held(w_.context());
      const std::uint64_t first = match_bytes(l, input, m, true);
      if (auto c = held.add(first + (n - 1) * l.weights->rest); !c) return c;
    }
    if (!l.conditions->rest()) {
      total_ += static_cast<std::int64_t>(n);
      return {};
    }
    l.row = input;
    bind(o, l.row, m);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (auto d = tick(); !d) return d;
      auto v = ops::eval(w_, *l.conditions->rest(), l.row);
      if (!v) return std::unexpected(std::move(v.error()));
      if (ops::is_true(*v)) ++total_;
    }
    return {};
  }

  // Hop `i` from one input row by its passing lists (`read_passing`): its matches, charged as
  // `hop` charges them, then each handed on through its Filter's other conjuncts.
  ExecResult<void> passing_hop(std::size_t i, const Row& input) {
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    if (auto d = w_.check_deadline(); !d) return d;
    auto start = ops::walk_start(o, input.get(o.from), nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return {};
    if (auto r = l.partners->passing_matches((*start)->source->id, found_); !r) return r;
    const std::size_t n = found_.size();
    if (n == 0) return {};
    auto match_at = [&](std::size_t m) { return Match{.rel = std::move(*found_[m].rel), .value = std::move(found_[m].value)}; };
    // Moved out: the next hop finds its own matches in `found_`.
    l.matches.clear();
    for (std::size_t m = 0; m < n; ++m) l.matches.push_back(match_at(m));
    {
      MemoryCharge held(w_.context());
      const std::uint64_t first = match_bytes(l, input, l.matches.front(), true);
      if (auto c = held.add(first + (n - 1) * l.weights->rest); !c) return c;
    }
    const Expr* test = l.conditions->rest() ? &*l.conditions->rest() : nullptr;
    for (std::size_t k = 0; k < l.matches.size(); ++k) {
      if (k == 0) l.row = input;
      bind(o, l.row, std::move(l.matches[k]));
      if (test) {
        if (auto d = tick(); !d) return d;
        auto v = ops::eval(w_, *test, l.row);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!ops::is_true(*v)) continue;
      }
      if (auto d = tick(); !d) return d;
      if (auto r = hop(i + 1, l.row); !r) return r;
    }
    return {};
  }

  // Hop `i` from one input row: its matches found, then each handed on.
  ExecResult<void> hop(std::size_t i, const Row& input, bool shortcut = true) {
    if (shortcut && closes_by_partners_ && i + 2 == levels_.size()) return closing(i, input);
    if (levels_[i].passing) return levels_[i].expand->to_bound ? passing_close(i, input) : passing_hop(i, input);
    Level& l = levels_[i];
    const op::Expand& o = *l.expand;
    ops::HopPartners& partners = *l.partners;
    if (auto d = w_.check_deadline(); !d) return d;
    auto start = ops::walk_start(o, input.get(o.from), o.to_bound ? input.get(o.to) : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return {};
    const core::NodeId node = (*start)->source->id;
    const std::optional<core::NodeId> pinned = (*start)->pinned;
    ops::EdgeConditions* conditions = l.conditions ? &*l.conditions : nullptr;
    const bool shared_edges = partners.relationship_read() && o.rel_variable;

    l.matches.clear();
    {
      MemoryCharge held(w_.context());  // the match rows the row path would hold
      std::uint64_t unmade = 0;
      std::vector<RelValue> plain;
      std::span<const RuntimeValue> shared;
      if (shared_edges) {
        auto fetched = partners.edge_values(node, pinned);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        shared = *fetched;
      } else {
        auto fetched = partners.edges(node, pinned);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        plain = std::move(*fetched);
      }
      const std::size_t count = shared_edges ? shared.size() : plain.size();
      std::span<const std::uint8_t> admitted;
      if (conditions && shared_edges && !pinned) admitted = partners.admitted(node, shared, *conditions);
      for (std::size_t k = 0; k < count; ++k) {
        if (conditions && shared_edges &&
            !(admitted.empty() ? conditions->admits(shared[k]) : admitted[k] != 0)) {
          if (auto c = w_.check_row_cap(l.matches.size() + ++unmade); !c) return c;
          continue;
        }
        const RelValue& e = shared_edges ? *shared[k].as_rel() : plain[k];
        auto step = partners.step(e, node, 1, pinned);
        if (!step) return std::unexpected(std::move(step.error()));
        if (!*step || !(*step)->is_match) continue;
        Match m{.rel = !o.rel_variable ? RuntimeValue() : shared_edges ? shared[k] : RuntimeValue(std::move(plain[k])),
                .value = std::move((*step)->value)};
        if (auto c = held.add(match_bytes(l, input, m, l.matches.empty())); !c) return c;
        l.matches.push_back(std::move(m));
        if (auto c = w_.check_row_cap(l.matches.size() + unmade); !c) return c;
      }
    }

    const bool last = i + 1 == levels_.size();
    for (std::size_t k = 0; k < l.matches.size(); ++k) {
      // Every match of the input row binds the same names: the input row is copied once.
      if (k == 0) l.row = input;
      bind(o, l.row, l.matches[k]);
      if (l.filter) {
        // The Filter's conditions on the relationship held where the match was found.
        const Expr* test = !conditions ? &l.filter->predicate : conditions->rest() ? &*conditions->rest() : nullptr;
        if (test) {
          if (auto d = tick(); !d) return d;
          auto v = ops::eval(w_, *test, l.row);
          if (!v) return std::unexpected(std::move(v.error()));
          if (!ops::is_true(*v)) continue;
        }
      }
      if (last) {
        ++total_;
        continue;
      }
      if (auto d = tick(); !d) return d;
      if (auto r = hop(i + 1, l.row); !r) return r;
    }
    return {};
  }

  // The deadline, every 1024 rows, as the row path checks it.
  ExecResult<void> tick() {
    if ((++ticks_ & 1023) != 0) return {};
    return w_.check_deadline();
  }

  Walker& w_;
  const op::Aggregate& o_;
  std::vector<Level> levels_;  // from the hop over the base up to the closing one
  const LogicalPlan* base_;  // the input of the lowest hop, streamed as the row path streams it
  std::int64_t total_ = 0;
  std::uint64_t ticks_ = 0;
  bool closes_by_partners_ = false;  // whether `closing` takes the hop before the closing one
  std::optional<core::NodeId> closing_node_;   // the node `closing_partners_` are of
  std::vector<core::NodeId> closing_partners_;
  std::vector<std::size_t> picked_;  // `closing`'s matches handed on, reused
  std::vector<ops::HopPartners::Matches::Match> found_;  // `passing_hop`'s, reused
  // The passing lists the hops read, by type, side, properties and conditions (hops whose
  // conditions read alike share one), and their charge.
  std::map<std::string, ops::PassingLists> passing_;
  // The label scans the hops read their partners from, by label and properties, charged with
  // the passing lists.
  std::map<std::string, ops::LabelNodes> label_nodes_;
  std::unique_ptr<MemoryCharge> passing_held_;  // made by `run`
};

}  // namespace

bool counts_only(const op::Aggregate& o) {
  if (!o.keys.empty() || o.aggregates.empty()) return false;
  return std::ranges::all_of(o.aggregates, [](const AggregateItem& a) {
    return a.kind == AggregateKind::Count && !a.distinct;
  });
}

ExecResult<RowList> count_rows(Walker& w, const op::Aggregate& o, const Materialise& materialise) {
  RowStream stream(w, materialise);
  if (auto cycle = CycleCount::of(w, o)) return cycle->run(stream);
  std::vector<std::int64_t> counts(o.aggregates.size(), 0);
  auto done = stream.run(*o.input, [&](Row row) -> ExecResult<void> {
    for (std::size_t i = 0; i < o.aggregates.size(); ++i) {
      const AggregateItem& a = o.aggregates[i];
      if (!a.argument) {
        ++counts[i];
        continue;
      }
      // A variable bound in the row is tested where it is bound.
      const auto* var = a.argument->get_if<VariableExpr>();
      if (const RuntimeValue* bound = var ? row.get(var->name.name) : nullptr) {
        counts[i] += bound->is_null() ? 0 : 1;
        continue;
      }
      auto v = eval(w, *a.argument, row);
      if (!v) return std::unexpected(std::move(v.error()));
      counts[i] += v->is_null() ? 0 : 1;
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  Row row;
  for (std::size_t i = 0; i < o.aggregates.size(); ++i) row.bind(o.aggregates[i].alias, RuntimeValue(counts[i]));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace velkor::query::walker
