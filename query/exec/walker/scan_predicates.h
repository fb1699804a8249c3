// The planner's pushed-down scan predicates, split between the storage read and the walker.
//
// Storage tests a stored value against an operand of the same stored kind only, while the query
// language compares integers with floats by value (`n.age = 30.0` holds for a stored 30). So a
// predicate goes to storage only where the two agree (text and boolean operands, the null
// tests); a numeric one is applied by the walker to the scanned nodes with the evaluator's
// comparison, and the result never depends on whether the optimiser pushed a filter down.
#pragma once

#include <vector>

#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/sst/predicates.h"

namespace velkor::query::walker {

struct ScanPredicates {
  std::vector<storage::ValuePredicate> storage;  // applied by the label scan
  std::vector<PropertyPredicate> rest;           // applied here, to each scanned node

  // Whether the node passes every predicate of `rest`.
  bool matches_rest(const NodeValue& node) const;
};

ScanPredicates split_scan_predicates(const std::vector<PropertyPredicate>& predicates);

}  // namespace velkor::query::walker
