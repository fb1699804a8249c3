// The evaluator, one case per expression kind.
//
// Internally a sub-expression's value is a `Val`: either a borrowed pointer into the row, the
// parameters, a comprehension's source list or a borrowed parent value, or an owned value.
// Reading `n.age` thus looks into the bound node without copying it; a value is copied only when
// it becomes part of a result, and every copy is charged to the evaluation's budget. Borrowed
// pointers never outlive what they point into: the row and the parameters are not changed while
// an evaluation runs, and a comprehension's variable is a scope (`Env::local`) over the row, not
// a copy of it, valid while the comprehension evaluates its filter and projection.
#include <algorithm>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/operators.h"
#include "query/exec/functions/builtins.h"

namespace velkor::query::expr {
namespace {

using K = RuntimeValue::Kind;

// Exactly one of the two members is in use: either `ref_` is set and `owned_` is empty, or `ref_`
// is null and `owned_` holds the value. `get`, `take` and the member functions choose by `ref_`
// alone, so any new way of making a Val must keep this rule.
class Val {
 public:
  Val(RuntimeValue v) : owned_(std::move(v)) {}  // NOLINT: an owned value
  // `v` must not be null: a Val with a null `ref_` and an empty `owned_` would count as owned, and
  // `get` would then read an empty optional. Callers therefore test a lookup's result before they
  // borrow it.
  static Val borrow(const RuntimeValue* v) { return Val(v); }
  // For an owned Val the reference points into the Val itself, so it is good only while that Val
  // lives and has not been moved from. For a borrowed one it lasts as long as the value pointed
  // at.
  const RuntimeValue& get() const { return ref_ ? *ref_ : *owned_; }
  bool borrowed() const { return ref_ != nullptr; }
  // Copies a borrowed value without charging it, since a Val does not know the budget. Evaluation
  // code goes through the free function `take` below, which charges first.
  RuntimeValue take() && { return ref_ ? *ref_ : std::move(*owned_); }
  // The entry `key` of this value's map, keeping the borrow when there is one.
  Val member(const RuntimeValue* entry) && {
    // A missing entry reads as NULL, not as an error.
    if (entry == nullptr) return Val(RuntimeValue());
    if (borrowed()) return borrow(entry);
    return Val(std::move(*const_cast<RuntimeValue*>(entry)));
  }
  // The entry of a node's or relationship's property map: the payload may be shared with other
  // values, so an owned one is copied, never moved from.
  Val shared_member(const RuntimeValue* entry) && {
    if (entry == nullptr) return Val(RuntimeValue());
    if (borrowed()) return borrow(entry);
    return Val(RuntimeValue(*entry));
  }

 private:
  explicit Val(const RuntimeValue* ref) : ref_(ref) {}
  // A borrowed Val leaves `owned_` empty, so making, moving and dropping one costs no variant
  // dispatch.
  const RuntimeValue* ref_ = nullptr;
  std::optional<RuntimeValue> owned_;
};

using ValResult = std::expected<Val, ExecError>;

// An owned result, built in place in the result (no intermediate Val to move and destroy).
ValResult owned(RuntimeValue v) { return ValResult(std::in_place, std::move(v)); }

// What a sub-expression is evaluated against. All nested scopes refer to the same `budget`, so a
// comprehension inside another draws on one allowance. The struct is filled by position, in
// `evaluate` and in `eval_comprehension`, so the order of the fields matters.
struct Env {
  const Row& row;
  const Params& params;
  const ExecContext& ctx;
  ValueBudget& budget;
  // A comprehension's variable, hiding a binding of the same name in the scopes outside.
  std::string_view local_name = {};
  const RuntimeValue* local_value = nullptr;
  // Scopes form a chain on the call stack: an inner Env points at the Env of the enclosing call,
  // which stays alive while the inner one is used. An Env with `outer` set must not be kept past
  // that call.
  const Env* outer = nullptr;

