// The cardinality estimates. The model is deliberately simple and total: it never reads storage
// and never fails, since a plan must be costed even when statistics are missing; a missing
// statistic falls back to a fixed default, and selectivities are clamped to [0, 1] (a NaN becomes
// the default) so that one wild guess cannot turn every estimate above it into nonsense.
#include "query/cost/cardinality.h"

#include <cmath>
#include <limits>

#include "platform/text/ascii.h"
#include "platform/variant/overloaded.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::cardinality {

using platform::Overloaded;

namespace {

// min / max ignore a NaN operand (IEEE minNum / maxNum).
double clamp01(double x) { return std::fmin(std::fmax(x, 0.0), 1.0); }
// NaN must be tested first: clamp01 would turn it into 0 and make the estimate claim that no row
// survives.
double clamp_or_default(double s) { return std::isnan(s) ? kDefaultSelectivity : clamp01(s); }
double as_f64(std::uint64_t v) { return static_cast<double>(v); }

// Fallback when no usable statistic exists. The default arm serves the four ordering operators.
double fixed_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal: return kEqualitySelectivity;
    case BinaryOp::NotEqual: return kInequalitySelectivity;
    default: return kRangeSelectivity;
  }
}

// Separates comparisons from the other binary operators, such as arithmetic, which selectivity()
// gives the general default.
bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Equal || op == BinaryOp::NotEqual || op == BinaryOp::Less ||
         op == BinaryOp::Greater || op == BinaryOp::LessEqual || op == BinaryOp::GreaterEqual;
}

// Swaps the sides of a comparison without negating it: 5 < x.p says the same as x.p > 5. Equality
// and inequality are symmetric and stay as they are.
BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::Less: return BinaryOp::Greater;
    case BinaryOp::Greater: return BinaryOp::Less;
    case BinaryOp::LessEqual: return BinaryOp::GreaterEqual;
    case BinaryOp::GreaterEqual: return BinaryOp::LessEqual;
    default: return op;
  }
}

// The statistics of x.p for a bare variable x known to the context.
const PropertyStats* property_stats(const Expr& e, const SelectivityContext& ctx) {
  // Null means that e is not a plain variable property, that the variable has no label statistics,
  // or that the property has none. The returned pointer refers into the statistics behind the
  // context, so it must not outlive them.
  auto vp = variable_property(e);
  if (!vp) return nullptr;
  auto it = ctx.variables.find(vp->first);
  if (it == ctx.variables.end()) return nullptr;
  auto p = it->second->properties.find(vp->second);
  return p == it->second->properties.end() ? nullptr : &p->second;
}

// Puts a stored minimum or maximum on a number line for interpolation. Dates and timestamps use
// their raw integer value. Kinds without a numeric reading give nullopt, and the caller then uses
// the fixed range default.
std::optional<double> numeric(const storage::StatScalar& s) {
  using K = storage::StatScalar::Kind;
  switch (s.kind()) {
    case K::Bool: return s.as_bool() ? 1.0 : 0.0;
    case K::Int32:
    case K::Date32: return static_cast<double>(s.as_i32());
    case K::Int64:
    case K::TimestampMicrosUtc: return static_cast<double>(s.as_i64());
    case K::Float32: return static_cast<double>(s.as_f32());
    case K::Float64: return s.as_f64();
    default: return std::nullopt;
  }
}

