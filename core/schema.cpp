// The property-name rule. It runs wherever a property definition is built from stored or user
// data, so no declared property can ever share a name with a node table's own columns (the
// system columns, and the "prop_" prefix the table gives every declared property).
#include "core/schema.h"

#include <fmt/format.h>

namespace velkor::core {

std::expected<void, CoreError> validate_property_name(std::string_view name) {
  if (name.empty()) return std::unexpected(CoreError::schema("property name must be non-empty"));
  if (name.starts_with("__")) {
    return std::unexpected(
        CoreError::schema(fmt::format("property name '{}' uses the reserved '__' prefix", name)));
  }
  if (name.starts_with("prop_")) {
    return std::unexpected(
        CoreError::schema(fmt::format("property name '{}' uses the reserved 'prop_' prefix", name)));
  }
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    return std::unexpected(CoreError::schema(
        fmt::format("property name '{}' collides with an engine-managed column", name)));
  }
  return {};
}

std::expected<PropertyDef, CoreError> PropertyDef::from_repr(PropertyDefRepr repr) {
  if (auto ok = validate_property_name(repr.name); !ok) return std::unexpected(ok.error());
  return PropertyDef(std::move(repr));
}

}  // namespace velkor::core
