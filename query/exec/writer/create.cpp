// CREATE: new nodes and relationships of one row, in item order, each staged before the next.
// An explicit `_id` is not compared with stored nodes: creating a node with a stored node's id
// replaces that node when the batch commits.
#include <fmt/format.h>

#include "platform/text/uuid.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/key.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

// Only the row is consulted, so an endpoint must have been bound by an earlier clause or by a node
// item that comes before the relationship in the list.
ExecResult<core::NodeId> resolve_endpoint(const Row& row, const std::string& alias) {
  const RuntimeValue* v = row.get(alias);
  if (v == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` is not bound", alias)));
  }
  if (const NodeValue* n = v->as_node()) return n->id;
  return std::unexpected(ExecError::runtime(
      fmt::format("CREATE/MERGE source/target `{}` must be a Node, got {}", alias, v->type_name())));
}

// Evaluates the item's property list into both maps; a node item's `_id` becomes its id.
ExecResult<void> add_properties(const WriteRun& run, const CreateItem& item, const Row& row, bool node,
                                core::PropertyMap& stored, ValueMap& values, std::optional<core::NodeId>& id) {
  // Each expression sees the row as it was before this item's own variable is bound, so an item
  // cannot refer to itself.
  for (const auto& [name, e] : item.properties) {
    auto v = expr::evaluate(e, row, run.params, run.ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    // The id travels apart from the properties: it enters neither map, and it replaces an id that
    // a spread map has already set.
    if (node && name == "_id") {
      auto parsed = node_id_from_value(*v, e.span);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      id = *parsed;
      continue;
    }
    // Conversion has to come before `*v` is moved into `values` below. The two maps hold the same
    // entry in two forms, `stored` for staging and `values` for the element bound in the row.
    auto s = to_storable(*v, e);
    if (!s) return std::unexpected(ExecError::runtime(std::move(s.error())));
    stored.insert(name, std::move(*s));
    values.insert_or_assign(name, std::move(*v));
  }
  return {};
}

ExecResult<void> create_node(WriteRun& run, const CreateItem& item, Row& row) {
  const std::string& alias = *item.variable;
  // An alias that is already bound is reused and nothing is staged, so in `MATCH (a) CREATE
  // (a)-[:R]->(b)` only `b` and the relationship are new.
  if (row.contains(alias)) return {};
  core::PropertyMap stored;
  NodeValue node;
  std::optional<core::NodeId> id;
  // The spread map goes first, so a property written out in the item overrides the spread's entry
  // of the same name in the bound node.
  if (item.spread) {
    if (auto ok = spread_properties(*item.spread, row, run, stored, node.properties, id); !ok) return ok;
  }
  if (auto ok = add_properties(run, item, row, true, stored, node.properties, id); !ok) return ok;
  node.id = id ? *id : core::NodeId(platform::text::uuid_v7());
  node.labels = LabelSet(item.labels.begin(), item.labels.end());
  const core::Schema& schema = run.schema();
  for (const auto& label : item.labels) {
    auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const auto& p : def->second.properties) {
      if (!p.unique()) continue;
      const core::PropertyValue* value = stored.find(p.name());
      // A node without the property is not compared, so a unique property may be missing from many
      // nodes.
      if (value == nullptr) continue;
      auto holder = unique_holder(run, label, p.name(), *value, std::nullopt);
      // Two separate outcomes: the outer test is a lookup that failed, the inner one a lookup that
      // found a holder.
      if (!holder) return std::unexpected(std::move(holder.error()));
      if (*holder) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} = {} already exists (unique constraint)", label, p.name(), value->debug_string())));
      }
    }
  }
  // Runs once both property sources are merged, and before staging, so a rejected node is never
  // staged.
  if (auto ok = check_not_null(schema, node.labels, stored); !ok) return ok;
  // A node under a generated id is new to every row; one given its `_id` may replace a node
  // that rows still hold, so the run remembers it.
  if (auto ok = run.stage_node(node, stored, id.has_value()); !ok) return ok;
  // Binding comes last because it moves `node` away; from here on, later items can use the alias
  // as an endpoint.
  row.bind(alias, RuntimeValue(std::move(node)));
  return {};
}

ExecResult<void> create_relationship(WriteRun& run, const CreateItem& item, Row& row) {
  auto source = resolve_endpoint(row, item.from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve_endpoint(row, item.to);
  if (!target) return std::unexpected(std::move(target.error()));
  RelValue rel;
  rel.edge_type = item.rel_type;
  // `from` and `to` follow the written order, while `src` and `dst` follow the arrow:
  // `(a)<-[:R]-(b)` has from `a` and to `b`, and is staged with src `b` and dst `a`.
  switch (item.direction) {
    case Direction::Right: rel.src = *source, rel.dst = *target; break;
    case Direction::Left: rel.src = *target, rel.dst = *source; break;
    default: return std::unexpected(ExecError::runtime("CREATE relationship must be directed"));
  }
  core::PropertyMap stored;
  std::optional<core::NodeId> id;
  if (item.spread) {
    if (auto ok = spread_properties(*item.spread, row, run, stored, rel.properties, id); !ok) return ok;
    if (id) return std::unexpected(ExecError::runtime("_id is not valid on a relationship CREATE"));
  }
  if (auto ok = add_properties(run, item, row, false, stored, rel.properties, id); !ok) return ok;
  if (auto ok = run.stage_edge(rel, stored); !ok) return ok;
  // A relationship without a variable is staged all the same, but leaves the row unchanged.
  if (item.variable) row.bind(*item.variable, RuntimeValue(std::move(rel)));
  return {};
}

}  // namespace

// One row passes through all items by reference, so list order matters. The first failure ends the
// loop, and what earlier items staged is not undone here.
ExecResult<Row> create(WriteRun& run, const std::vector<CreateItem>& items, Row row) {
  for (const auto& item : items) {
    auto ok = item.kind == CreateItem::Kind::Node ? create_node(run, item, row)
                                                  : create_relationship(run, item, row);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return row;
}

}  // namespace velkor::query::writer