// Booleans map to 0 and 1 exactly as in numeric(), so a literal can be placed between stored
// bounds.
std::optional<double> numeric_literal(const Literal& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// The share of nulls among all counted values: 20 nulls and 80 other values give 0.2. The negated
// form is handled by the caller, which takes the complement.
double is_null_selectivity(const IsNullExpr& x, const SelectivityContext& ctx) {
  const PropertyStats* ps = property_stats(*x.operand, ctx);
  if (!ps) return kIsNullSelectivity;
  // The counts are added as doubles, so the sum cannot wrap around. A total of zero takes the
  // default instead of dividing 0 by 0.
  double total = as_f64(ps->null_count) + as_f64(ps->non_null_count);
  if (total == 0.0) return kIsNullSelectivity;
  return as_f64(ps->null_count) / total;
}

Expr scalar_literal(const PlanScalar& s) {
  Literal lit = std::visit([](const auto& v) { return Literal{v}; }, s);
  return Expr(LiteralExpr{std::move(lit)}, Span{});
}

// The expression that states a pushed-down predicate on the scan's alias.
Expr predicate_expr(const std::string& alias, const PropertyPredicate& p) {
  // Turning the predicate back into an expression lets selectivity() price a scan predicate by the
  // same rules as a Filter. The spans are empty since no estimate reads them.
  Expr prop = make_property(make_variable(alias, Span{}), p.property, Span{});
  // This moves prop out, so it may run only once per call; each case below returns straight after
  // using it. The right side is the parameter if there is one, then the first operand, then NULL
  // when neither exists.
  auto cmp = [&](BinaryOp op) {
    Expr rhs = p.parameter          ? *p.parameter
               : p.operands.empty() ? Expr(LiteralExpr{Literal{NullValue{}}}, Span{})
                                    : scalar_literal(p.operands[0]);
    return make_binary(op, std::move(prop), std::move(rhs), Span{});
  };
  switch (p.op) {
    case PredicateOp::Eq: return cmp(BinaryOp::Equal);
    case PredicateOp::Lt: return cmp(BinaryOp::Less);
    case PredicateOp::Le: return cmp(BinaryOp::LessEqual);
    case PredicateOp::Gt: return cmp(BinaryOp::Greater);
    case PredicateOp::Ge: return cmp(BinaryOp::GreaterEqual);
    case PredicateOp::IsNull: return Expr(IsNullExpr{std::move(prop), false}, Span{});
    case PredicateOp::IsNotNull: return Expr(IsNullExpr{std::move(prop), true}, Span{});
    case PredicateOp::In: {
      // A literal list keeps its length, which the IN estimate divides by the distinct count. With
      // a parameter that is not a list literal the length is unknown, and the estimate becomes the
      // general default.
      if (p.parameter) return Expr(InExpr{std::move(prop), *p.parameter}, Span{});
      ListExpr list;
      for (const auto& o : p.operands) list.elements.push_back(scalar_literal(o));
      return Expr(InExpr{std::move(prop), Expr(std::move(list), Span{})}, Span{});
    }
  }
  return prop;
}

// An undirected step can follow edges both ways, so the averages add up: 3 out and 2 in give 5.
double degree_of(const EdgeTypeStats& s, Direction d) {
  switch (d) {
    case Direction::Right: return s.avg_out_degree;
    case Direction::Left: return s.avg_in_degree;
    case Direction::Undirected: return s.avg_out_degree + s.avg_in_degree;
  }
  return 0.0;
}

// Only a bare variable passes on what is known about it, so n AS m keeps n's label under the new
// name. Any other expression, or an unbound variable, gives an empty BindingInfo, which later
// lookups treat as unknown.
BindingInfo binding_of(const Expr& e, const Bindings& in) {
  if (const auto* v = e.get_if<VariableExpr>()) {
    auto it = in.find(v->name.name);
    if (it != in.end()) return it->second;
  }
  return {};
}

// Unnamed items are skipped, as nothing above can refer to them. A node keeps only its first
// label, because a binding holds a single one.
void bind_created(const std::vector<CreateItem>& items, Bindings& bindings) {
  for (const auto& it : items) {
    if (!it.variable) continue;
    if (it.kind == CreateItem::Kind::Node) {
      std::optional<std::string> label;
      if (!it.labels.empty()) label = it.labels.front();
      bindings[*it.variable] = BindingInfo{label, std::nullopt};
    } else {
      bindings[*it.variable] = BindingInfo{std::nullopt, std::vector<std::string>{it.rel_type}};
    }
  }
}

// Takes the smaller of two figures: one from the relation sizes and one from the product of the
// label counts. The result is never below 1.
double multiway_rows(const op::MultiwayJoin& m, const PlannerStats& stats) {
  if (m.vars.empty()) return 1.0;
  // A known label counts as at least one node, so an empty label cannot turn the products below
  // into zero. Nullopt leaves the fallback to the caller.
  auto label_count = [&](const MultiwayVar& v) -> std::optional<double> {
    if (!v.label) return std::nullopt;
    const LabelStats* l = stats.label(*v.label);
    if (!l) return std::nullopt;
    return std::fmax(as_f64(l->node_count), 1.0);
  };
  // Without relations nothing ties the variables together, so the estimate is their plain cross
  // product.
  if (m.relations.empty()) {
    double p = 1.0;
    for (const auto& v : m.vars) p *= label_count(v).value_or(kUnknownRelationSize);
    return std::fmax(p, 1.0);
  }
  // Counts how many relation ends touch each variable. The bounds-checked at() sees every endpoint
  // first, so the unchecked uses[] further down only meets indices within vars.
  std::vector<double> uses(m.vars.size(), 0.0);
  for (const auto& r : m.relations) {
    uses.at(r.source) += 1.0;
    uses.at(r.target) += 1.0;
  }
  double sum = 0.0;
  for (const auto& r : m.relations) {
    double size = 0.0;
    bool known = false;
    for (const auto& t : r.rel_types) {
      auto it = stats.edge_types.find(t);
      if (it == stats.edge_types.end()) continue;
      known = true;
      size += as_f64(it->second.edge_count);
    }
    // Unknown relations get a default size per listed type, or one default when no type is listed.
    // A known size of zero goes the same way, because log(0) is minus infinity and would drag the
    // whole estimate down to 1.
    if (!known || size == 0.0) {
      size = kUnknownRelationSize * std::fmax(static_cast<double>(r.rel_types.size()), 1.0);
    }
    // Adding logarithms multiplies the sizes, each raised to 1 over the lower use count of its two
    // ends. In a triangle of three 1000-edge relations every variable is used twice, so the
    // estimate is 1000^1.5, about 31623. In a chain of two such relations the outer variables are
    // used once, which gives 1000 * 1000.
    sum += std::log(size) / std::fmax(1.0, std::fmin(uses[r.source], uses[r.target]));
  }
  double a = std::fmax(std::exp(sum), 1.0);
  double b = 1.0;
  // One variable without label statistics makes this product infinite, and the minimum below then
  // falls to the relation figure. No factor is zero, so zero times infinity cannot arise.
  for (const auto& v : m.vars) b *= label_count(v).value_or(std::numeric_limits<double>::infinity());
  double m_ab = std::isnan(a) || std::isnan(b) ? a : std::fmin(a, b);
  return std::fmax(m_ab, 1.0);
}

}  // namespace

