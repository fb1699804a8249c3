// MERGE: match the pattern in the graph as the query sees it (one pending-inclusive snapshot per
// row); every match gets the ON MATCH items, no match creates the whole pattern through CREATE
// and gets the ON CREATE items. Relationships are compared with their stored properties, read
// with the edge lookup that carries them (the topology read may not). A node item's `_id` is
// compared with the node's id, as CREATE with `_id` reads it. A `$parameter` map in place of the
// properties is compared entry by entry, as the same entries written out would be.
#include <cmath>
#include <fmt/format.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/key.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/walker/walker.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

// MERGE's equality of a stored value and a pattern value: numbers across Integer and Float,
// nodes by id, relationships by key; lists, maps, temporal values, bytes, vectors and paths
// never match.
bool merge_equal(const RuntimeValue& stored, const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  auto as_double = [](const RuntimeValue& x) -> std::optional<double> {
    if (auto* i = x.get_if<std::int64_t>()) return static_cast<double>(*i);
    if (auto* d = x.get_if<double>()) return *d;
    return std::nullopt;
  };
  switch (stored.kind()) {
    case K::Null: return v.is_null();
    case K::Bool: return v.kind() == K::Bool && *v.get_if<bool>() == *stored.get_if<bool>();
    case K::Integer:
      if (auto* i = v.get_if<std::int64_t>()) return *i == *stored.get_if<std::int64_t>();
      if (auto* d = v.get_if<double>()) return *d == static_cast<double>(*stored.get_if<std::int64_t>());
      return false;
    case K::Float: {
      auto d = as_double(v);
      return d && *d == *stored.get_if<double>();
    }
    case K::String: return v.kind() == K::String && *v.get_if<std::string>() == *stored.get_if<std::string>();
    case K::Node: return v.as_node() != nullptr && v.as_node()->id == stored.as_node()->id;
    case K::Rel: {
      const RelValue* a = stored.as_rel();
      const RelValue* b = v.as_rel();
      return b != nullptr && a->edge_type == b->edge_type && a->src == b->src && a->dst == b->dst;
    }
    default: return false;
  }
}

// Whether the pattern's entry `name` with the value `v` holds for the candidate. `node_id` is
// the candidate's id when it is a node (null for a relationship): a node item's `_id` names the
// node's id, never a stored property, and equals it when the value converts to that id the way
// CREATE converts it. A value CREATE would refuse (NULL, a text that is no UUID, another kind)
// matches nothing, so MERGE goes on to CREATE, which reports it.
bool entry_matches(const std::string& name, const RuntimeValue& v, Span span, const ValueMap& candidate,
                   const core::NodeId* node_id) {
  if (node_id != nullptr && name == "_id") {
    auto id = node_id_from_value(v, span);
    return id && *id == *node_id;
  }
  auto it = candidate.find(name);
  return it != candidate.end() && merge_equal(it->second, v);
}

// Every property the item names, written out or as the entries of its `$parameter` map, holds
// for the candidate. A parameter that is no map matches nothing, so MERGE goes on to CREATE,
// which reports it.
ExecResult<bool> properties_match(const WriteRun& run, const CreateItem& item, const ValueMap& candidate,
                                  const core::NodeId* node_id, const Row& row) {
  for (const auto& [name, e] : item.properties) {
    auto v = expr::evaluate(e, row, run.params, run.ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!entry_matches(name, *v, e.span, candidate, node_id)) return false;
  }
  if (item.spread) {
    auto v = expr::evaluate(*item.spread, row, run.params, run.ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    const ValueMap* map = v->get_if<ValueMap>();
    if (map == nullptr) return false;
    for (const auto& [name, value] : *map) {
      if (!entry_matches(name, value, item.spread->span, candidate, node_id)) return false;
    }
  }
  return true;
}

ExecResult<bool> node_matches(const WriteRun& run, const CreateItem& item, const NodeValue& node, const Row& row) {
  for (const auto& label : item.labels) {
    if (!node.labels.contains(label)) return false;
  }
  return properties_match(run, item, node.properties, &node.id, row);
}

ExecResult<Rows> match_head(const WriteRun& run, GraphReader& graph, const CreateItem& item, const Row& row) {
  std::optional<std::string> first;
  if (!item.labels.empty()) first = item.labels.front();
  Rows out;
  for (const auto& label : ops::scan_labels(first, graph)) {
    auto nodes = graph.scan_label(label, std::nullopt, {});
    if (!nodes) return std::unexpected(ExecError::from_storage_read(std::move(nodes.error())));
    for (auto& node : *nodes) {
      auto ok = node_matches(run, item, node, row);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) continue;
      Row r = row;
      r.bind(*item.variable, RuntimeValue(std::move(node)));
      out.push_back(std::move(r));
    }
  }
  return out;
}

