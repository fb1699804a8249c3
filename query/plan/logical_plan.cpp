// LogicalPlan's names, children and variable collection. Names come from one table in the
// variant's order (its length asserted against the variant); children are found by the fields an
// operator has (left and right, or input), so a new operator with the usual fields needs no
// change here.
#include "query/plan/logical_plan.h"

#include "platform/variant/overloaded.h"
#include "query/plan/expr_vars.h"

namespace velkor::query {

using platform::Overloaded;

// Each kind has its own case, and a value outside the enum falls through to "?".
std::string_view aggregate_kind_name(AggregateKind k) {
  switch (k) {
    case AggregateKind::Count: return "count";
    case AggregateKind::Sum: return "sum";
    case AggregateKind::Avg: return "avg";
    case AggregateKind::Min: return "min";
    case AggregateKind::Max: return "max";
    case AggregateKind::Collect: return "collect";
  }
  return "?";
}

// The flag checks run before the table lookup, so a flagged operator gets its own name. An
// `Expand` with `optional` set returns "OptionalExpand"; without it, the variant index 3 selects
// "Expand".
std::string_view LogicalPlan::name() const {
  static constexpr std::string_view kNames[] = {
      "NodeScan", "NodeById", "NodeByPropertyValue", "Expand", "Filter", "Project", "Aggregate",
      "TopN", "Distinct", "Union", "Unwind", "Empty", "CrossProduct", "HashJoin", "HashSemiJoin",
      "Argument", "SemiApply", "PatternList", "Create", "Merge", "Set", "Remove", "Delete",
      "MultiwayJoin", "EdgeTypeCount"};
  // Checks the length only. Two names swapped in the table would still compile and mislabel both
  // operators.
  static_assert(std::size(kNames) == std::variant_size_v<Op>, "one name per plan operator, in the variant's order");
  if (auto* e = get_if<op::Expand>(); e && e->optional) return "OptionalExpand";
  if (auto* p = get_if<op::Project>(); p && p->distinct) return "ProjectDistinct";
  if (auto* u = get_if<op::Union>(); u && u->all) return "UnionAll";
  if (auto* h = get_if<op::HashSemiJoin>(); h && h->anti) return "AntiHashSemiJoin";
  if (auto* s = get_if<op::SemiApply>(); s && s->anti) return "AntiSemiApply";
  if (auto* d = get_if<op::Delete>(); d && d->detach) return "DetachDelete";
  return kNames[op.index()];
}

// The children are picked at compile time from the fields each operator type has. The pointers are
// not owned by the caller and go stale once the plan replaces that child.
std::vector<LogicalPlan*> LogicalPlan::mutable_children() {
  return std::visit(
      [](auto& o) -> std::vector<LogicalPlan*> {
        using T = std::decay_t<decltype(o)>;
        // Tested before `input`, so an operator with both would report only `left` and `right`.
        // The left child comes first in the result.
        if constexpr (requires { o.left; }) {
          return {o.left.get(), o.right.get()};
        } else if constexpr (requires { o.input; }) {
          return {o.input.get()};
        } else {
          (void)sizeof(T);
          return {};
        }
      },
      op);
}

std::vector<const LogicalPlan*> LogicalPlan::children() const {
  // Reuses the lookup above so that the fields are examined in one place; the cast is not used to
  // change anything, and the pointers become const again on return.
  auto m = const_cast<LogicalPlan*>(this)->mutable_children();
  return {m.begin(), m.end()};
}

// Looks at this operator alone. A `Project` above a `Create` returns false, so a question about a
// whole plan needs a walk over its children.
bool LogicalPlan::is_write() const {
  return is<op::Create>() || is<op::Merge>() || is<op::Set>() || is<op::Remove>() ||
         is<op::Delete>();
}

// Adds the names visible above this operator to `out` without clearing it. The last, generic case
// passes on what the input binds, and an operator type without an `input` field does not compile
// there, so a new leaf needs its own case.
void LogicalPlan::bound_variables(std::set<std::string>& out) const {
  std::visit(
      Overloaded{
          [&](const op::NodeScan& o) { out.insert(o.alias); },
          [&](const op::NodeById& o) {
            o.input->bound_variables(out);
            out.insert(o.alias);
          },
          [&](const op::NodeByPropertyValue& o) {
            o.input->bound_variables(out);
            out.insert(o.alias);
          },
          [&](const op::Expand& o) {
            o.input->bound_variables(out);
            out.insert(o.to);
            if (o.rel_variable) out.insert(*o.rel_variable);
            // The path is bound by the hop too: predicates on it must stay above.
            if (o.path_variable) out.insert(*o.path_variable);
          },
          [&](const op::Project& o) {
            // With `replace` set, only the projected names survive and the input's variables end
            // here; otherwise the items are added to them.
            if (!o.replace) o.input->bound_variables(out);
            for (const auto& [e, n] : o.items) out.insert(n);
          },
          [&](const op::Aggregate& o) {
            // The input is not visited: after grouping, only the key names and the aggregate
            // aliases remain visible.
            for (const auto& [e, n] : o.keys) out.insert(n);
            for (const auto& a : o.aggregates) out.insert(a.alias);
          },
          [&](const op::Union& o) {
            // Only names bound on both sides count: a, b on the left and b, c on the right give b.
            // The sides need sets of their own, because `out` may already hold names from
            // elsewhere.
            std::set<std::string> l, r;
            o.left->bound_variables(l);
            o.right->bound_variables(r);
            for (const auto& n : l) {
              if (r.contains(n)) out.insert(n);
            }
          },
          [&](const op::Unwind& o) {
            o.input->bound_variables(out);
            out.insert(o.alias);
          },
          [&](const op::Empty&) {},
          [&](const op::CrossProduct& o) {
            o.left->bound_variables(out);
            o.right->bound_variables(out);
          },
          [&](const op::HashJoin& o) {
            o.left->bound_variables(out);
            o.right->bound_variables(out);
          },
          [&](const op::HashSemiJoin& o) { o.left->bound_variables(out); },
          [&](const op::SemiApply& o) { o.left->bound_variables(out); },
          [&](const op::Argument& o) { out.insert(o.variables.begin(), o.variables.end()); },
          [&](const op::PatternList& o) {
            // The right side's variables are left out, as for `HashSemiJoin` and `SemiApply`
            // above; only the alias is added to what the left side binds.
            o.left->bound_variables(out);
            out.insert(o.alias);
          },
          [&](const op::Create& o) {
            o.input->bound_variables(out);
            // An item may repeat a name the input already binds; the set absorbs the duplicate.
            for (const auto& it : o.items) {
              if (it.variable) out.insert(*it.variable);
            }
          },
          [&](const op::Merge& o) {
            o.input->bound_variables(out);
            for (const auto& it : o.pattern) {
              if (it.variable) out.insert(*it.variable);
            }
          },
          [&](const op::MultiwayJoin& o) {
            for (const auto& v : o.vars) out.insert(v.name);
          },
          [&](const op::EdgeTypeCount& o) { out.insert(o.alias); },
          [&](const auto& o) { o.input->bound_variables(out); },  // Filter, TopN, Distinct, writes
      },
      op);
}

// Passes on the root of each expression this operator holds; descending into it is up to `fn`, and
// child operators are not visited. The generic case at the end ignores an operator silently, so a
// new one that holds expressions needs a case here.
void for_each_operator_expr(const LogicalPlan& plan, const std::function<void(const Expr&)>& fn) {
  auto create_items = [&](const std::vector<CreateItem>& items) {
    for (const auto& it : items) {
      for (const auto& [k, v] : it.properties) fn(v);
    }
  };
  auto set_items = [&](const std::vector<PlanSetItem>& items) {
    for (const auto& it : items) {
      // An item without a value has no expression to pass on; its variable is picked up by
      // `collect_variables` instead.
      if (it.value) fn(*it.value);
    }
  };
  std::visit(Overloaded{
                 [&](const op::NodeById& o) { fn(o.id); },
                 [&](const op::NodeByPropertyValue& o) { fn(o.value); },
                 [&](const op::Filter& o) { fn(o.predicate); },
                 [&](const op::Project& o) {
                   for (const auto& [e, n] : o.items) fn(e);
                 },
                 [&](const op::Aggregate& o) {
                   for (const auto& [e, n] : o.keys) fn(e);
                   for (const auto& a : o.aggregates) {
                     if (a.argument) fn(*a.argument);
                   }
                 },
                 [&](const op::TopN& o) {
                   for (const auto& s : o.sort_items) fn(s.expr);
                 },
                 [&](const op::Unwind& o) { fn(o.expr); },
                 [&](const op::PatternList& o) { fn(o.projection); },
                 [&](const op::HashJoin& o) {
                   // Each key pair holds one expression per side, and both are passed, left first.
                   for (const auto& [l, r] : o.keys) {
                     fn(l);
                     fn(r);
                   }
                   if (o.residual) fn(*o.residual);
                 },
                 [&](const op::HashSemiJoin& o) {
                   for (const auto& [l, r] : o.keys) {
                     fn(l);
                     fn(r);
                   }
                   if (o.residual) fn(*o.residual);
                 },
                 [&](const op::Create& o) { create_items(o.items); },
                 [&](const op::Merge& o) {
                   create_items(o.pattern);
                   set_items(o.on_create);
                   set_items(o.on_match);
                 },
                 [&](const op::Set& o) { set_items(o.items); },
                 [&](const op::Delete& o) {
                   for (const auto& e : o.targets) fn(e);
                 },
                 [&](const op::MultiwayJoin& o) {
                   for (const auto& e : o.filters) fn(e);
                 },
                 [&](const auto&) {},
             },
             plan.op);
}

// Gathers names from the whole subtree, whether or not they are visible at the top, which is what
// sets it apart from `bound_variables`. Expressions are searched with `collect_expr_variables`, so
// names used only inside an EXISTS or a comprehension are not included.
void LogicalPlan::collect_variables(std::set<std::string>& out) const {
  for_each_operator_expr(*this, [&](const Expr& e) { collect_expr_variables(e, out); });
  // Variables an operator writes to without an expression naming them.
  auto set_targets = [&](const std::vector<PlanSetItem>& items) {
    // For `SET a.x = 1` the value holds no variable, so a would be missed without this.
    for (const auto& it : items) out.insert(it.variable);
  };
  std::visit(Overloaded{
                 [&](const op::Merge& o) {
                   set_targets(o.on_create);
                   set_targets(o.on_match);
                 },
                 [&](const op::Set& o) { set_targets(o.items); },
                 [&](const op::Remove& o) {
                   // `Remove` has no case in `for_each_operator_expr`, so this is the only place
                   // its variables are collected.
                   for (const auto& it : o.items) out.insert(it.variable);
                 },
                 [&](const auto&) {},
             },
             op);
  for (const LogicalPlan* c : children()) c->collect_variables(out);
}

// Counts operators on the longest path from the root, so a lone operator has depth 1. A `Filter`
// over a `HashJoin` of two scans puts 1, 2 and twice 3 on the stack and returns 3. The explicit
// stack keeps a very deep plan from exhausting the call stack.
std::size_t plan_depth(const LogicalPlan& plan) {
  std::size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, std::size_t>> stack{{&plan, 1}};
  while (!stack.empty()) {
    // Copies the entry, so `p` and `d` remain valid after the pop and while new entries are
    // pushed.
    auto [p, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    for (const LogicalPlan* c : p->children()) stack.emplace_back(c, d + 1);
  }
  return deepest;
}

}  // namespace velkor::query
