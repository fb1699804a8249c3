// Expand / OptionalExpand: walks from each input row's source node along edges of the wanted
// types and direction, between a minimum and a maximum number of hops, and gives one row per
// walk that ends where the operator wants.
//
// Order of the output: input rows in order; for each, the zero-hop match, then hop by hop,
// within a hop by frontier entry, within an entry by edge (types in list order, outgoing before
// incoming for an undirected step). Nothing is de-duplicated: parallel edges give parallel rows.
//
// Bounds: the row cap and the memory budget are checked as matches and walks going on are made
// (a variable-length walk multiplies by the degree each hop, so checking after a hop or an input
// row comes too late), and with a row limit the expansion stops as soon as the output holds that many rows,
// which are then the first rows of the full output.
//
// A source or a back-referenced target bound to NULL (an OPTIONAL MATCH that found nothing)
// matches nothing; the row survives only under OPTIONAL, with NULL bindings.
#include <fmt/format.h>

#include <unordered_set>

#include "core/profile.h"
#include "query/exec/memory.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/shortest_walk.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

namespace {

// One walk in progress: the node it has reached and, when the operator has a path variable, the
// nodes and relationships so far.
struct Entry {
  ValueList path;
  core::NodeId node;
};

// What a walk in progress holds, for the memory budget.
std::uint64_t entry_bytes(const Entry& e) { return sizeof(Entry) + e.path.capacity() * sizeof(RuntimeValue); }

}  // namespace