// Variables without a label, or whose label has no statistics, are left out, which sends
// predicates on them to the fixed defaults. The context stores pointers into stats, so stats must
// outlive it.
SelectivityContext context_for(const Bindings& bindings, const PlannerStats& stats, bool with_stats) {
  SelectivityContext ctx;
  for (const auto& [name, info] : bindings) {
    if (!info.label) continue;
    if (const LabelStats* l = stats.label(*info.label)) ctx.variables[name] = l;
  }
  // Only the __label_eq estimate reads this pointer; when it is null, that call counts as keeping
  // every row.
  if (with_stats) ctx.stats = &stats;
  return ctx;
}

// Expects the property on the left and the value on the right; a caller with the literal on the
// left has to mirror the operator first.
double comparison_selectivity(BinaryOp op, const PropertyStats& stats, const Literal& value) {
  if (std::holds_alternative<NullValue>(value)) return fixed_comparison(op);
  // Assumes the values are spread evenly, so 50 distinct values give 1/50 = 0.02. A missing or
  // zero count uses the default, which also avoids dividing by zero.
  double eq = stats.distinct_count && *stats.distinct_count != 0
                  ? 1.0 / as_f64(*stats.distinct_count)
                  : kEqualitySelectivity;
  if (op == BinaryOp::Equal) return eq;
  if (op == BinaryOp::NotEqual) return 1.0 - eq;
  if (!stats.min || !stats.max) return kRangeSelectivity;
  auto mn = numeric(*stats.min);
  auto mx = numeric(*stats.max);
  auto v = numeric_literal(value);
  if (!mn || !mx || !v) return kRangeSelectivity;
  bool below = op == BinaryOp::Less || op == BinaryOp::LessEqual;
  // Linear interpolation between the bounds: with 0 and 100, the value 25 gives 0.25 for less-than
  // and 0.75 for greater-than. The clamp handles values outside the bounds, so 200 gives 1 and 0.
  if (*mn < *mx) {
    double g = clamp01((*v - *mn) / (*mx - *mn));
    return below ? g : 1.0 - g;
  }
  // With equal bounds the division above would be by zero, so the answer is all or nothing. If
  // both bounds are 5, the value 7 gives 1 for less-than and 0 for greater-than.
  if (below) return *mx <= *v ? 1.0 : 0.0;
  return *v <= *mn ? 1.0 : 0.0;
}

