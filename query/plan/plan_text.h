// Text form of a logical plan: one line per operator, children indented by two spaces below their
// parent (left input before right input). Used by tests and debugging; nothing parses it back.
#pragma once

#include <string>

#include "query/plan/logical_plan.h"

namespace velkor::query {

std::string plan_text(const LogicalPlan& plan);
// The one-line description of the operator alone (no children, no newline).
std::string plan_line(const LogicalPlan& plan);
std::string predicate_text(const PropertyPredicate& p);

}  // namespace velkor::query
