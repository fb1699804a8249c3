// The planner's pushed-down scan predicates, split between the storage read and the walker.
//
// Storage tests a stored value against an operand of the same stored kind only, while the query
// language compares integers with floats by value (`n.age = 30.0` holds for a stored 30). So a
// predicate goes to storage as it is only where the two agree (text and boolean operands, the
// null tests). A numeric equality or IN goes to storage as the list of stored values that can
// equal it (30 and 30.0 for either operand), which only narrows the scan: the walker tests the
// nodes storage returns again with the evaluator's equality. Numeric ranges are applied by the
// walker alone. The result never depends on whether the optimiser pushed a filter down.
#pragma once

#include <vector>

#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/sst/predicates.h"

namespace velkor::query::walker {

struct ScanPredicates {
  std::vector<storage::ValuePredicate> storage;  // applied by the label scan
  std::vector<PropertyPredicate> rest;           // applied here, to each scanned node (numeric
                                                 // equalities also narrow the storage scan)

  // Whether the node passes every predicate of `rest`.
  bool matches_rest(const NodeValue& node) const;
};

ScanPredicates split_scan_predicates(const std::vector<PropertyPredicate>& predicates);

}  // namespace velkor::query::walker
