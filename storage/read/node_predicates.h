// The predicate test and the property projection of node reads, for memtable and table rows alike.
#pragma once

#include <set>
#include <span>
#include <string>

#include "core/property_value.h"
#include "storage/sst/predicates.h"

namespace velkor::storage::read {

// True when every predicate holds on `properties`, tested in order; a property the map lacks is
// tested as absent (only IsNull passes). An empty list gives true.
inline bool node_matches_predicates(const core::PropertyMap& properties, std::span<const PropertyPredicate> predicates) {
  for (const auto& p : predicates) {
    if (!p.matches(properties.find(p.property()))) return false;
  }
  return true;
}

// Drops from `properties` every property not in `keep`.
inline void keep_properties(core::PropertyMap& properties, const std::set<std::string>& keep) {
  core::PropertyMap kept;
  for (const auto& [name, value] : properties) {
    if (keep.contains(name)) kept.insert(name, value);
  }
  properties = std::move(kept);
}

}  // namespace velkor::storage::read
