// Storable values, the not-null check, the properties spread and the unique probe.
#include <fmt/format.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/key.h"
#include "query/exec/writer/writer.h"

namespace velkor::query::writer {

namespace {

// The stored form of `v`, or the kind name of the first value that has none (lists front to
// back, maps in key order, depth first).
std::expected<core::PropertyValue, std::string_view> convert(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  // Scalars are copied straight across, while lists and maps recurse, so a container is storable
  // only if everything inside it is. Null counts as storable here; whether a property may be null
  // is decided by the constraint checks.
  switch (v.kind()) {
    case K::Null: return core::PropertyValue();
    case K::Bool: return core::PropertyValue(*v.get_if<bool>());
    case K::Integer: return core::PropertyValue(*v.get_if<std::int64_t>());
    case K::Float: return core::PropertyValue(*v.get_if<double>());
    case K::String: return core::PropertyValue(*v.get_if<std::string>());
    case K::Date: return core::PropertyValue(*v.get_if<core::Date>());
    case K::DateTime: return core::PropertyValue(*v.get_if<core::DateTime>());
    case K::Bytes: return core::PropertyValue(*v.get_if<Bytes>());
    case K::Vector: return core::PropertyValue(*v.get_if<FloatVector>());
    case K::List: {
      std::vector<core::PropertyValue> out;
      out.reserve(v.get_if<ValueList>()->size());
      for (const auto& e : *v.get_if<ValueList>()) {
        auto c = convert(e);
        // Hands the inner error up unchanged, so the message names the offending value and not its
        // container: for [1, [2, n]] with n a node, the outer call reports the kind of n, not a
        // list.
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return core::PropertyValue(std::move(out));
    }
    case K::Map: {
      core::PropertyMap out;
      for (const auto& [k, e] : *v.get_if<ValueMap>()) {
        auto c = convert(e);
        if (!c) return c;
        out.insert(k, std::move(*c));
      }
      return core::PropertyValue(std::move(out));
    }
    // Graph elements have no stored form, at the top level or nested in a list or map.
    case K::Node:
    case K::Rel:
    case K::Path: return std::unexpected(v.type_name());
  }
  return std::unexpected(v.type_name());
}

}  // namespace

// `at` serves only the error text, pointing the user to the expression that produced the value.
// The conversion itself is the one `check_storable` uses.
std::expected<core::PropertyValue, std::string> to_storable(const RuntimeValue& v, const Expr& at) {
  auto c = convert(v);
  if (!c) {
    return std::unexpected(fmt::format(
        "property value at `{}` is {} — only scalars, lists, and string-keyed maps are storable", at.fmt(),
        c.error()));
  }
  return std::move(*c);
}

// For values that are already part of an element, where there is no query expression to quote.
std::expected<core::PropertyValue, std::string> check_storable(const RuntimeValue& v) {
  auto c = convert(v);
  if (!c) {
    return std::unexpected(
        fmt::format("{} is not storable (only scalars, lists, and string-keyed maps round-trip)", c.error()));
  }
  return std::move(*c);
}

// Rebuilds the full stored map, because staging writes whole elements and not single keys. The
// first value that cannot be converted fails the call, and an empty map gives an empty result.
ExecResult<core::PropertyMap> check_round_trip(const ValueMap& properties) {
  core::PropertyMap out;
  for (const auto& [name, value] : properties) {
    auto c = check_storable(value);
    if (!c) return std::unexpected(ExecError::runtime(fmt::format("property `{}` cannot round-trip: {}", name, c.error())));
    out.insert(name, std::move(*c));
  }
  return out;
}

ExecResult<void> check_not_null(const core::Schema& schema, const LabelSet& labels,
                                const core::PropertyMap& properties) {
  // The caller chooses which labels to enforce: `set_labels` passes just the newly added ones. An
  // empty set passes, and so does a label the schema does not declare.
  for (const auto& label : labels) {
    auto it = schema.labels.find(label);
    if (it == schema.labels.end()) continue;
    for (const auto& def : it->second.properties) {
      if (def.nullable()) continue;
      const core::PropertyValue* v = properties.find(def.name());
      // A missing key and a key holding null both break the rule, but are told apart so that the
      // message says which happened.
      if (v == nullptr) {
        return std::unexpected(ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but is missing (not-null constraint)", label, def.name())));
      }
      if (v->is_null()) {
        return std::unexpected(ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but was set to null (not-null constraint)", label, def.name())));
      }
    }
  }
  return {};
}

ExecResult<void> spread_properties(const Expr& spread, const Row& row, const WriteRun& run,
                                   core::PropertyMap& stored, ValueMap& values,
                                   std::optional<core::NodeId>& id) {
  auto v = expr::evaluate(spread, row, run.params, run.ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  // `map` points into `v`, which therefore has to outlive the loop.
  const ValueMap* map = v->get_if<ValueMap>();
  if (map == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("properties spread expects a MAP, got {}", v->type_name())));
  }
  for (const auto& [key, value] : *map) {
    // The `_id` entry goes through `continue` and so lands in neither map: it becomes the node's
    // identity, not a property. Without that key, `id` keeps whatever the caller put in it.
    if (key == "_id") {
      auto parsed = node_id_from_value(value, spread.span);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      id = *parsed;
      continue;
    }
    // Conversion comes before both inserts, so a failing key enters neither map. Keys handled
    // earlier stay in both, which means the maps are only partly filled after an error.
    auto s = to_storable(value, spread);
    if (!s) return std::unexpected(ExecError::runtime(std::move(s.error())));
    stored.insert(key, std::move(*s));
    // Replaces a value already present under the key, so for `values` the spread wins over what
    // the caller had entered before.
    values.insert_or_assign(key, value);
  }
  return {};
}

ExecResult<std::optional<core::NodeId>> unique_holder(const WriteRun& run, const std::string& label,
                                                      const std::string& property,
                                                      const core::PropertyValue& value,
                                                      const std::optional<core::NodeId>& exclude) {
  // A new snapshot is taken for each probe, so writes staged since the previous one are seen.
  // Reusing an older snapshot would miss a duplicate created earlier in the same query.
  auto holder = run.store.snapshot_with_pending().property_holders(label, property, value, exclude);
  if (!holder) return std::unexpected(ExecError::storage(std::move(holder.error())));
  // An empty optional means that no other node holds the value; the error path is kept for storage
  // failures, so callers must test both.
  return *holder;
}

}  // namespace velkor::query::writer