ExecResult<Rows> match_pattern(const WriteRun& run, GraphReader& graph, const op::Merge& o, const Row& row) {
  std::map<std::string, const CreateItem*> nodes;
  std::vector<const CreateItem*> rels;
  for (const auto& item : o.pattern) {
    if (item.kind == CreateItem::Kind::Node) {
      nodes.insert_or_assign(*item.variable, &item);
    } else {
      rels.push_back(&item);
    }
  }
  if (rels.empty()) {
    if (nodes.size() != 1) return std::unexpected(ExecError::runtime("MERGE pattern must contain at least one node"));
    return match_head(run, graph, *nodes.begin()->second, row);
  }
  auto bound_node = [&](const std::string& alias) -> const NodeValue* {
    const RuntimeValue* v = row.get(alias);
    return v ? v->as_node() : nullptr;
  };
  Rows candidates;
  const std::string& head = rels.front()->from;
  if (auto it = nodes.find(head); it != nodes.end()) {
    auto found = match_head(run, graph, *it->second, row);
    if (!found) return found;
    candidates = std::move(*found);
  } else if (bound_node(head) != nullptr) {
    candidates.push_back(row);
  } else {
    return std::unexpected(ExecError::runtime(fmt::format("MERGE head `{}` not found in pattern or outer scope", head)));
  }
  for (const CreateItem* rel : rels) {
    const CreateItem* tail_item = nullptr;
    const NodeValue* tail_bound = nullptr;
    if (auto it = nodes.find(rel->to); it != nodes.end()) {
      tail_item = it->second;
    } else if ((tail_bound = bound_node(rel->to)) == nullptr) {
      return std::unexpected(
          ExecError::runtime(fmt::format("MERGE tail `{}` not found in pattern or outer scope", rel->to)));
    }
    Rows next;
    for (const Row& candidate : candidates) {
      const RuntimeValue* from = candidate.get(rel->from);
      const NodeValue* source = from ? from->as_node() : nullptr;
      if (source == nullptr) continue;
      EdgeDirection side = EdgeDirection::Outgoing;
      if (rel->direction == Direction::Left) {
        side = EdgeDirection::Incoming;
      } else if (rel->direction != Direction::Right) {
        return std::unexpected(ExecError::runtime("MERGE relationship must be directed"));
      }
      auto edges = graph.edges(source->id, rel->rel_type, side, /*with_properties=*/true);
      if (!edges) return std::unexpected(ExecError::from_storage_read(std::move(edges.error())));
      for (auto& edge : *edges) {
        const core::NodeId partner = side == EdgeDirection::Outgoing ? edge.dst : edge.src;
        NodeValue tail;
        if (tail_item != nullptr) {
          auto found = tail_item->labels.empty()
                           ? graph.lookup_node_any(partner, std::nullopt)
                           : graph.lookup_node(partner, tail_item->labels.front(), std::nullopt);
          if (!found) return std::unexpected(ExecError::from_storage_read(std::move(found.error())));
          if (!*found) continue;
          auto ok = node_matches(run, *tail_item, **found, candidate);
          if (!ok) return std::unexpected(std::move(ok.error()));
          if (!*ok) continue;
          tail = std::move(**found);
        } else {
          if (partner != tail_bound->id) continue;
          tail = *tail_bound;
        }
        auto ok = properties_match(run, *rel, edge.properties, nullptr, candidate);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (!*ok) continue;
        Row r = candidate;
        r.bind(rel->to, RuntimeValue(std::move(tail)));
        if (rel->variable) r.bind(*rel->variable, RuntimeValue(std::move(edge)));
        next.push_back(std::move(r));
      }
    }
    candidates = std::move(next);
  }
  return candidates;
}

ExecResult<Row> apply_items(WriteRun& run, const std::vector<PlanSetItem>& items, Row row) {
  for (const auto& item : items) {
    auto next = set(run, item, std::move(row));
    if (!next) return next;
    row = std::move(*next);
  }
  return row;
}

}  // namespace

ExecResult<Rows> merge(WriteRun& run, const op::Merge& o, Row row) {
  Rows matches;
  {
    auto graph = run.pending_reader();
    auto found = match_pattern(run, *graph, o, row);
    if (!found) return std::unexpected(std::move(found.error()));
    matches = std::move(*found);
  }
  Rows out;
  if (matches.empty()) {
    auto created = create(run, o.pattern, std::move(row));
    if (!created) return std::unexpected(std::move(created.error()));
    auto done = apply_items(run, o.on_create, std::move(*created));
    if (!done) return std::unexpected(std::move(done.error()));
    out.push_back(std::move(*done));
    return out;
  }
  out.reserve(matches.size());
  for (auto& m : matches) {
    auto done = apply_items(run, o.on_match, std::move(m));
    if (!done) return std::unexpected(std::move(done.error()));
    out.push_back(std::move(*done));
  }
  return out;
}

}  // namespace velkor::query::writer