  const RuntimeValue* lookup(std::string_view name) const {
    // Walks from the innermost scope outwards, so the nearest variable wins. In `[x IN [1, 2] | [x
    // IN [x * 10] | x]]` the last `x` finds the inner element, 10 and then 20. The outermost Env
    // has no local value and is passed over.
    for (const Env* e = this; e != nullptr; e = e->outer) {
      if (e->local_value != nullptr && e->local_name == name) return e->local_value;
    }
    // The row comes last, so a comprehension's variable hides a row binding of the same name. A
    // null pointer means the name is bound nowhere, which callers report as an error; a binding
    // that holds NULL gives a pointer to a NULL value.
    return row.get(name);
  }
};

// Evaluates one expression, calling itself for the operands. The result may borrow from the row,
// the parameters or a comprehension's current element, so whoever keeps it beyond these must turn
// it into an owned value with `take` or `eval_owned`.
ValResult eval(const Expr& e, const Env& env);

// Takes a value out of a Val, charging the copy when it was borrowed.
EvalResult take(Val&& v, ValueBudget& budget) {
  // Only a borrowed value is copied here, so only that is charged, and the charge comes before the
  // copy. What an owned value cost is the concern of the step that built it.
  if (v.borrowed()) {
    if (auto ok = budget.charge_copy(v.get()); !ok) return std::unexpected(ok.error());
  }
  return std::move(v).take();
}

// For values that become part of a result: list elements, map entries, function arguments,
// projections and the final answer. Operands that are merely read go through `eval` and are not
// copied.
EvalResult eval_owned(const Expr& e, const Env& env) {
  auto v = eval(e, env);
  if (!v) return std::unexpected(std::move(v.error()));
  return take(std::move(*v), env.budget);
}

// An operand step's result, whose copying of elements out of the target is charged.
ValResult charged(RuntimeValue v, ValueBudget& budget) {
  if (auto ok = budget.charge_copy(v); !ok) return std::unexpected(ok.error());
  return owned(std::move(v));
}

// Tells an absent key (null pointer) from a key whose value is NULL (pointer to a NULL value).
// Parameters rely on this: one given as NULL evaluates to NULL, while one not given is an error.
// The pointer leads into the map and is good while the map is unchanged.
const RuntimeValue* find_in(const ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

ExecError unbound(const Identifier& name) {
  return ExecError::eval(fmt::format("binding `{}` not bound", name.name), name.span);
}

ValResult member_of(Val&& base, const std::string& key) {
  // `b` refers into `base`. The `std::move(base)` calls below only cast, so `b` and the entry
  // found through it are still valid when the member function starts.
  const RuntimeValue& b = base.get();
  switch (b.kind()) {
    case K::Map:
      return std::move(base).member(find_in(*b.get_if<ValueMap>(), key));
    case K::Node: {
      const NodeValue& n = *b.as_node();
      // `_id` is answered from the node's identity before the property map is looked at, so a
      // stored property of that name cannot be reached this way.
      if (key == "_id") return owned(RuntimeValue(n.id.to_string()));
      // This check must come before the lookup: in a node read in part, a property that was not
      // read would be missing from the map and would otherwise come out as NULL, as if the node
      // lacked it.
      if (!n.holds(key)) return std::unexpected(ExecError::node_read_in_part(fmt::format("property `{}`", key)));
      return std::move(base).shared_member(find_in(n.properties, key));
    }
    case K::Rel: {
      const RelValue& r = *b.as_rel();
      if (key == "_id") return owned(RuntimeValue(r.src.to_string() + ":" + r.dst.to_string()));
      return std::move(base).shared_member(find_in(r.properties, key));
    }
    // Any other kind, NULL included, has no members and gives NULL, so a chain such as `a.b.c`
    // yields NULL when `a.b` is NULL.
    default:
      return owned(RuntimeValue());
  }
}

ValResult eval_property(const PropertyAccess& p, const Env& env) {
  // `variable.key`, the common form, reads straight from the binding.
  if (const auto* var = p.base.get_if<VariableExpr>()) {
    // Gives the same answer as the general route below, with the same error for an unbound name,
    // but without a recursive call.
    const RuntimeValue* v = env.lookup(var->name.name);
    if (v == nullptr) return std::unexpected(unbound(var->name));
    return member_of(Val::borrow(v), p.key.name);
  }
  auto base = eval(p.base, env);
  if (!base) return base;
  return member_of(std::move(*base), p.key.name);
}

// Truth value of AND / OR / XOR operands: true, false, or unknown (none).
std::optional<bool> truth(const RuntimeValue& v) {
  // Anything that is not a boolean counts as unknown, not only NULL: `5 AND true` is NULL, and `5
  // AND false` is false.
  if (const bool* b = v.get_if<bool>()) return *b;
  return std::nullopt;
}

RuntimeValue logic(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  std::optional<bool> a = truth(l), b = truth(r);
  switch (op) {
    case BinaryOp::And:
      // An empty optional equals neither false nor true, so this test is met only by an operand
      // known to be false. One such operand settles AND whatever the other is: `NULL AND false` is
      // false, while `NULL AND true` falls through to NULL. OR mirrors this with true.
      if (a == false || b == false) return RuntimeValue(false);
      if (a && b) return RuntimeValue(true);
      return RuntimeValue();
    case BinaryOp::Or:
      if (a == true || b == true) return RuntimeValue(true);
      if (a && b) return RuntimeValue(false);
      return RuntimeValue();
    default:  // Xor
      // XOR has no operand that settles it alone, so both must be known: `NULL XOR true` is NULL.
      if (a && b) return RuntimeValue(*a != *b);
      return RuntimeValue();
  }
}

ValResult eval_case(const CaseExpr& c, const Env& env) {
  if (c.operand) {
    // The operand is evaluated once and compared with each WHEN in turn. The first match ends the
    // search, so later WHENs and the other THENs are not evaluated and cannot fail.
    auto operand = eval(**c.operand, env);
    if (!operand) return operand;
    for (const CaseBranch& br : c.branches) {
      auto when = eval(br.when, env);
      // `CASE NULL WHEN NULL` therefore goes to ELSE, while `CASE 1 WHEN 1.0` matches, since
      // integers and floats are compared as numbers.
      if (!when) return when;
      // values_equal is false for a NULL on either side.
      if (values_equal(operand->get(), when->get())) return eval(br.then, env);
    }
  } else {
    for (const CaseBranch& br : c.branches) {
      auto when = eval(br.when, env);
      if (!when) return when;
      if (is_true(when->get())) return eval(br.then, env);
    }
  }
  if (c.otherwise) return eval(**c.otherwise, env);
  return owned(RuntimeValue());
}

ValResult eval_comprehension(const ListComprehension& lc, const Env& env) {
  // The source is evaluated in the outer scope: in `[x IN x | x]` the second `x` is the outer
  // binding. `source` has to stay alive for the whole loop, because `list` and every `element`
  // point into it.
  auto source = eval(lc.list, env);
  if (!source) return source;
  const RuntimeValue& s = source->get();
  if (s.is_null()) return owned(RuntimeValue());
  const ValueList* list = s.get_if<ValueList>();
  if (list == nullptr) {
    return std::unexpected(ExecError::eval(
        fmt::format("list comprehension requires a list, got {}", s.type_name()), lc.list.span));
  }
  // Pays for one slot per source element, since that is what `reserve` takes below, even if the
  // filter keeps few. A source of 1000 elements with 3 kept is charged for 1000 slots.
  if (auto ok = env.budget.charge(1, list_bytes(list->size())); !ok) return std::unexpected(ok.error());
  ValueList out;
  out.reserve(list->size());
  for (const RuntimeValue& element : *list) {
    // A new scope for each element, pointing at the element in place, so filtering copies nothing.
    Env inner{env.row, env.params, env.ctx, env.budget, lc.variable.name, &element, &env};
    if (lc.where) {
      auto keep = eval(*lc.where, inner);
      if (!keep) return keep;
      if (!is_true(keep->get())) continue;
    }
    if (lc.projection) {
      // The projection has to be owned: in `[x IN [1, 2] | x]` it borrows from `source`, which is
      // gone once this function returns.
      auto v = eval_owned(*lc.projection, inner);
      if (!v) return std::unexpected(std::move(v.error()));
      if (auto ok = env.budget.charge(1, 0); !ok) return std::unexpected(ok.error());  // its slot: reserved
      out.push_back(std::move(*v));
    } else {
      if (auto ok = env.budget.charge_copy(element); !ok) return std::unexpected(ok.error());
      out.push_back(element);
    }
  }
  return owned(RuntimeValue(std::move(out)));
}

ValResult eval(const Expr& e, const Env& env) {
  switch (e.kind()) {
    case ExprKind::Literal: {
      const Literal& lit = e.get_if<LiteralExpr>()->value;
      switch (static_cast<LiteralKind>(lit.index())) {
        case LiteralKind::Integer:
          return owned(RuntimeValue(std::get<std::int64_t>(lit)));
        case LiteralKind::Float:
          return owned(RuntimeValue(std::get<double>(lit)));
        case LiteralKind::String: {
          // Bounded by the query's text, but made again at every evaluation (once per element
          // of a comprehension): its own bytes are charged.
          const std::string& text = std::get<std::string>(lit);
          // The inline size is left out and the weight is 0, so just the text's separate storage
          // counts: a 10-byte text is charged nothing, a 100-byte one 101 bytes.
          if (auto ok = env.budget.charge(0, text_bytes(text.size()) - sizeof(RuntimeValue)); !ok) {
            return std::unexpected(ok.error());
          }
          return owned(RuntimeValue(text));
        }
        case LiteralKind::Bool:
          return owned(RuntimeValue(std::get<bool>(lit)));
        case LiteralKind::Null:
          return owned(RuntimeValue());
      }
      return owned(RuntimeValue());
    }
    case ExprKind::Variable: {
      const Identifier& name = e.get_if<VariableExpr>()->name;
      const RuntimeValue* v = env.lookup(name.name);
      if (v == nullptr) return std::unexpected(unbound(name));
      return Val::borrow(v);
    }
    case ExprKind::Parameter: {
      const std::string& name = e.get_if<ParameterExpr>()->name;
      // Borrowed from the parameters, so a large list parameter that is only searched or
      // subscripted is not copied as a whole.
      const RuntimeValue* v = find_in(env.params, name);
      if (v == nullptr) {
        return std::unexpected(ExecError::eval(fmt::format("parameter `${}` not provided", name), e.span));
      }
      return Val::borrow(v);
    }
    case ExprKind::Property:
      return eval_property(*e.get_if<PropertyExpr>()->access, env);
    case ExprKind::Index: {
      const IndexExpr& ix = *e.get_if<IndexExpr>();
      auto target = eval(*ix.base, env);
      if (!target) return target;
      auto index = eval(*ix.index, env);
      if (!index) return index;
      RuntimeValue v = eval_subscript(target->get(), index->get());
      if (!target->borrowed()) return owned(std::move(v));  // the target is dropped at once
      return charged(std::move(v), env.budget);
    }
    case ExprKind::Slice: {
      const SliceExpr& sl = *e.get_if<SliceExpr>();
      auto target = eval(*sl.base, env);
      if (!target) return target;
      // Both bounds are held here until the case ends, because `lo` and `hi` below point at what
      // they hold or borrow. A bound left out stays empty and is passed on as a null pointer.
      std::optional<Val> lower, upper;
      if (sl.start) {
        auto v = eval(**sl.start, env);
        if (!v) return v;
        lower.emplace(std::move(*v));
      }
      if (sl.end) {
        auto v = eval(**sl.end, env);
        if (!v) return v;
        upper.emplace(std::move(*v));
      }
      const RuntimeValue* lo = lower ? &lower->get() : nullptr;
      const RuntimeValue* hi = upper ? &upper->get() : nullptr;
      // The elements a slice copies, charged before the copy is made.
      if (const ValueList* l = target->get().get_if<ValueList>()) {
        // Uses the same bounds function as `eval_slice`, so the elements charged are exactly those
        // copied. `from` is never above `to`, so `to - from` cannot wrap. A slice of three
        // integers weighs 4: the list and its elements.
        const auto [from, to] = slice_bounds(l->size(), lo, hi);
        std::uint64_t weight = 1, bytes = list_bytes(to - from);
        for (std::size_t i = from; i < to; ++i) {
          weight += copy_weight((*l)[i]);
          // `list_bytes` already counted one slot per element, so the inline size is taken off and
          // only what lies beyond the slot is added.
          bytes += copy_bytes((*l)[i]) - sizeof(RuntimeValue);
        }
        if (auto ok = env.budget.charge(weight, bytes); !ok) return std::unexpected(ok.error());
      }
      return owned(eval_slice(target->get(), lo, hi));
    }
    case ExprKind::Unary: {
      const UnaryExpr& u = *e.get_if<UnaryExpr>();
      auto operand = eval(*u.operand, env);
      if (!operand) return operand;
      const RuntimeValue& v = operand->get();
      if (u.op == UnaryOp::Not) {
        // NOT of anything but a boolean, NULL included, is NULL.
        if (const bool* b = v.get_if<bool>()) return owned(RuntimeValue(!*b));
        return owned(RuntimeValue());
      }
      // Negating the smallest 64-bit integer has no representable result, and a plain minus there
      // would be undefined behaviour.
      if (const auto* i = v.get_if<std::int64_t>()) return owned(RuntimeValue(wrapping_sub(0, *i)));
      if (const auto* d = v.get_if<double>()) return owned(RuntimeValue(-*d));
      return owned(RuntimeValue());
    }
    case ExprKind::Binary: {
      const BinaryExpr& b = *e.get_if<BinaryExpr>();
      auto l = eval(*b.lhs, env);
      if (!l) return l;
      // Both sides are evaluated before the operator is considered, for AND and OR too: an error
      // on the right fails the expression even when the left is false in an AND.
      auto r = eval(*b.rhs, env);
      if (!r) return r;
      auto v = eval_binary(b.op, l->get(), r->get(), e.span, env.ctx, env.budget);
      if (!v) return std::unexpected(std::move(v.error()));
      return owned(std::move(*v));
    }
    case ExprKind::In: {
      const InExpr& in = *e.get_if<InExpr>();
      auto l = eval(*in.lhs, env);
      if (!l) return l;
      auto r = eval(*in.rhs, env);
      if (!r) return r;
      return owned(eval_in(l->get(), r->get()));
    }
    case ExprKind::StringMatch: {
      const StringMatchExpr& sm = *e.get_if<StringMatchExpr>();
      auto l = eval(*sm.lhs, env);
      if (!l) return l;
      auto r = eval(*sm.rhs, env);
      if (!r) return r;
      return owned(eval_string_predicate(sm.op, l->get(), r->get()));
    }
    case ExprKind::IsNull: {
      const IsNullExpr& n = *e.get_if<IsNullExpr>();
      auto v = eval(*n.operand, env);
      if (!v) return v;
      // The answer is a boolean, never NULL. For IS NOT NULL `negated` is true, so a NULL operand
      // gives `true != true`, which is false.
      return owned(RuntimeValue(v->get().is_null() != n.negated));
    }
    case ExprKind::FunctionCall: {
      const FunctionCallExpr& f = *e.get_if<FunctionCallExpr>();
      Args args;
      args.reserve(f.args.size());
      for (const Expr& a : f.args) {
        // Arguments are owned because the whole vector is handed over to the function. They are
        // evaluated from left to right, and the first error ends the call.
        auto v = eval_owned(a, env);
        if (!v) return std::unexpected(std::move(v.error()));
        args.push_back(std::move(*v));
      }
      std::string name;
      for (std::size_t i = 0; i < f.name.size(); ++i) {
        if (i) name += '.';
        name += f.name[i].name;
      }
      // A qualified name is joined with dots and then lowered, so parts `Abc` and `Def` are passed
      // on as `abc.def` and the case in which a query writes a function's name does not matter.
      auto v = call_function(platform::text::ascii_lower(name), std::move(args), e.span, env.ctx, env.budget);
      if (!v) return std::unexpected(std::move(v.error()));
      return owned(std::move(*v));
    }
    case ExprKind::Case:
      return eval_case(*e.get_if<CaseExpr>(), env);
    case ExprKind::Exists:
      return std::unexpected(ExecError::eval(
          "EXISTS pattern predicates require storage access — must be hoisted to a SemiApply "
          "operator before evaluate()",
          e.span));
    case ExprKind::List: {
      const ListExpr& l = *e.get_if<ListExpr>();
      // Pays for the slots before `reserve` takes them. The weight is 0 here; what the elements
      // cost is charged as each is evaluated.
      if (auto ok = env.budget.charge(0, list_bytes(l.elements.size())); !ok) return std::unexpected(ok.error());
      ValueList out;
      out.reserve(l.elements.size());
      for (const Expr& el : l.elements) {
        auto v = eval_owned(el, env);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
      }
      return owned(RuntimeValue(std::move(out)));
    }
    case ExprKind::Map: {
      ValueMap out;
      for (const MapEntry& entry : e.get_if<MapExpr>()->map.entries) {
        auto v = eval_owned(entry.value, env);
        if (!v) return std::unexpected(std::move(v.error()));
        // The entry's tree node and key (the value was charged where it was made).
        const std::uint64_t key = entry.key.name.size() > 15 ? entry.key.name.size() + 1 : 0;
        if (auto ok = env.budget.charge(0, sizeof(ValueMap::value_type) + 32 + key); !ok) {
          return std::unexpected(ok.error());
        }
        // With a repeated key the last entry wins: `{a: 1, a: 2}` gives 2. Both values are
        // evaluated, and both entries stay charged.
        out.insert_or_assign(entry.key.name, std::move(*v));
      }
      return owned(RuntimeValue(std::move(out)));
    }
    case ExprKind::ListComprehension:
      return eval_comprehension(*e.get_if<ListComprehensionExpr>()->comp, env);
    case ExprKind::PatternComprehension:
      return std::unexpected(ExecError::eval(
          "pattern comprehension evaluation requires storage access — must be hoisted to a "
          "PatternList operator before evaluate()",
          e.span));
    case ExprKind::Star:
      return std::unexpected(ExecError::eval("`*` is only valid inside `count(*)`", e.span));
  }
  return owned(RuntimeValue());
}

}  // namespace

// Each call starts with a full value cap. The result is owned and borrows nothing from `row` or
// `params`, but its bytes are no longer charged once `budget` is destroyed on return.
EvalResult evaluate(const Expr& e, const Row& row, const Params& params, const ExecContext& ctx) {
  ValueBudget budget(ctx);
  return eval_owned(e, Env{row, params, ctx, budget});
}

// For a single operator applied outside a running evaluation: it gets a budget of its own. Code
// within an evaluation must call the overload below with its own budget, or the operator's cost
// would not count towards the shared cap.
EvalResult eval_binary(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx) {
  ValueBudget budget(ctx);
  return eval_binary(op, l, r, span, ctx, budget);
}

EvalResult eval_binary(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx, ValueBudget& budget) {
  // Has to come before the NULL test: `NULL OR true` is true, which the next line would turn into
  // NULL.
  if (op == BinaryOp::And || op == BinaryOp::Or || op == BinaryOp::Xor) return logic(op, l, r);
  // Covers equality as well, so `NULL = NULL` and `NULL <> 1` are both NULL. Without it
  // `values_equal` would answer false for NULL and `<>` would become true.
  if (l.is_null() || r.is_null()) return RuntimeValue();
  switch (op) {
    case BinaryOp::Add:
      return add(l, r, span, budget);
    case BinaryOp::Subtract:
      return subtract(l, r, span);
    case BinaryOp::Multiply:
      return multiply(l, r, span);
    case BinaryOp::Divide:
      return divide(l, r, span);
    case BinaryOp::Modulo:
      return remainder(l, r, span);
    case BinaryOp::Power:
      return power(l, r, span);
    case BinaryOp::RegexMatch:
      return regex_match(l, r, span, ctx);
    case BinaryOp::Equal:
      return RuntimeValue(values_equal(l, r));
    case BinaryOp::NotEqual:
      // The exact opposite of Equal once NULLs are out of the way, so values of unlike kinds are
      // simply different: `1 <> 'a'` is true, and so is NaN `<>` NaN.
      return RuntimeValue(!values_equal(l, r));
    default:
      break;
  }
  std::partial_ordering c = compare_values(l, r);
  // Values with no order between them give NULL, not false: `1 < 'a'`, two lists, or any
  // comparison with NaN. This must be tested first, as every comparison of an unordered result
  // with 0 is false.
  if (c == std::partial_ordering::unordered) return RuntimeValue();
  switch (op) {
    case BinaryOp::Less:
      return RuntimeValue(c < 0);
    case BinaryOp::Greater:
      return RuntimeValue(c > 0);
    case BinaryOp::LessEqual:
      return RuntimeValue(c <= 0);
    default:  // GreaterEqual
      return RuntimeValue(c >= 0);
  }
}

RuntimeValue eval_in(const RuntimeValue& element, const RuntimeValue& list) {
  const ValueList* l = list.get_if<ValueList>();
  if (element.is_null() || l == nullptr) return RuntimeValue();
  bool saw_null = false;
  for (const RuntimeValue& x : *l) {
    if (x.is_null()) {
      saw_null = true;
      // A NULL element cannot end the search, because a later element may still match: `1 IN
      // [NULL, 1]` is true. Only without a match does it matter, and then `3 IN [1, NULL]` is NULL
      // while `3 IN [1, 2]` is false.
      continue;
    }
    if (values_equal(element, x)) return RuntimeValue(true);
  }
  if (saw_null) return RuntimeValue();
  return RuntimeValue(false);
}

RuntimeValue eval_subscript(const RuntimeValue& target, const RuntimeValue& index) {
  if (const ValueList* l = target.get_if<ValueList>()) {
    const auto* i = index.get_if<std::int64_t>();
    if (i == nullptr) return RuntimeValue();
    const auto n = static_cast<std::int64_t>(l->size());
    // n is far below 2^63, so i + n cannot overflow for negative i.
    std::int64_t pos = *i < 0 ? *i + n : *i;
    // Positions outside the list give NULL. With three elements, index -1 becomes 2, the last one;
    // -4 becomes -1 and 3 stays 3, and both are out of range.
    if (pos < 0 || pos >= n) return RuntimeValue();
    return (*l)[static_cast<std::size_t>(pos)];
  }
  if (const ValueMap* m = target.get_if<ValueMap>()) {
    const auto* key = index.get_if<std::string>();
    if (key == nullptr) return RuntimeValue();
    const RuntimeValue* v = find_in(*m, *key);
    // A key the map lacks and a key holding NULL give the same answer.
    return v ? *v : RuntimeValue();
  }
  return RuntimeValue();
}

// Turns optional bounds into a half-open range within the list, with negative bounds counted from
// the end. For five elements, `[-2..]` gives {3, 5} and `[1..9]` gives {1, 5}. The result always
// satisfies first <= second <= size, which both callers depend on.
std::pair<std::size_t, std::size_t> slice_bounds(std::size_t size, const RuntimeValue* lower,
                                                 const RuntimeValue* upper) {
  const auto n = static_cast<std::int64_t>(size);
  auto bound = [n](const RuntimeValue* b, std::int64_t fallback) {
    const auto* i = b ? b->get_if<std::int64_t>() : nullptr;
    if (i == nullptr) return fallback;
    // A negative bound reaching past the start is cut to 0: with five elements, -7 becomes -2 and
    // then 0.
    if (*i < 0) return std::max<std::int64_t>(*i + n, 0);  // no overflow: n < 2^62
    return std::min(*i, n);
  };
  std::int64_t lo = bound(lower, 0), hi = bound(upper, n);
  // Empty and reversed ranges, such as `[4..2]`, all become {0, 0}, so the caller's subtraction
  // and iterator range stay valid.
  if (lo >= hi) return {0, 0};
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

RuntimeValue eval_slice(const RuntimeValue& target, const RuntimeValue* lower,
                        const RuntimeValue* upper) {
  const ValueList* l = target.get_if<ValueList>();
  if (l == nullptr) return RuntimeValue();
  const auto [lo, hi] = slice_bounds(l->size(), lower, upper);
  // An empty range gives an empty list, not NULL; NULL is the answer only for a target that is not
  // a list.
  return RuntimeValue(ValueList(l->begin() + lo, l->begin() + hi));
}

RuntimeValue eval_string_predicate(StringMatchOp op, const RuntimeValue& l, const RuntimeValue& r) {
  const auto* a = l.get_if<std::string>();
  const auto* b = r.get_if<std::string>();
  // Both sides must be strings; NULL or any other kind on either side gives NULL, not false. The
  // tests below compare bytes, so case matters, and an empty right side matches every text.
  if (a == nullptr || b == nullptr) return RuntimeValue();
  switch (op) {
    case StringMatchOp::StartsWith:
      return RuntimeValue(a->starts_with(*b));
    case StringMatchOp::EndsWith:
      return RuntimeValue(a->ends_with(*b));
    case StringMatchOp::Contains:
      return RuntimeValue(a->find(*b) != std::string::npos);
  }
  return RuntimeValue();
}

}  // namespace velkor::query::expr
