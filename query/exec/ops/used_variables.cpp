// The variables a plan reads, as the expansions consult them.
#include "query/exec/ops/used_variables.h"

#include "query/plan/expr_vars.h"

namespace velkor::query::ops {

std::set<std::string> used_variables(const LogicalPlan& plan) {
  std::set<std::string> out;
  // Every operator expression, looked at as a whole: comprehensions and EXISTS patterns
  // included, so a node or relationship reached only through them still counts as read.
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    for_each_operator_expr(*p, [&](const Expr& e) { free_variables(e, out); });
    for (const LogicalPlan* c : p->children()) stack.push_back(c);
  }
  plan.collect_variables(out);  // adds the targets of write items
  return out;
}

}  // namespace velkor::query::ops
