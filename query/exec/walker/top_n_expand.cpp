// ORDER BY ... LIMIT right over a one-hop expansion (see walker.h): the window chosen from each
// match's sort keys, rows made only for the matches kept.
//
// The matches are those `expand` gives, in its order: input rows in order, then edges in the
// order the hop routine gives them. A match is held as its input row's position, the partner
// and the relationship (shared values), not as a row. The expansion runs whole before any key is
// read, so its failures, the row cap and the deadline come as they would through `expand`; the
// keys then go to `ordered_window`, as `order_window` hands a row list's.
//
// Two ways to read the keys:
//   - by value: each partner decided and bound by `HopPartners::step`, the keys read over one
//     scratch row rebound in place;
//   - by column, where every key is a property of the target or reads nothing of it: a node
//     value per partner is what the ranking would cost most, so the partners are settled in
//     batches, ascending, by the lookup the hop makes (`visit_targets`), which hands over only
//     their key properties; the hop routine binds the partner (`HopPartners::read`) of the
//     matches kept alone.
#include <algorithm>
#include <cassert>
#include <deque>

#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/top_n.h"
#include "query/exec/walker/walker.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::walker {

namespace {

// The expansions whose every match is one hop from its input row's source: no zero-hop match,
// no walk going on, no shortest-walk search, no path, and every input row gives only its
// matches (no OPTIONAL row).
const op::Expand* one_hop(const op::TopN& o) {
  if (o.sort_items.empty()) return nullptr;
  const auto* e = o.input->get_if<op::Expand>();
  if (!e || e->optional || e->var_length || e->shortest || e->path_variable) return nullptr;
  return e;
}

// The edges a walk from `source` follows, in the hop routine's order, each handed to
// `each(edge, rel)` with the relationship as the row binds it (NULL where no binding holds it).
template <class Each>
ExecResult<void> for_each_edge(ops::HopPartners& partners, const op::Expand& e, const core::NodeId& source,
                               const std::optional<core::NodeId>& pinned, Each&& each) {
  if (partners.relationship_read() && e.rel_variable) {
    auto fetched = partners.edge_values(source, pinned);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    for (const RuntimeValue& rel : *fetched) {
      if (auto r = each(*rel.as_rel(), rel); !r) return r;
    }
    return {};
  }
  auto fetched = partners.edges(source, pinned);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  for (RelValue& edge : *fetched) {
    RuntimeValue rel = e.rel_variable ? RuntimeValue(edge) : RuntimeValue();
    if (auto r = each(edge, std::move(rel)); !r) return r;
  }
  return {};
}

// How the sort keys read the target when they are read by column: the target properties read of
// each partner, and per sort item the position of the one it is among them (none: the item reads
// nothing of the target).
struct KeyColumns {
  std::vector<std::string> properties;
  std::vector<std::optional<std::size_t>> of_item;
};

// None where some key reads the target otherwise than as one of its stored properties (`_id` is
// not one), or the hop does not read its partners: a bound target, one of several labels (the
// reader checks one), or a partner the schema settles unread.
std::optional<KeyColumns> key_columns(const ops::OpContext& c, const op::TopN& o, const op::Expand& e) {
  if (e.to_bound || e.to_labels.size() > 1 || ops::can_skip_target_fetch(c, e)) return std::nullopt;
  KeyColumns k;
  for (const SortItem& s : o.sort_items) {
    const auto* p = s.expr.get_if<PropertyExpr>();
    const auto* base = p ? p->access->base.get_if<VariableExpr>() : nullptr;
    if (base && base->name.name == e.to) {
      const std::string& name = p->access->key.name;
      if (name == "_id") return std::nullopt;
      // A property the expansion does not read is NULL on every partner: left to the value path.
      if (e.to_projected_properties && !std::ranges::binary_search(*e.to_projected_properties, name)) {
        return std::nullopt;
      }
      auto at = std::ranges::find(k.properties, name);
      if (at == k.properties.end()) at = k.properties.insert(at, name);
      k.of_item.push_back(static_cast<std::size_t>(at - k.properties.begin()));
      continue;
    }
    if (free_variables(s.expr).contains(e.to)) return std::nullopt;
    k.of_item.push_back(std::nullopt);
  }
  return k;
}

// The input row of match after match, to read keys over: copied only when the input changes
// (matches come grouped by input row), the match's bindings then rebound in place.
class ScratchRow {
 public:
  explicit ScratchRow(const RowList& rows) : rows_(rows) {}
  Row& of_input(std::size_t input) {
    if (input_ != input) {
      row_ = rows_[input];
      input_ = input;
    }
    return row_;
  }

