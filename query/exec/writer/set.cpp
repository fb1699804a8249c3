// SET: one item on one row. The element is rebuilt from its current state (the run's last
// staged version, else the row's copy), changed, staged whole and rebound in the row.
#include <fmt/format.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

ExecError violation(std::string message) { return ExecError::constraint_violation(std::move(message)); }

// Probes `property` of every declared label in `labels` that declares it unique.
ExecResult<void> probe_unique(const WriteRun& run, const LabelSet& labels, const std::string& property,
                              const core::PropertyValue& value, const core::NodeId& self) {
  // Labels the schema does not declare carry no constraints and are skipped. The first conflict
  // ends the probe, and a property that no label declares unique costs no lookup.
  const core::Schema& schema = run.schema();
  for (const auto& label : labels) {
    auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const auto& p : def->second.properties) {
      if (!p.unique() || p.name() != property) continue;
      // Passing `self` lets a node keep its own value: setting k to 5 on a node that already has 5
      // finds no other holder. Staged writes count too, so when one SET gives two nodes k = 5
      // under a unique k, the second row fails on the first row's write.
      auto holder = unique_holder(run, label, property, value, self);
      if (!holder) return std::unexpected(std::move(holder.error()));
      // Two layers are tested: the outer one says whether the lookup worked, the inner one whether
      // it found a holder.
      if (*holder) {
        return std::unexpected(violation(fmt::format("{}.{} = {} already held by another node (unique constraint)",
                                                     label, property, value.debug_string())));
      }
    }
  }
  return {};
}

ExecResult<Row> set_labels(WriteRun& run, const PlanSetItem& item, Row row) {
  const RuntimeValue* bound = row.get(item.variable);
  const NodeValue* n = bound ? bound->as_node() : nullptr;
  if (n == nullptr) {
    return std::unexpected(ExecError::runtime(
        fmt::format("SET {}:Label target must be a Node, got {}", item.variable, optional_debug_text(bound))));
  }
  NodeValue node = run.current(*n);
  // Collects only the labels that are new to the node. With {A} on the node and `SET n:A:B`,
  // inserting A reports false and `added` ends as {B}, so the checks below run for B alone.
  LabelSet added;
  for (const auto& label : item.labels) {
    if (node.labels.insert(label).second) added.insert(label);
  }
  auto stored = check_round_trip(node.properties);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Needs the complete converted map, because a property the new label requires may be one the
  // node has had all along.
  if (auto ok = check_not_null(run.schema(), added, *stored); !ok) return std::unexpected(std::move(ok.error()));
  // A new label that declares a property unique must not give the node a value another node of
  // that label already holds: the same probe as CREATE.
  for (const auto& [name, value] : *stored) {
    if (auto ok = probe_unique(run, added, name, value, node.id); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Staging comes after every check, so a constraint error leaves this row's change out of the
  // batch. It also precedes the bind, which moves `node` away.
  if (auto ok = run.stage_node(node, *stored); !ok) return std::unexpected(std::move(ok.error()));
  row.bind(item.variable, RuntimeValue(std::move(node)));
  return row;
}

ExecResult<Row> set_property(WriteRun& run, const PlanSetItem& item, Row row) {
  // The expression reads the row after `set` has refreshed it. For `SET n.c = n.c + 1` on two rows
  // holding the same node with c = 1, the first stages 2; the second row's copy still says 1, but
  // is rebound to 2 and yields 3.
  auto value = expr::evaluate(*item.value, row, run.params, run.ctx);
  if (!value) return std::unexpected(std::move(value.error()));
  // Makes a separate storable copy and leaves `value` intact, since both are needed later:
  // `storable` for the staged record, `value` for the element bound in the row.
  auto storable = to_storable(*value, *item.value);
  if (!storable) return std::unexpected(ExecError::runtime(std::move(storable.error())));
  const RuntimeValue* bound = row.get(item.variable);
  if (bound == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` is not bound", item.variable)));
  }
  if (const NodeValue* n = bound->as_node()) {
    NodeValue node = run.current(*n);
    // Runs against the labels of the current version, so a label added by an earlier SET item of
    // this run is covered as well.
    if (auto ok = probe_unique(run, node.labels, item.key, *storable, node.id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Only a null can break a NOT NULL rule here, so other values skip the schema walk. One label
    // declaring the property NOT NULL is enough to refuse, even if another allows null.
    if (storable->is_null()) {
      for (const auto& label : node.labels) {
        auto def = run.schema().labels.find(label);
        if (def == run.schema().labels.end()) continue;
        for (const auto& p : def->second.properties) {
          if (p.name() == item.key && !p.nullable()) {
            return std::unexpected(violation(fmt::format(
                "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)", label, item.key)));
          }
        }
      }
    }
    auto stored = check_round_trip(node.properties);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // `storable` and `value` are moved from here on, so the checks that read them must stay above.
    stored->insert(item.key, std::move(*storable));
    node.properties.insert_or_assign(item.key, std::move(*value));
    if (auto ok = run.stage_node(node, *stored); !ok) return std::unexpected(std::move(ok.error()));
    row.bind(item.variable, RuntimeValue(std::move(node)));
    return row;
  }
  // No unique or NOT NULL check applies on this branch: both are looked up through node labels.
  if (const RelValue* r = bound->as_rel()) {
    RelValue rel = run.current(*r);
    auto stored = check_round_trip(rel.properties);
    if (!stored) return std::unexpected(std::move(stored.error()));
    stored->insert(item.key, std::move(*storable));
    rel.properties.insert_or_assign(item.key, std::move(*value));
    if (auto ok = run.stage_edge(rel, *stored); !ok) return std::unexpected(std::move(ok.error()));
    row.bind(item.variable, RuntimeValue(std::move(rel)));
    return row;
  }
  return std::unexpected(ExecError::runtime(
      fmt::format("SET target `{}` must be a Node or Relationship, got {}", item.variable, bound->type_name())));
}

}  // namespace

ExecResult<Row> set(WriteRun& run, const PlanSetItem& item, Row row) {
  // Must run before the switch: `set_property` evaluates its expression against the row itself,
  // not against the copy that `run.current` returns.
  if (auto fresh = run.refresh(row, item.variable); !fresh) return std::unexpected(std::move(fresh.error()));
  switch (item.kind) {
    case PlanSetItem::Kind::Replace:
    case PlanSetItem::Kind::Merge:
      return std::unexpected(ExecError::runtime(fmt::format(
          "SET {} = {{...}} / += {{...}} land (use SET prop = value forms)", item.variable)));
    case PlanSetItem::Kind::Labels: return set_labels(run, item, std::move(row));
    case PlanSetItem::Kind::Property: return set_property(run, item, std::move(row));
  }
  // Reached only by a kind that matches no case above; the refreshed row is then passed on without
  // staging anything.
  return row;
}

}  // namespace velkor::query::writer