// Estimates the fraction of rows for which e holds, recursing through the logical operators. The
// result is not clamped here; estimate_node passes it through clamp_or_default before multiplying
// rows.
double selectivity(const Expr& e, const SelectivityContext& ctx) {
  switch (e.kind()) {
    case ExprKind::Literal: {
      const Literal& v = e.get_if<LiteralExpr>()->value;
      // A filter keeps a row only when its predicate is true, so NULL below counts like FALSE.
      if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
      if (std::holds_alternative<NullValue>(v)) return 0.0;
      return kDefaultSelectivity;
    }
    case ExprKind::Unary: {
      const auto& u = *e.get_if<UnaryExpr>();
      if (u.op == UnaryOp::Not) return 1.0 - selectivity(*u.operand, ctx);
      return kDefaultSelectivity;
    }
    case ExprKind::Binary: {
      const auto& b = *e.get_if<BinaryExpr>();
      // Both sides are treated as independent: with 0.5 and 0.2, AND gives 0.1, OR gives 0.6 and
      // XOR gives 0.5.
      if (b.op == BinaryOp::And || b.op == BinaryOp::Or || b.op == BinaryOp::Xor) {
        double sa = selectivity(*b.lhs, ctx);
        double sb = selectivity(*b.rhs, ctx);
        if (b.op == BinaryOp::And) return sa * sb;
        if (b.op == BinaryOp::Or) return sa + sb - sa * sb;
        return sa + sb - 2.0 * sa * sb;
      }
      if (!is_comparison(b.op)) return kDefaultSelectivity;
      if (const auto* lit = b.rhs->get_if<LiteralExpr>()) {
        if (const PropertyStats* ps = property_stats(*b.lhs, ctx)) {
          return comparison_selectivity(b.op, *ps, lit->value);
        }
      }
      // The literal stands on the left here, so the operator is mirrored to put the property
      // first. A comparison that matches neither form, such as x.p = y.q, ends at the fixed values
      // below.
      if (const auto* lit = b.lhs->get_if<LiteralExpr>()) {
        if (const PropertyStats* ps = property_stats(*b.rhs, ctx)) {
          return comparison_selectivity(mirror(b.op), *ps, lit->value);
        }
      }
      return fixed_comparison(b.op);
    }
    case ExprKind::In: {
      const auto& in = *e.get_if<InExpr>();
      const auto* list = in.rhs->get_if<ListExpr>();
      if (!list) return kDefaultSelectivity;
      // Each element counts as one equality: 3 elements over 12 distinct values give 0.25. The cap
      // at 1 covers lists longer than the distinct count, and an empty list gives 0.
      double n = static_cast<double>(list->elements.size());
      const PropertyStats* ps = property_stats(*in.lhs, ctx);
      if (ps && ps->distinct_count && *ps->distinct_count != 0) {
        return std::fmin(n / as_f64(*ps->distinct_count), 1.0);
      }
      return std::fmin(n * kEqualitySelectivity, 1.0);
    }
    case ExprKind::StringMatch: return kStringMatchSelectivity;
    case ExprKind::IsNull: {
      const auto& x = *e.get_if<IsNullExpr>();
      double s = is_null_selectivity(x, ctx);
      return x.negated ? 1.0 - s : s;
    }
    case ExprKind::FunctionCall: {
      const auto& call = *e.get_if<FunctionCallExpr>();
      // Only the first part of the function name is compared, ignoring ASCII case, so the name
      // must have at least one part.
      if (!platform::text::ascii_iequals(call.name.front().name, "__label_eq")) return kDefaultSelectivity;
      // When the label share cannot be worked out, 1.0 leaves the row count unchanged. The test
      // for zero nodes also guards the division below: 200 labelled nodes out of 1000 give 0.2.
      if (call.args.size() < 2 || !ctx.stats || ctx.stats->total_nodes == 0) return 1.0;
      const auto* lit = call.args[1].get_if<LiteralExpr>();
      const auto* label = lit ? std::get_if<std::string>(&lit->value) : nullptr;
      const LabelStats* ls = label ? ctx.stats->label(*label) : nullptr;
      if (!ls) return 1.0;
      return as_f64(ls->node_count) / as_f64(ctx.stats->total_nodes);
    }
    default: return kDefaultSelectivity;
  }
}

