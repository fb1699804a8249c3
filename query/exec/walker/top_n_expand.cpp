// ORDER BY ... LIMIT right over a one-hop expansion (see walker.h): the window chosen from each
// match's sort keys, rows made only for the matches kept.
//
// The matches are those `expand` gives, in its order: input rows in order, then edges in the
// order the hop routine gives them, each partner decided by `HopPartners::step`. A match is held
// as its input row's position, the partner and the relationship (shared values), not as a row;
// its sort keys are read over one scratch row rebound in place. The expansion runs whole before
// any key is read, so its failures, the row cap and the deadline come as they would through
// `expand`; the keys then go to `ordered_window`, as `order_window` hands a row list's.
#include <deque>

#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/top_n.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

namespace {

struct Match {
  std::size_t input = 0;      // position of the input row
  RuntimeValue partner;       // NULL where the target is bound before (never read on the way)
  RuntimeValue rel;           // NULL where no binding holds the relationship
  bool binds_partner = false;
};

// The expansions whose every match is one hop from its input row's source: no zero-hop match,
// no walk going on, no shortest-walk search, no path, and every input row gives only its
// matches (no OPTIONAL row).
const op::Expand* one_hop(const op::TopN& o) {
  if (o.sort_items.empty()) return nullptr;
  const auto* e = o.input->get_if<op::Expand>();
  if (!e || e->optional || e->var_length || e->shortest || e->path_variable) return nullptr;
  return e;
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

  ops::HopPartners partners(w, *e, &w.edge_memo());
  const bool shared_edges = partners.relationship_read() && e->rel_variable;
  std::deque<Match> matches;  // no large block moved as it grows
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    const Row& input = (*rows)[i];
    auto start = ops::walk_start(*e, input.get(e->from), e->to_bound ? input.get(e->to) : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) continue;
    const core::NodeId source = (*start)->source->id;
    const std::optional<core::NodeId>& pinned = (*start)->pinned;
    std::vector<RelValue> plain;
    std::span<const RuntimeValue> shared;
    if (shared_edges) {
      auto fetched = partners.edge_values(source, pinned);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      shared = *fetched;
    } else {
      auto fetched = partners.edges(source, pinned);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      plain = std::move(*fetched);
    }
    const std::size_t count = shared_edges ? shared.size() : plain.size();
    for (std::size_t k = 0; k < count; ++k) {
      const RelValue& edge = shared_edges ? *shared[k].as_rel() : plain[k];
      auto step = partners.step(edge, source, 1, pinned);
      if (!step) return std::unexpected(std::move(step.error()));
      if (!*step || !(*step)->is_match) continue;
      Match m{.input = i, .binds_partner = (*step)->value.has_value()};
      if (m.binds_partner) m.partner = std::move(*(*step)->value);
      if (e->rel_variable) m.rel = shared_edges ? shared[k] : RuntimeValue(std::move(plain[k]));
      if (auto c = held.add(sizeof(Match) + approx_bytes(m.partner) + approx_bytes(m.rel)); !c) {
        return std::unexpected(std::move(c.error()));
      }
      matches.push_back(std::move(m));
      if (auto c = w.check_row_cap(matches.size()); !c) return std::unexpected(std::move(c.error()));
    }
  }

  // The row match `m` gives, as `expand` makes it.
  auto bind = [&](Row& row, const Match& m) {
    if (e->rel_variable) row.bind(*e->rel_variable, m.rel);
    if (m.binds_partner) row.bind(e->to, m.partner);
  };
  Row scratch;
  std::optional<std::size_t> scratch_input;
  auto kept = ops::ordered_window(
      matches.size(),
      [&](std::size_t j, std::vector<RuntimeValue>& keys) -> ExecResult<void> {
        const Match& m = matches[j];
        if (scratch_input != m.input) {
          scratch = (*rows)[m.input];
          scratch_input = m.input;
        }
        bind(scratch, m);
        for (const SortItem& s : o.sort_items) {
          auto v = ops::eval(w, s.expr, scratch);
          if (!v) return std::unexpected(std::move(v.error()));
          keys.push_back(std::move(*v));
        }
        return {};
      },
      o.sort_items, skip, limit);
  if (!kept) return std::unexpected(std::move(kept.error()));
  RowList out;
  out.reserve(kept->size());
  for (std::size_t j : *kept) {
    Row row = (*rows)[matches[j].input];
    bind(row, matches[j]);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
