/*
 * Two recursive walks over an expression tree: one collects the property names read from each
 * variable, the other blanks one variable's name in its own copy of the tree.
 */
#include "query/exec/ops/properties_read.h"

#include "query/plan/expr_vars.h"

namespace velkor::query::ops {

namespace {

void unname(Expr& e, const std::string& name) {
  if (auto* v = e.get_if<VariableExpr>(); v && v->name.name == name) {
    v->name.name.clear();
    return;
  }
  for_each_operand_mut(e, [&](Expr& x) { unname(x, name); });
}

}  // namespace


void properties_read(const Expr& e, const std::map<std::string, std::uint64_t>& vars,
                     std::vector<std::optional<std::set<std::string>>>& out) {
  // Tested before the bare-variable case: descending into `n.age` would reach `n` itself and reset
  // its set as if the whole node were read.
  if (auto vp = variable_property(e)) {
    // An entry once reset stays reset, whatever properties are read later.
    if (auto it = vars.find(vp->first); it != vars.end() && out[it->second] && vp->second != "_id") {
      out[it->second]->insert(vp->second);
    }
    return;
  }
  if (const auto* v = e.get_if<VariableExpr>()) {
    if (auto it = vars.find(v->name.name); it != vars.end()) out[it->second].reset();
    return;
  }
  for_each_operand(e, [&](const Expr& x) { properties_read(x, vars, out); });
}

Expr without_name(Expr e, const std::string& name) {
  unname(e, name);
  return e;
}

}  // namespace velkor::query::ops
