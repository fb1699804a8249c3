// Which properties of which variables an expression reads: what a read by columns must fetch
// for a filter to see the values it tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/ast/expr.h"

namespace velkor::query::ops {

// Adds to `out[v]` each property of variable v (by `vars`, name to index) that `e` reads;
// resets `out[v]` where `e` reads v other than by a property (the node is then read whole).
// `_id` is no stored property: it is never added.
void properties_read(const Expr& e, const std::map<std::string, std::uint64_t>& vars,
                     std::vector<std::optional<std::set<std::string>>>& out);

// `e` with every read of the variable `name` unnamed: two relationships' conditions that read
// alike then print alike.
Expr without_name(Expr e, const std::string& name);

}  // namespace velkor::query::ops