// A node variable has as many distinct values as its label has nodes, a relationship variable as
// many as its types have edges, and a property its recorded count. Nullopt means unknown; each
// caller picks its own fallback.
std::optional<double> key_distinct_count(const Expr& key, const PlannerStats& stats,
                                         const Bindings& bindings) {
  if (const auto* v = key.get_if<VariableExpr>()) {
    auto it = bindings.find(v->name.name);
    if (it == bindings.end()) return std::nullopt;
    if (it->second.label) {
      if (const LabelStats* l = stats.label(*it->second.label)) return as_f64(l->node_count);
      return std::nullopt;
    }
    if (it->second.rel_types) {
      std::uint64_t sum = 0;  // wraps like the stored counters' sum
      for (const auto& t : *it->second.rel_types) {
        auto e = stats.edge_types.find(t);
        if (e != stats.edge_types.end()) sum += e->second.edge_count;
      }
      // A zero sum also arises when no listed type has statistics, so it is reported as unknown
      // and not as zero distinct values.
      if (sum != 0) return as_f64(sum);
    }
    return std::nullopt;
  }
  auto vp = variable_property(key);
  if (!vp) return std::nullopt;
  auto it = bindings.find(vp->first);
  if (it == bindings.end() || !it->second.label) return std::nullopt;
  const PropertyStats* ps = stats.property(*it->second.label, vp->second);
  if (!ps || !ps->distinct_count) return std::nullopt;
  return as_f64(*ps->distinct_count);
}

double project_distinct_rows(double in, const std::vector<ProjectItem>& items,
                             const PlannerStats& stats, const Bindings& bindings) {
  // Empty input stays empty; without this early return the floor at the end would raise it to one
  // row.
  if (in == 0.0) return 0.0;
  double product = 1.0;
  bool known = false;
  // Distinct counts multiply and unknown items are passed over. With 1000 input rows, counts of 10
  // and 20 give 200, and the input size caps the product. Only when no item is known does the
  // power-law guess apply.
  for (const auto& [e, name] : items) {
    if (auto d = key_distinct_count(e, stats, bindings)) {
      product *= *d;
      known = true;
    }
  }
  double rows = known ? std::fmin(product, in) : std::pow(in, kDistinctExponent);
  return std::fmax(rows, 1.0);
}

