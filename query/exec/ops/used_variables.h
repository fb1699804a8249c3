// The names a read plan's expressions use, as the expansions consult them.
#pragma once

#include <set>
#include <string>

#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Every variable read by an operator expression, including the variables read inside list and
// pattern comprehensions and EXISTS patterns, and the target variables of write items; a
// variable read only as the argument of `type()`, `length()` or `size()` is left out, since those
// need no edge property, and so is one read only as the argument of `count()` without DISTINCT
// (an aggregate's included) or of `IS [NOT] NULL`, which need the variable bound to a value, none
// of what the value holds: a path read only so holds its nodes as the hops made them. A node an
// expansion hands on counts as read wherever what it hands it to is: the source of a walk that
// may take no hop where its target is read, and both ends of a step whose path is read. A write
// query without RETURN reads every binding of its rows: they are its result.
std::set<std::string> used_variables(const LogicalPlan& plan);

}  // namespace velkor::query::ops
