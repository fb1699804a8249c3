// The names a read plan's expressions use, as the expansions consult them.
#pragma once

#include <set>
#include <string>

#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Every variable read by an operator expression, including the variables read inside list and
// pattern comprehensions and EXISTS patterns, and the target variables of write items; a
// variable read only as the argument of `type()` or `length()` is left out, since those need
// no edge property, and so is one read only as the argument of `count()` without DISTINCT,
// which needs the variable bound to a value, none of what the value holds.
std::set<std::string> used_variables(const LogicalPlan& plan);

}  // namespace velkor::query::ops
