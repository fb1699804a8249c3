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
#include "query/exec/walker/walker_util.h"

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

HopPartners::HopPartners(GraphReader& graph, const op::Expand& o, bool shortcut)
    : graph_(graph), o_(o), shortcut_(shortcut) {}

ExecResult<HopPartners::Known*> HopPartners::know(const core::NodeId& partner, bool last_hop) {
  auto [it, fresh] = known_.try_emplace(partner);
  Known& k = it->second;
  if (!fresh && (k.read || last_hop)) return &k;
  if (fresh && shortcut_) {
    NodeValue n;
    n.id = partner;
    n.labels.insert(o_.to_labels.front());
    k = Known{.matches = true, .read = true, .value = RuntimeValue(std::move(n))};
    return &k;
  }
  if (fresh && !o_.to_labels.empty()) {
    auto n = walker::read(
        graph_.lookup_node(partner, o_.to_labels.front(), o_.to_projected_properties));
    if (!n) {
      known_.erase(it);
      return std::unexpected(std::move(n.error()));
    }
    if (*n && has_labels(**n, o_.to_labels)) {
      k = Known{.matches = true, .read = true, .value = RuntimeValue(std::move(**n))};
      return &k;
    }
    // Absent, or without the labels: only a walk going on through the node needs to know which.
    if (last_hop) return &k;
  }
  auto n = lookup_node_any_label(graph_, partner, o_.to_projected_properties);
  if (!n) {
    known_.erase(it);
    return std::unexpected(std::move(n.error()));
  }
  k.read = true;
  k.matches = *n && o_.to_labels.empty();
  if (*n) k.value = RuntimeValue(std::move(**n));
  return &k;
}

ExecResult<std::optional<HopPartner>> HopPartners::read(const core::NodeId& partner,
                                                        bool last_hop) {
  if (o_.to_bound) return HopPartner{};
  auto known = know(partner, last_hop);
  if (!known) return std::unexpected(std::move(known.error()));
  const Known& k = **known;
  if (k.matches) return HopPartner{.value = k.value, .matches = true};
  if (last_hop || !k.value) return std::nullopt;
  return HopPartner{.value = k.value, .matches = false};
}

bool has_labels(const NodeValue& n, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    if (!n.labels.contains(l)) return false;
  }
  return true;
}

// Whether the target node need not be read: nothing reads it, and the schema already says
// every partner reached over the listed types carries the single target label.
bool can_skip_target_fetch(const Walker& w, const op::Expand& o, const GraphReader& graph) {
  if (o.to_bound || w.uses(o.to) || w.uses(o.path_variable)) return false;
  if (o.to_labels.size() != 1 || !o.rel_types) return false;
  if (o.var_length && !(o.var_length->min == 1 && o.var_length->max == 1)) return false;
  for (const std::string& t : *o.rel_types) {
    auto ends = graph.declared_endpoints(t);
    if (!ends) return false;
    const std::string& label = o.to_labels.front();
    bool ok = o.direction == Direction::Right  ? ends->second == label
              : o.direction == Direction::Left ? ends->first == label
                                               : ends->first == label && ends->second == label;
    if (!ok) return false;
  }
  return true;
}