ExecResult<RowList> expand(Walker& w, const op::Expand& o, RowList rows,
                           std::optional<std::uint64_t> limit, ops::HopPartners* shared_partners,
                           ops::EdgeConditions* conditions) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::WalkerExpand);
  // Target values and read relationships are read once for the whole operator (or for every
  // call with the same `shared_partners`): walks from different input rows often meet at the
  // same nodes and leave from the same ones.
  std::optional<ops::HopPartners> own;
  if (!shared_partners) own.emplace(w, o, &w.edge_memo());
  ops::HopPartners& partners = shared_partners ? *shared_partners : *own;
  const bool shared_edges = partners.relationship_read() && (o.rel_variable || o.path_variable);
  const std::uint32_t min_hops = partners.min_hops();
  const std::uint32_t max_hops = partners.max_hops();

  RowList out;
  MemoryCharge held(w.context());  // the output rows
  MemoryCharge walks(w.context());  // the walks of the current input row
  auto optional_row = [&](Row row) {
    if (o.rel_variable) row.bind(*o.rel_variable, RuntimeValue());
    if (!o.to_bound) row.bind(o.to, RuntimeValue());
    if (o.path_variable) row.bind(*o.path_variable, RuntimeValue());
    out.push_back(std::move(row));
  };

  // Without a row limit every walk is taken: what each hop reads of its partners is read ahead
  // for all the walks at once, the first hop's for every input row here.
  const bool read_ahead = !limit && !o.shortest;
  if (read_ahead) {
    std::vector<core::NodeId> sources;
    for (const Row& input : rows) {
      const RuntimeValue* v = input.get(o.from);
      if (const NodeValue* n = v ? v->as_node() : nullptr) sources.push_back(n->id);
    }
    partners.read_ahead_liveness(sources);
  }

  for (Row& input : rows) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    if (limit && out.size() >= *limit) break;

    auto start = ops::walk_start(o, input.get(o.from), o.to_bound ? input.get(o.to) : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) {
      if (o.optional) optional_row(std::move(input));
      continue;
    }
    const NodeValue* source = (*start)->source;
    const std::optional<core::NodeId>& pinned = (*start)->pinned;
    const core::NodeId source_id = source->id;

    RowList matches;
    if (partners.zero_hop_matches(**start)) {
      Row row = input;
      if (!o.to_bound) row.bind(o.to, RuntimeValue(*source));
      if (o.rel_variable) row.bind(*o.rel_variable, RuntimeValue());
      if (o.path_variable) row.bind(*o.path_variable, RuntimeValue(Path{{RuntimeValue(*source)}}));
      matches.push_back(std::move(row));
    }

    // One shortest walk to a bound node, where nothing reads the walk beyond its length: a
    // search from both ends, which builds only the walk it gives.
    const bool two_ended = o.shortest == ShortestPathMode::Shortest && pinned && *pinned != source_id &&
                           min_hops == 1 && matches.empty() && !partners.relationship_read();
    if (two_ended) {
      auto walk = ops::shortest_walk(w, partners, source_id, *pinned);
      if (!walk) return std::unexpected(std::move(walk.error()));
      if (*walk) {
        Row match = input;
        const RuntimeValue* t = input.get(o.to);
        if (o.path_variable) {
          // Nothing reads more of this walk than its length: its nodes are their ids.
          ValueList path{RuntimeValue(*source)};
          for (const auto& [rel, node] : **walk) {
            path.push_back(RuntimeValue(rel));
            NodeValue n;
            n.id = node;
            n.part = node_part_id_only();
            path.push_back(t && node == *pinned ? *t : RuntimeValue(std::move(n)));
          }
          match.bind(*o.path_variable, RuntimeValue(Path{std::move(path)}));
        }
        if (o.rel_variable) match.bind(*o.rel_variable, RuntimeValue((*walk)->back().first));
        matches.push_back(std::move(match));
        if (auto c = w.check_row_cap(out.size() + matches.size()); !c) return std::unexpected(std::move(c.error()));
      }
    }

    std::uint64_t unmade = 0;  // matches left unmade by `conditions` for this input row
    walks.drop(walks.held());
    std::uint64_t frontier_bytes = 0;  // of `walks`, what the current frontier holds
    std::vector<Entry> frontier;
    {
      Entry first;
      if (o.path_variable) first.path.push_back(RuntimeValue(*source));
      first.node = source_id;
      frontier.push_back(std::move(first));
    }
    // Shortest walks never pass a node that an earlier hop reached: from there the match would
    // have been found at that earlier hop. So, when a match may end at any hop from the first,
    // the walks through such nodes are dropped; the matches found stay the same.
    const bool prune = o.shortest.has_value() && min_hops <= 1;
    // When one shortest walk is wanted, the first walk to reach a node at a hop finds the
    // earliest match there is through that node, so the later ones are dropped as well and the
    // search stays linear in the edges walked. Every shortest walk is wanted otherwise.
    const bool first_walk_only = prune && o.shortest == ShortestPathMode::Shortest;
    std::unordered_set<core::NodeId> reached;
    if (prune) reached.insert(source_id);
    // Set once the output with this row's matches holds `limit` rows: the walks not yet taken
    // could only add rows after them.
    bool limit_reached = limit && out.size() + matches.size() >= *limit;
    for (std::uint32_t hop = 1; hop <= max_hops && !frontier.empty() && !limit_reached && !two_ended; ++hop) {
      if (read_ahead && hop > 1) {
        std::vector<core::NodeId> nodes;
        nodes.reserve(frontier.size());
        for (const Entry& e : frontier) nodes.push_back(e.node);
        partners.read_ahead_liveness(nodes);
      }
      // A match row is the input row with this hop's bindings; a walk going on carries only
      // its node and path, since the next hop binds the relationship and the target anew.
      // Walks grow by a factor of the degree each hop, so the row cap is checked as each match
      // and each walk going on is made, and each entry's edges are fetched only when it is
      // extended: nothing beyond the cap is ever held.
      std::vector<Entry> next;
      std::uint64_t next_bytes = 0;
      std::unordered_set<core::NodeId> reached_now;
      bool stop_hop = false;
      for (std::size_t i = 0; i < frontier.size() && !stop_hop && !limit_reached; ++i) {
        const Entry& entry = frontier[i];
        // A relationship that is read comes from the operator's edge memo as a shared value;
        // one that is not is fetched bare and made a value only where a binding holds it.
        std::vector<RelValue> plain;
        std::span<const RuntimeValue> shared;
        if (shared_edges) {
          auto fetched = partners.edge_values(entry.node, pinned);
          if (!fetched) return std::unexpected(std::move(fetched.error()));
          shared = *fetched;
        } else {
          auto fetched = partners.edges(entry.node, pinned);
          if (!fetched) return std::unexpected(std::move(fetched.error()));
          plain = std::move(*fetched);
        }
        const std::size_t count = shared_edges ? shared.size() : plain.size();
        // A node's whole edge list is tested once for the operator; the few edges to a pinned
        // partner are tested as they come.
        std::span<const std::uint8_t> admitted;
        if (conditions && shared_edges && !(pinned && max_hops == 1)) {
          admitted = partners.admitted(entry.node, shared, *conditions);
        }
        for (std::size_t k = 0; k < count; ++k) {
          if (conditions && shared_edges &&
              !(admitted.empty() ? conditions->admits(shared[k]) : admitted[k] != 0)) {
            // The row this edge could give counts against the row cap as if it had been made.
            if (auto c = w.check_row_cap(out.size() + matches.size() + ++unmade); !c) {
              return std::unexpected(std::move(c.error()));
            }
            continue;
          }
          const RelValue& e = shared_edges ? *shared[k].as_rel() : plain[k];
          auto step = partners.step(e, entry.node, hop, pinned);
          if (!step) return std::unexpected(std::move(step.error()));
          if (!*step) continue;
          const core::NodeId partner = (*step)->partner;
          const std::optional<RuntimeValue>& partner_value = (*step)->value;
          const bool is_match = (*step)->is_match;
          const bool goes_on = (*step)->goes_on && !(prune && reached.contains(partner)) &&
                               !(first_walk_only && !reached_now.insert(partner).second);
          if (!is_match && !goes_on) continue;
          // Only a relationship some binding holds is made a value.
          const RuntimeValue rel = !(o.rel_variable || o.path_variable) ? RuntimeValue()
                                   : shared_edges                       ? shared[k]
                                                                        : RuntimeValue(std::move(plain[k]));
          ValueList path;
          if (o.path_variable) {
            path = entry.path;
            path.push_back(rel);
            // A walk to a bound target reads the nodes on its way only to know they are live,
            // and ends at the target's own value.
            const RuntimeValue* t = pinned && partner == *pinned && is_match ? input.get(o.to) : nullptr;
            auto node = partners.path_node(partner, partner_value ? &*partner_value : t);
            if (!node) return std::unexpected(std::move(node.error()));
            path.push_back(std::move(*node));
          }
          if (is_match) {
            // Every match of one input row binds the same names: a copy of the last one has room
            // for them all, and rebinding them grows nothing, where a copy of the input row would.
            Row match = matches.empty() ? input : matches.back();
            if (o.rel_variable) match.bind(*o.rel_variable, rel);
            if (partner_value) match.bind(o.to, *partner_value);
            if (o.path_variable) match.bind(*o.path_variable, RuntimeValue(Path{path}));
            if (auto m = held.add(approx_bytes(match)); !m) return std::unexpected(std::move(m.error()));
            matches.push_back(std::move(match));
            if (auto c = w.check_row_cap(out.size() + matches.size() + unmade); !c) {
              return std::unexpected(std::move(c.error()));
            }
            if (limit && out.size() + matches.size() >= *limit) {
              limit_reached = true;
              break;
            }
            if (o.shortest == ShortestPathMode::Shortest) {
              stop_hop = true;
              break;
            }
          }
          if (goes_on) {
            next.push_back(Entry{std::move(path), partner});
            if (auto c = w.check_row_cap(next.size()); !c) return std::unexpected(std::move(c.error()));
            const std::uint64_t bytes = entry_bytes(next.back());
            if (auto m = walks.add(bytes); !m) return std::unexpected(std::move(m.error()));
            next_bytes += bytes;
          }
        }
      }
      if (!matches.empty() && o.shortest.has_value()) break;
      if (prune) {
        for (const Entry& e : next) reached.insert(e.node);
      }
      frontier = std::move(next);
      walks.drop(frontier_bytes);
      frontier_bytes = next_bytes;
    }

    if (!matches.empty()) {
      for (Row& m : matches) out.push_back(std::move(m));
    } else if (o.optional) {
      optional_row(std::move(input));
    }
    if (limit_reached) break;
  }
  return out;
}

}  // namespace velkor::query::walker
