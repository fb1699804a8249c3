// The predicate test of the label scan, for memtable and table rows alike.
#pragma once

#include <span>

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

}  // namespace velkor::storage::read