ExecResult<std::vector<RelValue>> fetch_edges(GraphReader& graph, const core::NodeId& id,
                                              const std::vector<std::string>& types,
                                              Direction dir, bool with_properties) {
  std::vector<RelValue> out;
  // An undirected step meets a self-loop among the node's outgoing and again among its incoming
  // edges; it is one relationship and matches once, as an outgoing one.
  const bool undirected = dir == Direction::Undirected;
  auto side = [&](const std::string& t, EdgeSide s) -> ExecResult<void> {
    auto edges = read(graph.edges(id, t, s, with_properties));
    if (!edges) return std::unexpected(std::move(edges.error()));
    if (undirected && s == EdgeSide::Incoming) std::erase_if(*edges, [](const RelValue& e) { return e.src == e.dst; });
    if (out.empty()) {
      out = std::move(*edges);
    } else {
      for (RelValue& e : *edges) out.push_back(std::move(e));
    }
    return {};
  };
  for (const std::string& t : types) {
    if (dir != Direction::Left) {
      if (auto r = side(t, EdgeSide::Outgoing); !r) return std::unexpected(std::move(r.error()));
    }
    if (dir != Direction::Right) {
      if (auto r = side(t, EdgeSide::Incoming); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

core::NodeId partner_of(const RelValue& e, const core::NodeId& from, Direction dir) {
  if (dir == Direction::Right) return e.dst;
  if (dir == Direction::Left) return e.src;
  return e.src == from ? e.dst : e.src;
}

ExecResult<RowList> expand(Walker& w, const op::Expand& o, RowList rows,
                           std::optional<std::uint64_t> limit) {
  auto span = core::profile::ProfileSpan::open("walker::execute_expand");
  GraphReader& graph = w.graph();
  const std::uint32_t min_hops = o.var_length ? o.var_length->min : 1;
  const std::uint32_t max_hops = o.var_length ? o.var_length->max : 1;
  const std::vector<std::string> types = o.rel_types ? *o.rel_types : graph.edge_type_names();
  // A relationship reached through the path variable is read as much as one named directly.
  const bool rel_used = w.uses(o.rel_variable) || w.uses(o.path_variable);
  const bool shortcut = can_skip_target_fetch(w, o, graph);
  // Target values are read once for the whole operator: walks from different input rows often
  // meet at the same nodes.
  HopPartners partners(graph, o, shortcut);

  RowList out;
  MemoryCharge held(w.context());  // the output rows
  MemoryCharge walks(w.context());  // the walks of the current input row
  auto optional_row = [&](Row row) {
    if (o.rel_variable) row.bind(*o.rel_variable, RuntimeValue());
    if (!o.to_bound) row.bind(o.to, RuntimeValue());
    if (o.path_variable) row.bind(*o.path_variable, RuntimeValue());
    out.push_back(std::move(row));
  };

  for (Row& input : rows) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    if (limit && out.size() >= *limit) break;

    const RuntimeValue* src_value = input.get(o.from);
    if (src_value && src_value->is_null()) {
      if (o.optional) optional_row(std::move(input));
      continue;
    }
    const NodeValue* source = src_value ? src_value->as_node() : nullptr;
    if (!source) {
      return std::unexpected(
          ExecError::runtime(fmt::format("Expand source `{}` is not a Node", o.from)));
    }
    std::optional<core::NodeId> pinned;
    if (o.to_bound) {
      const RuntimeValue* t = input.get(o.to);
      if (t && t->is_null()) {
        if (o.optional) optional_row(std::move(input));
        continue;
      }
      const NodeValue* tn = t ? t->as_node() : nullptr;
      if (!tn) {
        return std::unexpected(ExecError::runtime(
            fmt::format("Expand back-reference target `{}` is not a Node (got {})", o.to,
                        optional_debug_text(t))));
      }
      pinned = tn->id;
    }
    const core::NodeId source_id = source->id;

    RowList matches;
    if (min_hops == 0 && has_labels(*source, o.to_labels) && (!pinned || *pinned == source_id)) {
      Row row = input;
      if (!o.to_bound) row.bind(o.to, RuntimeValue(*source));
      if (o.rel_variable) row.bind(*o.rel_variable, RuntimeValue());
      if (o.path_variable) row.bind(*o.path_variable, RuntimeValue(Path{{RuntimeValue(*source)}}));
      matches.push_back(std::move(row));
    }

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
    for (std::uint32_t hop = 1; hop <= max_hops && !frontier.empty() && !limit_reached; ++hop) {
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
        auto fetched = fetch_edges(graph, entry.node, types, o.direction, rel_used);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        for (RelValue& e : *fetched) {
          core::NodeId partner = partner_of(e, entry.node, o.direction);
          auto hop_partner = partners.read(partner, hop >= max_hops);
          if (!hop_partner) return std::unexpected(std::move(hop_partner.error()));
          if (!*hop_partner) continue;
          const std::optional<RuntimeValue>& partner_value = (*hop_partner)->value;
          const bool is_match = (*hop_partner)->matches &&
                                hop >= std::max<std::uint32_t>(min_hops, 1) &&
                                (!pinned || partner == *pinned);
          const bool goes_on = hop < max_hops && !(prune && reached.contains(partner)) &&
                               !(first_walk_only && !reached_now.insert(partner).second);
          if (!is_match && !goes_on) continue;
          RuntimeValue rel(std::move(e));
          ValueList path;
          if (o.path_variable) {
            path = entry.path;
            path.push_back(rel);
            if (partner_value) {
              path.push_back(*partner_value);
            } else {
              NodeValue n;  // back-referenced target: the pinned node's value on the last hop
              n.id = partner;
              const RuntimeValue* t = input.get(o.to);
              path.push_back(t && pinned && partner == *pinned ? *t : RuntimeValue(std::move(n)));
            }
          }
          if (is_match) {
            Row match = input;
            if (o.rel_variable) match.bind(*o.rel_variable, rel);
            if (partner_value) match.bind(o.to, *partner_value);
            if (o.path_variable) match.bind(*o.path_variable, RuntimeValue(Path{path}));
            if (auto m = held.add(approx_bytes(match)); !m) return std::unexpected(std::move(m.error()));
            matches.push_back(std::move(match));
            if (auto c = w.check_row_cap(out.size() + matches.size()); !c) {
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