 private:
  const RowList& rows_;
  Row row_;
  std::optional<std::size_t> input_;
};

// The rows of the matches at `kept`, in that order: each input row with the bindings
// `bind(row, j)` gives it for match j.
template <class Matches, class Bind>
ExecResult<RowList> kept_rows(const RowList& rows, const Matches& matches, const std::vector<std::size_t>& kept,
                              Bind&& bind) {
  RowList out;
  out.reserve(kept.size());
  for (std::size_t j : kept) {
    Row row = rows[matches[j].input];
    if (auto b = bind(row, j); !b) return std::unexpected(std::move(b.error()));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> ranked_by_value(Walker& w, const op::TopN& o, const op::Expand& e, const RowList& rows,
                                    MemoryCharge& held, std::uint64_t skip, std::uint64_t limit) {
  struct Match {
    std::size_t input = 0;  // position of the input row
    RuntimeValue partner;   // NULL where the target is bound before (never read on the way)
    RuntimeValue rel;       // NULL where no binding holds the relationship
    bool binds_partner = false;
  };
  ops::HopPartners partners(w, e, &w.edge_memo());
  std::deque<Match> matches;  // no large block moved as it grows
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    const Row& input = rows[i];
    auto start = ops::walk_start(e, input.get(e.from), e.to_bound ? input.get(e.to) : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) continue;
    const core::NodeId source = (*start)->source->id;
    const std::optional<core::NodeId>& pinned = (*start)->pinned;
    auto walked = for_each_edge(partners, e, source, pinned, [&](const RelValue& edge, RuntimeValue rel) -> ExecResult<void> {
      auto step = partners.step(edge, source, 1, pinned);
      if (!step) return std::unexpected(std::move(step.error()));
      if (!*step || !(*step)->is_match) return {};
      Match m{.input = i, .rel = std::move(rel), .binds_partner = (*step)->value.has_value()};
      if (m.binds_partner) m.partner = std::move(*(*step)->value);
      if (auto c = held.add(sizeof(Match) + approx_bytes(m.partner) + approx_bytes(m.rel)); !c) {
        return std::unexpected(std::move(c.error()));
      }
      matches.push_back(std::move(m));
      return w.check_row_cap(matches.size());
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }

  // The row match `m` gives, as `expand` makes it.
  auto bind = [&](Row& row, const Match& m) -> ExecResult<void> {
    if (e.rel_variable) row.bind(*e.rel_variable, m.rel);
    if (m.binds_partner) row.bind(e.to, m.partner);
    return {};
  };
  ScratchRow scratch(rows);
  auto kept = ops::ordered_window(
      matches.size(),
      [&](std::size_t j, std::vector<RuntimeValue>& keys) -> ExecResult<void> {
        Row& row = scratch.of_input(matches[j].input);
        (void)bind(row, matches[j]);
        for (const SortItem& s : o.sort_items) {
          auto v = ops::eval(w, s.expr, row);
          if (!v) return std::unexpected(std::move(v.error()));
          keys.push_back(std::move(*v));
        }
        return {};
      },
      o.sort_items, skip, limit);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return kept_rows(rows, matches, *kept, [&](Row& row, std::size_t j) { return bind(row, matches[j]); });
}

ExecResult<RowList> ranked_by_column(Walker& w, const op::TopN& o, const op::Expand& e, const RowList& rows,
                                     MemoryCharge& held, const KeyColumns& columns, std::uint64_t skip,
                                     std::uint64_t limit) {
  // An edge walked, its partner settled or not yet; its relationship, where a binding holds it,
  // at the same position of the list beside.
  struct Match {
    std::size_t input = 0;  // position of the input row
    core::NodeId partner;
    const RuntimeValue* keys = nullptr;  // the partner's key values, once settled
  };
  // Edges walked are settled a batch at a time: enough partners that a batch read searches each
  // table forward rather than anew, few enough that the walk holds little beyond its matches.
  // A partner met in several batches is read in each.
  constexpr std::size_t kBatch = 65536;
  const std::size_t width = columns.properties.size();
  const bool binds_rel = e.rel_variable.has_value();
  ops::HopPartners partners(w, e, &w.edge_memo());
  partners.read_ahead_projected(false);  // `settle` reads the partners a batch at a time
  // The key values of each batch's partners, `width` a partner; a batch's list never grows
  // once settled, so the matches point into it.
  std::vector<std::vector<RuntimeValue>> values;
  std::vector<Match> matches, pending;
  std::vector<RuntimeValue> match_rels, pending_rels;
  // Pending positions by partner, each with its partner's id as the two halves that order it.
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t>> order;
  std::vector<std::uint32_t> id_of;      // per pending position, its partner's place in `ids`
  std::vector<core::NodeId> ids;         // the batch's partners, ascending, each once
  std::vector<std::int64_t> found_at;    // per partner, where its values start; -1: no match
  // The matches as the window reads them, each with its keys beside it so that the window reads
  // nothing else. Where every key is a value read of the partner, each batch's by partner, as its
  // values lie, so that reading the keys walks the values in turn rather than at random, ties put
  // back in the matches' own order; otherwise in that order, in which the keys are evaluated and
  // the first failure met.
  const bool by_partner = std::ranges::all_of(columns.of_item, [](const auto& c) { return c.has_value(); });
  struct Ranked {
    std::size_t match = 0;
    const RuntimeValue* keys = nullptr;
  };
  std::vector<Ranked> ranked;
  std::vector<std::int64_t> match_of;  // per pending position, its match; -1: none

  // Reads the pending edges' partners in one batch, by the lookup the hop makes, then takes the
  // edges in turn: each whose partner the hop ends at is a match, counted against the row cap
  // as `expand` counts its rows. Should the batch fail, its partners are read one by one as the
  // hop reads them, so that the first failure, of a read or of the row cap, is the one a walk in
  // order meets.
  auto settle = [&]() -> ExecResult<void> {
    if (pending.empty()) return {};
    order.clear();
    for (std::size_t q = 0; q < pending.size(); ++q) {
      order.push_back({pending[q].partner.halves(), static_cast<std::uint32_t>(q)});
    }
    std::ranges::sort(order);
    ids.clear();
    id_of.resize(pending.size());
    for (const auto& [key, q] : order) {
      if (ids.empty() || ids.back() != pending[q].partner) ids.push_back(pending[q].partner);
      id_of[q] = static_cast<std::uint32_t>(ids.size() - 1);
    }
    found_at.assign(ids.size(), -1);
    std::vector<RuntimeValue>& batch_values = values.emplace_back();
    batch_values.reserve(ids.size() * width);
    std::uint64_t bytes = 0;
    auto batch = ops::visit_targets(w.graph(), e, ids, columns.properties,
                                    [&](std::size_t k, std::span<RuntimeValue> v) {
                                      found_at[k] = static_cast<std::int64_t>(batch_values.size());
                                      for (RuntimeValue& x : v) {
                                        bytes += approx_bytes(x);
                                        batch_values.push_back(std::move(x));
                                      }
                                    });
    if (!batch) {
      // Read one by one instead, each partner once, as `HopPartners::step` reads it.
      batch_values.clear();
      bytes = 0;
      found_at.assign(ids.size(), -2);
      std::size_t counted = matches.size();
      for (std::size_t q = 0; q < pending.size(); ++q) {
        std::int64_t& at = found_at[id_of[q]];
        if (at == -2) {
          auto p = partners.read(pending[q].partner, true);
          if (!p) return std::unexpected(std::move(p.error()));
          at = -1;
          if (*p && (*p)->matches) {
            at = static_cast<std::int64_t>(batch_values.size());
            const NodeValue& n = *(*p)->value->as_node();
            for (const std::string& name : columns.properties) {
              auto it = n.properties.find(name);
              batch_values.push_back(it == n.properties.end() ? RuntimeValue() : it->second);
              bytes += approx_bytes(batch_values.back());
            }
          }
        }
        if (at >= 0) {
          if (auto c = w.check_row_cap(++counted); !c) return c;
        }
      }
    }
    if (auto c = held.add(bytes); !c) return c;
    match_of.assign(pending.size(), -1);
    for (std::size_t q = 0; q < pending.size(); ++q) {
      const std::int64_t at = found_at[id_of[q]];
      if (at < 0) {
        held.drop(sizeof(Match) + sizeof(Ranked) + (binds_rel ? approx_bytes(pending_rels[q]) : 0));
        continue;
      }
      match_of[q] = static_cast<std::int64_t>(matches.size());
      Match& m = matches.emplace_back(pending[q]);
      m.keys = batch_values.data() + at;
      if (!by_partner) ranked.push_back(Ranked{matches.size() - 1, m.keys});
      if (binds_rel) match_rels.push_back(std::move(pending_rels[q]));
      if (auto c = w.check_row_cap(matches.size()); !c) return c;
    }
    if (by_partner) {
      for (const auto& [key, q] : order) {
        if (match_of[q] < 0) continue;
        const auto j = static_cast<std::size_t>(match_of[q]);
        ranked.push_back(Ranked{j, matches[j].keys});
      }
    }
    pending.clear();
    pending_rels.clear();
    return {};
  };

  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto walked = [&]() -> ExecResult<void> {
      if (auto d = w.check_deadline(); !d) return d;
      auto start = ops::walk_start(e, rows[i].get(e.from), nullptr);
      if (!start) return std::unexpected(std::move(start.error()));
      if (!*start) return {};
      const core::NodeId source = (*start)->source->id;
      return for_each_edge(partners, e, source, std::nullopt, [&](const RelValue& edge, RuntimeValue rel) -> ExecResult<void> {
        if (auto c = held.add(sizeof(Match) + sizeof(Ranked) + approx_bytes(rel)); !c) return c;
        pending.push_back(Match{.input = i, .partner = partners.partner(edge, source, false)});
        if (binds_rel) pending_rels.push_back(std::move(rel));
        return {};
      });
    }();
    // What the walk met before a failure is settled first: it may fail first in a walk in order.
    if (!walked || pending.size() >= kBatch) {
      if (auto s = settle(); !s) return std::unexpected(std::move(s.error()));
    }
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  if (auto s = settle(); !s) return std::unexpected(std::move(s.error()));

  ScratchRow scratch(rows);
  const ops::RowsBefore before = [&](std::size_t a, std::size_t b) { return ranked[a].match < ranked[b].match; };
  auto kept = ops::ordered_window(
      ranked.size(),
      [&](std::size_t r, std::vector<RuntimeValue>& keys) -> ExecResult<void> {
        for (std::size_t k = 0; k < o.sort_items.size(); ++k) {
          if (const auto& c = columns.of_item[k]) {
            keys.push_back(ranked[r].keys[*c]);
            continue;
          }
          // A key that reads nothing of the target, over the input row with the relationship.
          const std::size_t j = ranked[r].match;
          Row& row = scratch.of_input(matches[j].input);
          if (binds_rel) row.bind(*e.rel_variable, match_rels[j]);
          auto v = ops::eval(w, o.sort_items[k].expr, row);
          if (!v) return std::unexpected(std::move(v.error()));
          keys.push_back(std::move(*v));
        }
        return {};
      },
      o.sort_items, skip, limit, &before);
  if (!kept) return std::unexpected(std::move(kept.error()));
  for (std::size_t& r : *kept) r = ranked[r].match;
  // The partner bound as `expand` binds it, for the matches kept alone: read ahead together.
  std::vector<core::NodeId> kept_partners;
  kept_partners.reserve(kept->size());
  for (std::size_t j : *kept) kept_partners.push_back(matches[j].partner);
  partners.read_ahead(std::move(kept_partners));
  return kept_rows(rows, matches, *kept, [&](Row& row, std::size_t j) -> ExecResult<void> {
    if (binds_rel) row.bind(*e.rel_variable, match_rels[j]);
    auto p = partners.read(matches[j].partner, true);
    if (!p) return std::unexpected(std::move(p.error()));
    assert(*p && (*p)->matches && (*p)->value);
    row.bind(e.to, std::move(*(*p)->value));
    return {};
  });
}

}  // namespace

std::optional<ExecResult<RowList>> top_n_expand(
    Walker& w, const op::TopN& o, std::uint64_t skip, std::uint64_t limit,
    const std::function<ExecResult<RowList>(const LogicalPlan&)>& materialise) {
  const op::Expand* e = one_hop(o);
  if (!e) return std::nullopt;
  auto rows = materialise(*e->input);
  if (!rows) return std::unexpected(std::move(rows.error()));
  MemoryCharge held(w.context());  // the input rows and the matches
  for (const Row& r : *rows) {
    if (auto m = held.add(approx_bytes(r)); !m) return std::unexpected(std::move(m.error()));
  }
  if (auto columns = key_columns(w, o, *e)) return ranked_by_column(w, o, *e, *rows, held, *columns, skip, limit);
  return ranked_by_value(w, o, *e, *rows, held, skip, limit);
}

}  // namespace velkor::query::walker
