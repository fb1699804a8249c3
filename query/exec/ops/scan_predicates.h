// The planner's pushed-down scan predicates, split between the storage read and the executor.
//
// Each predicate's operands are resolved when the scan starts: literals as written, a parameter
// operand from the query's parameters. Storage tests a stored value against an operand of the
// same stored kind only, while the query language compares integers with floats by value
// (`n.age = 30.0` holds for a stored 30). So a predicate goes to storage as it is only where the
// two agree (text and boolean operands, the null tests). A numeric equality or IN goes to
// storage as the list of stored values that can equal it (30 and 30.0 for either operand),
// which only narrows the scan: the executor tests the nodes storage returns again with the
// evaluator's equality. A numeric range goes to storage as the bound every stored number that
// may pass it meets (integers and floats alike, taken as doubles), which only narrows the scan
// too. Operands storage cannot state (NULL, NaN, lists, maps, temporal values) are applied by
// the executor alone. The result never depends on whether the optimiser pushed a filter down.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/read/snapshot.h"

namespace velkor::query::ops {

// One predicate with its operands resolved: for In, the list's elements (none when a parameter
// list is not a list, so nothing passes).
struct ScanTest {
  std::string property;
  PredicateOp op = PredicateOp::Eq;
  std::vector<RuntimeValue> operands;
  bool exact_in_storage = false;  // storage applies exactly this test; the executor skips it
  std::size_t column = 0;         // where `property` stands in ScanPredicates::properties()
};

struct ScanPredicates {
  std::vector<storage::ValuePredicate> storage;  // applied by the label scan
  std::vector<ScanTest> tests;                   // every predicate
  // The failure of resolving a parameter operand (a parameter the query was not given): the
  // scan fails with it once a node reaches the test, as a filter over the scan would.
  std::optional<ExecError> unresolved;

  // Whether the node passes every test storage does not apply exactly.
  std::expected<bool, ExecError> matches_rest(const NodeValue& node) const;
  // Whether the node passes every test, storage's included.
  std::expected<bool, ExecError> matches_all(const NodeValue& node) const;
  // As `matches_rest`, for a node read by columns: `values` are its values of `properties()`
  // (asked once by the caller, not once per node), null where it has none.
  std::expected<bool, ExecError> matches_rest(std::span<const core::PropertyValue* const> values) const;
  // The properties the tests read, each once, in name order.
  std::vector<std::string> properties() const;
};

ScanPredicates split_scan_predicates(const std::vector<PropertyPredicate>& predicates,
                                     const Params& params, const ExecContext& ctx);

}  // namespace velkor::query::ops
