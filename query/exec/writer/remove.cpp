// REMOVE: a property of a node or relationship, or labels of a node, from the element's current
// state (the run's last staged version, else the row's copy); the element is staged whole, even
// when nothing was removed, and rebound in the row.
#include <fmt/format.h>

#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

// The node is changed in two forms: `stored`, which goes to the store, and `node.properties`,
// which the run remembers and the row binds. The key has to leave both, or later reads of the row
// would disagree with the staged record.
ExecResult<Row> remove_property(WriteRun& run, const PlanRemoveItem& item, Row row) {
  const RuntimeValue* bound = row.get(item.variable);
  if (const NodeValue* n = bound ? bound->as_node() : nullptr) {
    NodeValue node = run.current(*n);
    // Every label the node holds is checked before anything is staged. The test looks only at the
    // schema, so removing a NOT NULL property is refused even on a node that has no such key.
    for (const auto& label : node.labels) {
      auto def = run.schema().labels.find(label);
      if (def == run.schema().labels.end()) continue;
      for (const auto& p : def->second.properties) {
        if (p.name() == item.key && !p.nullable()) {
          return std::unexpected(ExecError::constraint_violation(fmt::format(
              "{}.{} is declared NOT NULL and cannot be removed (not-null constraint)", label, item.key)));
        }
      }
    }
    // Conversion covers the whole map, so one value without a stored form fails the REMOVE,
    // whichever key was named.
    auto stored = check_round_trip(node.properties);
    if (!stored) return std::unexpected(std::move(stored.error()));
    stored->erase(item.key);
    node.properties.erase(item.key);
    if (auto ok = run.stage_node(node, *stored); !ok) return std::unexpected(std::move(ok.error()));
    row.bind(item.variable, RuntimeValue(std::move(node)));
    return row;
  }
  // Relationships take the same steps without the label loop, as the NOT NULL rules read here are
  // declared per label.
  if (const RelValue* r = bound ? bound->as_rel() : nullptr) {
    RelValue rel = run.current(*r);
    auto stored = check_round_trip(rel.properties);
    if (!stored) return std::unexpected(std::move(stored.error()));
    stored->erase(item.key);
    rel.properties.erase(item.key);
    if (auto ok = run.stage_edge(rel, *stored); !ok) return std::unexpected(std::move(ok.error()));
    row.bind(item.variable, RuntimeValue(std::move(rel)));
    return row;
  }
  return std::unexpected(ExecError::runtime(fmt::format("REMOVE target `{}` must be a Node or Relationship, got {}",
                                                        item.variable, optional_debug_text(bound))));
}

ExecResult<Row> remove_labels(WriteRun& run, const PlanRemoveItem& item, Row row) {
  const RuntimeValue* bound = row.get(item.variable);
  const NodeValue* n = bound ? bound->as_node() : nullptr;
  if (n == nullptr) {
    return std::unexpected(ExecError::runtime(
        fmt::format("REMOVE {}:Label target must be a Node, got {}", item.variable, optional_debug_text(bound))));
  }
  NodeValue node = run.current(*n);
  // Erasing a label the node lacks changes nothing. No constraint is probed, since those checked
  // in these clauses belong to labels, and losing one adds none.
  for (const auto& label : item.labels) node.labels.erase(label);
  auto stored = check_round_trip(node.properties);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto ok = run.stage_node(node, *stored); !ok) return std::unexpected(std::move(ok.error()));
  row.bind(item.variable, RuntimeValue(std::move(node)));
  return row;
}

}  // namespace

ExecResult<Row> remove(WriteRun& run, const PlanRemoveItem& item, Row row) {
  // Refreshing comes before dispatch, so both helpers see this run's last version. An unbound
  // variable passes here and is reported by the helper.
  if (auto fresh = run.refresh(row, item.variable); !fresh) return std::unexpected(std::move(fresh.error()));
  return item.kind == PlanRemoveItem::Kind::Labels ? remove_labels(run, item, std::move(row))
                                                   : remove_property(run, item, std::move(row));
}

}  // namespace velkor::query::writer