// The average number of matches per input row. Listed types add up, and those without statistics
// add nothing as long as one other type is known; if none is, each listed type counts as
// kDefaultDegree.
double expand_degree(const op::Expand& e, const PlannerStats& stats) {
  double d = 0.0;
  if (e.rel_types && !e.rel_types->empty()) {
    bool known = false;
    for (const auto& t : *e.rel_types) {
      auto it = stats.edge_types.find(t);
      if (it == stats.edge_types.end()) continue;
      known = true;
      d += std::fmax(degree_of(it->second, e.direction), 0.0);
    }
    if (!known) d = kDefaultDegree * static_cast<double>(e.rel_types->size());
  } else {
    for (const auto& [name, s] : stats.edge_types) d += degree_of(s, e.direction);
    // Written as a negated comparison so that a NaN sum takes the default as well as a zero or
    // negative one.
    if (!(d > 0.0)) d = kDefaultDegree;
  }
  // Only the upper hop bound matters: degree 3 with at most 4 hops gives 81. The cap stops long
  // ranges from swamping every estimate above.
  if (e.var_length) d = std::fmin(std::pow(d, static_cast<double>(e.var_length->max)), kVarLengthCap);
  return d;
}

namespace {

// The estimate of `plan`; with `keep_children` false the inputs' estimates are dropped once
// used (their bindings moved up), so estimating a deep plan stays linear in its size.
CardinalityEstimate estimate_node(const LogicalPlan& plan, const PlannerStats& stats, bool keep_children) {
  CardinalityEstimate out;
  std::vector<CardinalityEstimate> kids;
  // Inputs are estimated before the operator itself, since each case below works from their rows
  // and bindings.
  for (const LogicalPlan* c : plan.children()) kids.push_back(estimate_node(*c, stats, keep_children));
  // Only the first two inputs are read, as left and right; a missing one counts as 0 rows.
  const double in = kids.empty() ? 0.0 : kids[0].rows;
  const double r = kids.size() > 1 ? kids[1].rows : 0.0;
  // From here on out.bindings holds the (left) input's bindings; kids[0].bindings may be empty.
  if (!kids.empty()) out.bindings = keep_children ? kids[0].bindings : std::move(kids[0].bindings);
  // This refers to the right input's own map, which merge_right may move away, so anything needed
  // from the right side has to be read before that call. With a single input it is an alias of
  // out.bindings.
  const Bindings& right_bindings = kids.size() > 1 ? kids[1].bindings : out.bindings;
  // Left entries win. The smaller map is merged into the larger one, so a deep join tree costs
  // no more than its size.
  auto merge_right = [&]() {
    // Merging into the right map needs insert_or_assign so that left entries replace right ones;
    // the other direction uses emplace, which leaves existing left entries alone. When children
    // are kept, their maps must stay intact, so that copying path is always taken.
    if (!keep_children && kids[1].bindings.size() > out.bindings.size()) {
      Bindings merged = std::move(kids[1].bindings);
      for (auto& [n, info] : out.bindings) merged.insert_or_assign(n, std::move(info));
      out.bindings = std::move(merged);
      return;
    }
    for (const auto& [n, info] : right_bindings) out.bindings.emplace(n, info);
  };
  std::visit(
      Overloaded{
          [&](const op::NodeScan& o) {
            double base = 0.0;
            if (!o.label) {
              base = as_f64(stats.total_nodes);
            } else if (const LabelStats* l = stats.label(*o.label)) {
              base = as_f64(l->node_count);
            }
            // The alias is bound before the context is built, because the predicates find their
            // property statistics through its label. The predicates then multiply as independent:
            // 1000 nodes with 0.1 and 0.5 give 50.
            out.bindings[o.alias] = BindingInfo{o.label, std::nullopt};
            SelectivityContext ctx = context_for(out.bindings, stats, false);
            for (const auto& p : o.predicates) base *= clamp_or_default(selectivity(predicate_expr(o.alias, p), ctx));
            out.rows = base;
          },
          [&](const op::NodeById& o) {
            out.rows = std::fmin(in, std::fmax(in, 1.0));
            out.bindings[o.alias] = BindingInfo{o.label, std::nullopt};
          },
          [&](const op::NodeByPropertyValue& o) {
            out.rows = std::fmin(in, std::fmax(in, 1.0));
            out.bindings[o.alias] = BindingInfo{o.label, std::nullopt};
          },
          [&](const op::Expand& o) {
            double d = expand_degree(o, stats);
            // An optional expand with degree 0 keeps its input rows, since rows without a match
            // still pass through.
            out.rows = o.optional && d == 0.0 ? in : in * d;
            std::optional<std::string> label;
            if (!o.to_labels.empty()) label = o.to_labels.front();
            out.bindings[o.to] = BindingInfo{label, std::nullopt};
            if (o.rel_variable) out.bindings[*o.rel_variable] = BindingInfo{std::nullopt, o.rel_types};
          },
          [&](const op::Filter& o) {
            double s = clamp_or_default(selectivity(o.predicate, context_for(out.bindings, stats, true)));
            out.rows = std::fmax(in * s, 0.0);
          },
          [&](const op::Project& o) {
            // The items must read the bindings as they were before this operator. Without the
            // copy, swapping two names (a AS b, b AS a) would read an entry that had just been
            // overwritten.
            const Bindings input = out.bindings;
            out.rows = o.distinct ? project_distinct_rows(in, o.items, stats, input) : in;
            if (o.replace) out.bindings.clear();
            for (const auto& [e, n] : o.items) out.bindings[n] = binding_of(e, input);
          },
          [&](const op::Aggregate& o) {
            const Bindings input = out.bindings;
            // Aggregating without keys gives one row even for empty input.
            if (o.keys.empty()) {
              out.rows = 1.0;
            } else {
              double k = 1.0;
              // Unknown keys count as 1 and so have no influence: a key with 10 distinct values
              // beside an unknown one gives 10 groups, capped by the input rows and never below 1.
              for (const auto& [e, n] : o.keys) k *= key_distinct_count(e, stats, input).value_or(1.0);
              out.rows = std::fmax(1.0, std::fmin(k, in));
            }
            // Only the keys and the aggregate aliases remain visible above this operator, so
            // everything else is dropped.
            out.bindings.clear();
            for (const auto& [e, n] : o.keys) out.bindings[n] = binding_of(e, input);
            for (const auto& a : o.aggregates) out.bindings[a.alias] = BindingInfo{};
          },
          [&](const op::TopN& o) {
            // Skip is taken off before the limit applies: 100 rows with skip 20 and limit 50 give
            // 50, and with skip 70 they give 30. A skip or limit without a count has no effect on
            // the estimate.
            double skip = static_cast<double>(o.skip.count().value_or(0));
            double rows = std::fmax(in - skip, 0.0);
            if (auto l = o.limit.count(); l && *l != kNoLimit) rows = std::fmin(rows, static_cast<double>(*l));
            out.rows = rows;
          },
          [&](const op::Distinct&) { out.rows = std::fmin(std::pow(in, kDistinctExponent), in); },
          [&](const op::Union& o) {
            // UNION ALL adds both sides. Otherwise the larger side counts in full and the smaller
            // one only by the share kUnionOverlap.
            out.rows = o.all ? in + r : std::fmax(in, r) + kUnionOverlap * std::fmin(in, r);
            // Only names bound on both sides survive, with the left side's information.
            Bindings both;
            for (const auto& [n, info] : out.bindings) {
              if (right_bindings.contains(n)) both[n] = info;
            }
            out.bindings = std::move(both);
          },
          [&](const op::Unwind& o) {
            // The default holds for expressions of unknown length; a literal list counts its
            // elements, and NULL unwinds to no rows.
            double n = kUnwindDefault;
            if (const auto* l = o.expr.get_if<ListExpr>()) n = static_cast<double>(l->elements.size());
            if (const auto* lit = o.expr.get_if<LiteralExpr>(); lit && std::holds_alternative<NullValue>(lit->value)) n = 0.0;
            out.rows = in * n;
            out.bindings[o.alias] = BindingInfo{};
          },
          [&](const op::Empty&) { out.rows = 1.0; },
          [&](const op::CrossProduct&) {
            out.rows = in * r;
            merge_right();
          },
          [&](const op::HashJoin& o) {
            // Each key divides the cross product by the larger of its two distinct counts: 1000
            // and 500 rows joined on a key with 100 and 50 values give 500000 / 100 = 5000. A key
            // unknown on both sides divides by 1.
            double j = 1.0;
            for (const auto& [lk, rk] : o.keys) {
              double dl = key_distinct_count(lk, stats, out.bindings).value_or(1.0);
              double dr = key_distinct_count(rk, stats, right_bindings).value_or(1.0);
              j *= std::fmax(std::fmax(dl, dr), 1.0);
            }
            // This has to come after the key counts, which need the sides apart, and before the
            // residual, which may refer to variables of either side.
            merge_right();
            double rows = in * r / j;
            if (o.residual) rows *= clamp_or_default(selectivity(*o.residual, context_for(out.bindings, stats, true)));
            out.rows = std::fmax(rows, 0.0);
          },
          [&](const op::HashSemiJoin& o) {
            // The right side's rows relative to the left serve as the match rate: 200 left and 50
            // right rows keep 50, or 150 for the anti form. The test on in avoids dividing by
            // zero.
            double f = in > 0.0 ? clamp01(r / in) : 0.0;
            if (o.anti) f = 1.0 - f;
            out.rows = std::fmax(in * f, 0.0);
          },
          [&](const op::SemiApply& o) {
            // Same match rate as the hash semi join. The right side only decides which rows stay,
            // so its bindings are not merged.
            double f = in > 0.0 ? clamp01(r / in) : 0.0;
            if (o.anti) f = 1.0 - f;
            out.rows = std::fmax(in * f, 0.0);
          },
          [&](const op::Argument& o) {
            out.rows = 1.0;
            // The variables are bound without label or types, so predicates on them in this
            // subplan use the fixed defaults.
            for (const auto& v : o.variables) out.bindings[v] = BindingInfo{};
          },
          [&](const op::PatternList& o) {
            out.rows = in;
            out.bindings[o.alias] = BindingInfo{};
          },
          [&](const op::Create& o) {
            // The row estimate is zero, yet the created variables are still bound, so operators
            // above can look up their labels and types.
            out.rows = 0.0;
            bind_created(o.items, out.bindings);
          },
          [&](const op::Merge& o) {
            out.rows = 0.0;
            bind_created(o.pattern, out.bindings);
          },
          [&](const op::MultiwayJoin& o) {
            out.rows = multiway_rows(o, stats);
            for (const auto& v : o.vars) out.bindings[v.name] = BindingInfo{v.label, std::nullopt};
          },
          [&](const op::EdgeTypeCount& o) {
            out.rows = 1.0;
            out.bindings[o.alias] = BindingInfo{};
          },
          [&](const auto&) { out.rows = 0.0; },  // Set, Remove, Delete
      },
      plan.op);
  // The children keep the order of plan.children(), so the estimate tree mirrors the plan tree.
  // Otherwise they are freed on return.
  if (keep_children) out.children = std::move(kids);
  return out;
}

}  // namespace

// Keeps the estimate of every node, which means copying the left bindings at each level; callers
// that need only the final number can use estimate_rows.
CardinalityEstimate estimate(const LogicalPlan& plan, const PlannerStats& stats) {
  return estimate_node(plan, stats, true);
}

// Gives the same row count as the root of estimate(), but moves the bindings upwards and drops the
// inputs' estimates along the way.
double estimate_rows(const LogicalPlan& plan, const PlannerStats& stats) {
  return estimate_node(plan, stats, false).rows;
}

}  // namespace velkor::query::cardinality
