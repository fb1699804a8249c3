// Expand / OptionalExpand over a chunk: for each selection entry, walks from its source node
// hop by hop and appends, under the block it came from, one block per partner holding the
// relationship variable and the target; the blocks of matching hops are selected. The input row
// is never copied. The matches and their order are the walker's: per entry the zero-hop match,
// then hop by hop, within a hop by frontier entry, within an entry by edge.
//
// An Expand with a path variable or a shortest-path mode runs with the walker's semantics on the
// flattened rows: a path value needs the whole walk, and shortest paths prune the search.
#include <fmt/format.h>


#include "core/profile.h"
#include "query/exec/factor/executor.h"
#include "query/exec/memory.h"
#include "query/exec/ops/hop.h"

namespace velkor::query::factor {

namespace {

struct Step {
  std::uint32_t block;
  core::NodeId node;
};

}  // namespace

Result<FactorChunk> expand(walker::Walker& w, const op::Expand& o, FactorChunk input,
                           std::optional<std::uint64_t> limit) {
  if (o.path_variable || o.shortest) {
    auto rows = walker::expand(w, o, to_rows(input), limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return from_rows(std::move(*rows));
  }
  auto span = core::profile::ProfileSpan::open(core::profile::Label::FactorExpand);
  // A relationship that is read comes from the query's edge memo as a shared value, as in the
  // walker: walks from many entries leave from the same nodes, and reading a node's edges with
  // their properties decodes them.
  ops::HopPartners partners(w, o, &w.edge_memo());
  const bool shared_edges = partners.relationship_read() && o.rel_variable;
  const std::uint32_t max_hops = partners.max_hops();
  const Name to_name = make_name(o.to);
  const Name rel_name = o.rel_variable ? make_name(*o.rel_variable) : nullptr;

  FactorChunk out;
  out.blocks = std::move(input.blocks);
  MemoryCharge held(w.context());  // the blocks made here, walks going on included
  auto block = [&](std::uint32_t parent, std::optional<RuntimeValue> rel,
                   std::optional<RuntimeValue> target) -> Result<std::uint32_t> {
    std::vector<FactorBinding> b;
    if (rel_name) b.push_back({rel_name, rel ? std::move(*rel) : RuntimeValue()});
    if (target) b.push_back({to_name, std::move(*target)});
    std::uint64_t bytes = sizeof(FactorBlock) + sizeof(Step);
    for (const FactorBinding& x : b) bytes += sizeof(FactorBinding) - sizeof(RuntimeValue) + approx_bytes(x.value);
    if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
    return push_block(out.blocks, std::move(b), parent);
  };

  // Without a limit every walk is taken: what each hop reads of its partners is read ahead for
  // all the walks at once, the first hop's for every entry here.
  const bool read_ahead = !limit;
  if (read_ahead) {
    std::vector<core::NodeId> sources;
    for (std::uint32_t leaf : input.sel) {
      const RuntimeValue* v = lookup(out.blocks, leaf, o.from);
      if (const NodeValue* n = v ? v->as_node() : nullptr) sources.push_back(n->id);
    }
    partners.read_ahead_liveness(sources);
  }

  for (std::uint32_t leaf : input.sel) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    if (auto c = w.check_row_cap(out.sel.size()); !c) return std::unexpected(std::move(c.error()));
    std::vector<std::uint32_t> found;
    auto optional_match = [&]() -> Result<void> {
      auto b = block(leaf, std::nullopt,
                     o.to_bound ? std::nullopt : std::optional<RuntimeValue>(RuntimeValue()));
      if (!b) return std::unexpected(std::move(b.error()));
      return select(out.sel, *b);
    };

    auto start = ops::walk_start(o, lookup(out.blocks, leaf, o.from),
                                 o.to_bound ? lookup(out.blocks, leaf, o.to) : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) {  // an OPTIONAL MATCH found nothing earlier: no walk
      if (o.optional) {
        if (auto r = optional_match(); !r) return std::unexpected(std::move(r.error()));
      }
      continue;
    }
    // The source lives in a block: read it before blocks are added.
    const NodeValue* source = (*start)->source;
    const core::NodeId source_id = source->id;
    const std::optional<core::NodeId> pinned = (*start)->pinned;
    if (partners.zero_hop_matches(**start)) {
      auto b = block(leaf, std::nullopt,
                     o.to_bound ? std::nullopt : std::optional<RuntimeValue>(RuntimeValue(*source)));
      if (!b) return std::unexpected(std::move(b.error()));
      found.push_back(*b);
    }

    // As in the walker: the row cap is checked as each selected block and each walk going on is
    // made, an entry's edges are fetched only when it is extended, and with a row limit the
    // walk stops once the selection holds that many entries. A walk that neither matches nor
    // goes on gets no block.
    bool limit_reached = limit && out.sel.size() + found.size() >= *limit;
    std::vector<Step> frontier{{leaf, source_id}};
    for (std::uint32_t hop = 1; hop <= max_hops && !frontier.empty() && !limit_reached; ++hop) {
      if (read_ahead && hop > 1) {
        std::vector<core::NodeId> nodes;
        nodes.reserve(frontier.size());
        for (const Step& s : frontier) nodes.push_back(s.node);
        partners.read_ahead_liveness(nodes);
      }
      std::vector<Step> next;
      for (std::size_t i = 0; i < frontier.size() && !limit_reached; ++i) {
        std::vector<RelValue> plain;
        std::span<const RuntimeValue> shared;
        if (shared_edges) {
          auto fetched = partners.edge_values(frontier[i].node, pinned);
          if (!fetched) return std::unexpected(std::move(fetched.error()));
          shared = *fetched;
        } else {
          auto fetched = partners.edges(frontier[i].node, pinned);
          if (!fetched) return std::unexpected(std::move(fetched.error()));
          plain = std::move(*fetched);
        }
        const std::size_t count = shared_edges ? shared.size() : plain.size();
        for (std::size_t k = 0; k < count; ++k) {
          const RelValue& e = shared_edges ? *shared[k].as_rel() : plain[k];
          auto step = partners.step(e, frontier[i].node, hop, pinned);
          if (!step) return std::unexpected(std::move(step.error()));
          if (!*step) continue;
          const core::NodeId partner = (*step)->partner;
          const bool is_match = (*step)->is_match;
          const bool goes_on = (*step)->goes_on;
          if (!is_match && !goes_on) continue;
          std::optional<RuntimeValue> target = std::move((*step)->value);
          auto b = block(frontier[i].block, shared_edges ? shared[k] : RuntimeValue(std::move(plain[k])),
                         std::move(target));
          if (!b) return std::unexpected(std::move(b.error()));
          if (is_match) {
            found.push_back(*b);
            if (auto c = w.check_row_cap(out.sel.size() + found.size()); !c) {
              return std::unexpected(std::move(c.error()));
            }
            if (limit && out.sel.size() + found.size() >= *limit) {
              limit_reached = true;
              break;
            }
          }
          if (goes_on) {
            next.push_back({*b, partner});
            if (auto c = w.check_row_cap(next.size()); !c) return std::unexpected(std::move(c.error()));
          }
        }
      }
      frontier = std::move(next);
    }

    if (!found.empty()) {
      if (found.size() > kMaxEntries - out.sel.size()) {
        return std::unexpected(ExecError::runtime(fmt::format("factorised result exceeds {} rows", kMaxEntries)));
      }
      out.sel.insert(out.sel.end(), found.begin(), found.end());
    } else if (o.optional) {
      if (auto r = optional_match(); !r) return std::unexpected(std::move(r.error()));
    }
    if (limit_reached) break;
  }
  return out;
}

}  // namespace velkor::query::factor
