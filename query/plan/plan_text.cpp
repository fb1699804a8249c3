// The plan's text form. It prints every field that distinguishes two plans, so tests can compare
// plans by text and a difference shows up as a readable line.
#include "query/plan/plan_text.h"
#include "platform/variant/overloaded.h"

#include <fmt/format.h>

namespace velkor::query {

using platform::Overloaded;

namespace {

// The separator goes in front of each part but the first, so an empty list gives an empty string
// and a single part comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives the text of one constant held in a predicate. Doubles and strings are wrapped in a Literal
// and written by fmt_literal, while booleans and integers are formatted here.
std::string scalar_text(const PlanScalar& s) {
  return std::visit(Overloaded{
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](std::int64_t i) { return fmt::format("{}", i); },
                        [](double d) {
                          std::string out;
                          fmt_literal(Literal{d}, out);
                          return out;
                        },
                        [](const std::string& str) {
                          std::string out;
                          fmt_literal(Literal{str}, out);
                          return out;
                        },
                    },
                    s);
}

// The sentinel kNoLimit prints as "none" instead of as a number. When count() is empty the value
// must hold a Parameter, since std::get throws on any other alternative; a parameter named n
// prints as "$n".
std::string limit_text(const LimitValue& v) {
  if (auto n = v.count()) return *n == kNoLimit ? "none" : fmt::format("{}", *n);
  return "$" + std::get<LimitValue::Parameter>(v.value).name;
}

// Items keep their stored order, so two projections that differ only in column order get different
// texts. An empty list still prints "[]".
std::string items_text(const std::vector<ProjectItem>& items) {
  std::vector<std::string> parts;
  for (const auto& [e, n] : items) parts.push_back(e.fmt() + " AS " + n);
  return "[" + join(parts, ", ") + "]";
}

std::string keys_text(const std::vector<KeyPair>& keys) {
  std::vector<std::string> parts;
  for (const auto& [l, r] : keys) parts.push_back(l.fmt() + " = " + r.fmt());
  return "[" + join(parts, ", ") + "]";
}

// An aggregate without an argument prints "*" in its place: alias c with kind name count gives "c
// = count(*)".
std::string aggregate_text(const AggregateItem& a) {
  return fmt::format("{} = {}({}{})", a.alias, aggregate_kind_name(a.kind),
                     a.distinct ? "DISTINCT " : "", a.argument ? a.argument->fmt() : "*");
}

// The result carries its own leading space, and is empty when there is nothing to print, so
// callers put it straight after the labels or type without a stray blank. A spread is printed as a
// bare expression, without the braces used for a property list.
std::string props_text(const std::vector<std::pair<std::string, Expr>>& props,
                       const std::optional<Expr>& spread) {
  if (spread) return " " + spread->fmt();
  if (props.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [k, v] : props) parts.push_back(k + ": " + v.fmt());
  return " {" + join(parts, ", ") + "}";
}

// The from end is written on the left whatever the direction, and only the arrow turns: from a to
// b with variable r and type T gives "(a)-[r:T]->(b)", or "(a)<-[r:T]-(b)" for Left.
std::string create_item_text(const CreateItem& it) {
  if (it.kind == CreateItem::Kind::Node) {
    std::string labels;
    for (const auto& l : it.labels) labels += ":" + l;
    return fmt::format("({}{}{})", it.variable.value_or(""), labels,
                       props_text(it.properties, it.spread));
  }
  std::string rel = fmt::format("[{}:{}{}]", it.variable.value_or(""), it.rel_type,
                                props_text(it.properties, it.spread));
  if (it.direction == Direction::Left) return fmt::format("({})<-{}-({})", it.from, rel, it.to);
  return fmt::format("({})-{}->({})", it.from, rel, it.to);
}

// Property, Replace and Merge dereference the value, so it must be set for those kinds. Labels
// doesn't read it.
std::string set_item_text(const PlanSetItem& it) {
  switch (it.kind) {
    case PlanSetItem::Kind::Property: return fmt::format("{}.{} = {}", it.variable, it.key, it.value->fmt());
    case PlanSetItem::Kind::Replace: return fmt::format("{} = {}", it.variable, it.value->fmt());
    case PlanSetItem::Kind::Merge: return fmt::format("{} += {}", it.variable, it.value->fmt());
    case PlanSetItem::Kind::Labels: return it.variable + ":" + join(it.labels, ":");
  }
  // Reached only if kind holds a value outside the cases above; without it control would run off
  // the end of a function that returns a string.
  return "?";
}

std::string set_items_text(const std::vector<PlanSetItem>& items) {
  std::vector<std::string> parts;
  for (const auto& it : items) parts.push_back(set_item_text(it));
  return "[" + join(parts, ", ") + "]";
}

std::string strings_text(const std::vector<std::string>& v) { return "[" + join(v, ", ") + "]"; }

}  // namespace

std::string predicate_text(const PropertyPredicate& p) {
  // Indexed by the numeric value of PredicateOp, so the entries must stay in the order of that
  // enum, and a new operator needs its text at the matching position.
  static constexpr std::string_view kOps[] = {"=", "<", "<=", ">", ">=", "IS NULL", "IS NOT NULL",
                                              "IN"};
  std::string_view opname = kOps[static_cast<int>(p.op)];
  // Null tests take no operand, so they return before the parameter or the operands are looked at.
  if (p.op == PredicateOp::IsNull || p.op == PredicateOp::IsNotNull) {
    return fmt::format("{} {}", p.property, opname);
  }
  // A parameter stands for the whole right-hand side, for IN as well, so this check comes before
  // the bracketed operand list.
  if (p.parameter) return fmt::format("{} {} {}", p.property, opname, p.parameter->fmt());
  // Operands 1 and 2 on property age give "age IN [1, 2]"; no operands give "age IN []".
  if (p.op == PredicateOp::In) {
    std::vector<std::string> ops;
    for (const auto& o : p.operands) ops.push_back(scalar_text(o));
    return fmt::format("{} IN [{}]", p.property, join(ops, ", "));
  }
  // A comparison reads only the first operand. The empty check prints "?" and keeps the index from
  // running past an empty vector.
  return fmt::format("{} {} {}", p.property, opname,
                     p.operands.empty() ? std::string("?") : scalar_text(p.operands[0]));
}

// Gives one operator's line without its children. Each non-empty branch starts its text with a
// space, so the name and the rest are joined with no separator; operators without a branch of
// their own fall to the generic one and print just their name.
std::string plan_line(const LogicalPlan& plan) {
  std::string head(plan.name());
  std::string rest = std::visit(
      Overloaded{
          [](const op::NodeScan& o) {
            std::string s = " " + o.alias + (o.label ? ":" + *o.label : "");
            if (!o.predicates.empty()) {
              std::vector<std::string> ps;
              for (const auto& p : o.predicates) ps.push_back(predicate_text(p));
              s += " predicates=[" + join(ps, ", ") + "]";
            }
            // Tests whether the list is present, not whether it has entries: a present but empty
            // list prints "props=[]", which differs from no list at all.
            if (o.projected_properties) s += " props=" + strings_text(*o.projected_properties);
            return s;
          },
          [](const op::NodeById& o) {
            return " " + o.alias + (o.label ? ":" + *o.label : "") + " id=" + o.id.fmt();
          },
          [](const op::NodeByPropertyValue& o) {
            return fmt::format(" {}:{} {} = {}{}", o.alias, o.label, o.property, o.value.fmt(),
                               o.all_matches ? " all" : "");
          },
          [](const op::Expand& o) {
            // Builds the bracket content piece by piece: variable r, types K and L and a length of
            // 1 to 3 become "r:K|L*1..3". With from a, to b and direction Right the line reads "
            // (a)-[r:K|L*1..3]->(b)". A direction that is neither Left nor Right gets no
            // arrowhead.
            std::string rel = o.rel_variable.value_or("");
            if (o.rel_types) rel += ":" + join(*o.rel_types, "|");
            if (o.var_length) rel += fmt::format("*{}..{}", o.var_length->min, o.var_length->max);
            std::string to = o.to;
            for (const auto& l : o.to_labels) to += ":" + l;
            std::string s = fmt::format(" ({}){}[{}]{}({})", o.from,
                                        o.direction == Direction::Left ? "<-" : "-", rel,
                                        o.direction == Direction::Right ? "->" : "-", to);
            if (o.to_bound) s += " bound";
            // Prints 1 for ShortestPathMode::Shortest and 2 for any other mode; nothing is printed
            // when no mode is set.
            if (o.shortest) s += fmt::format(" shortest={}", *o.shortest == ShortestPathMode::Shortest ? 1 : 2);
            if (o.path_variable) s += " path=" + *o.path_variable;
            if (o.to_projected_properties) s += " props=" + strings_text(*o.to_projected_properties);
            return s;
          },
          [](const op::Filter& o) { return " " + o.predicate.fmt(); },
          [](const op::Project& o) {
            // Only a projection that doesn't replace is marked, with "extend".
            return " " + items_text(o.items) + (o.replace ? "" : " extend");
          },
          [](const op::Aggregate& o) {
            std::vector<std::string> aggs;
            for (const auto& a : o.aggregates) aggs.push_back(aggregate_text(a));
            return " keys=" + items_text(o.keys) + " aggs=[" + join(aggs, ", ") + "]";
          },
          [](const op::TopN& o) {
            // Ascending order is left unmarked. The three parts are printed even when unused, so a
            // TopN that only pages, with skip 0 and limit 5, reads "order=[] skip=0 limit=5".
            std::vector<std::string> s;
            for (const auto& it : o.sort_items) s.push_back(it.expr.fmt() + (it.descending ? " DESC" : ""));
            return " order=[" + join(s, ", ") + "] skip=" + limit_text(o.skip) +
                   " limit=" + limit_text(o.limit);
          },
          [](const op::Unwind& o) { return " " + o.expr.fmt() + " AS " + o.alias; },
          [](const op::HashJoin& o) {
            return " on " + keys_text(o.keys) + (o.residual ? " residual " + o.residual->fmt() : "");
          },
          [](const op::HashSemiJoin& o) {
            return " on " + keys_text(o.keys) + (o.residual ? " residual " + o.residual->fmt() : "");
          },
          [](const op::Argument& o) { return " " + strings_text(o.variables); },
          [](const op::PatternList& o) { return " " + o.alias + " = " + o.projection.fmt(); },
          [](const op::Create& o) {
            std::vector<std::string> s;
            for (const auto& it : o.items) s.push_back(create_item_text(it));
            return " [" + join(s, ", ") + "]";
          },
          [](const op::Merge& o) {
            std::vector<std::string> s;
            for (const auto& it : o.pattern) s.push_back(create_item_text(it));
            std::string out = " [" + join(s, ", ") + "]";
            // The two action lists appear only when they have entries, each under its own label,
            // so the same items under on_match and on_create give different texts.
            if (!o.on_match.empty()) out += " on_match=" + set_items_text(o.on_match);
            if (!o.on_create.empty()) out += " on_create=" + set_items_text(o.on_create);
            return out;
          },
          [](const op::Set& o) { return " " + set_items_text(o.items); },
          [](const op::Remove& o) {
            std::vector<std::string> s;
            for (const auto& it : o.items) {
              // A property removal prints as "n.key"; any other kind prints its labels, as
              // "n:A:B".
              s.push_back(it.kind == PlanRemoveItem::Kind::Property ? it.variable + "." + it.key
                                                                    : it.variable + ":" + join(it.labels, ":"));
            }
            return " [" + join(s, ", ") + "]";
          },
          [](const op::Delete& o) {
            std::vector<std::string> s;
            for (const auto& e : o.targets) s.push_back(e.fmt());
            return " [" + join(s, ", ") + "]";
          },
          [](const op::MultiwayJoin& o) {
            std::vector<std::string> vs, rs, ord;
            for (const auto& v : o.vars) {
              std::string t = v.name + (v.label ? ":" + *v.label : "");
              if (!v.predicates.empty()) {
                std::vector<std::string> ps;
                for (const auto& p : v.predicates) ps.push_back(predicate_text(p));
                t += "{" + join(ps, ", ") + "}";
              }
              vs.push_back(t);
            }
            for (const auto& r : o.relations) {
              // The colon is printed even without a variable, so an unnamed relation of type T
              // from a to b reads "a-[:T]->b". Left turns the arrow, and every other direction
              // prints as "->".
              rs.push_back(fmt::format("{}{}[{}:{}]{}{}", r.source,
                                       r.direction == Direction::Left ? "<-" : "-",
                                       r.rel_variable.value_or(""), join(r.rel_types, "|"),
                                       r.direction == Direction::Left ? "-" : "->", r.target));
            }
            // The ordering is printed as its stored numbers, so plans that differ only in join
            // order can be told apart.
            for (auto i : o.ordering) ord.push_back(fmt::format("{}", i));
            std::string text = " vars=[" + join(vs, ", ") + "] relations=[" + join(rs, ", ") +
                               "] order=[" + join(ord, ", ") + "]";
            if (!o.filters.empty()) {
              std::vector<std::string> fs;
              for (const auto& f : o.filters) fs.push_back(f.fmt());
              text += " filters=[" + join(fs, ", ") + "]";
            }
            return text;
          },
          [](const op::EdgeTypeCount& o) {
            return " " + strings_text(o.rel_types) + " AS " + o.alias;
          },
          [](const auto&) { return std::string(); },
      },
      plan.op);
  return head + rest;
}

// Walks the tree in pre-order with an explicit stack instead of recursion. The root comes first
// and inputs follow below it, indented two spaces per level, and each line, the last included,
// ends in a newline.
std::string plan_text(const LogicalPlan& plan) {
  std::string out;
  // Holds plain pointers into the caller's plan, which must stay alive and unchanged during the
  // walk.
  std::vector<std::pair<const LogicalPlan*, std::size_t>> stack{{&plan, 0}};
  while (!stack.empty()) {
    // Copies the entry, because pop_back destroys the element and a reference to it would dangle.
    auto [p, depth] = stack.back();
    stack.pop_back();
    out.append(depth * 2, ' ');
    out += plan_line(*p);
    out += '\n';
    auto kids = p->children();
    // Children are pushed last to first so that the first is popped next. For a node with inputs L
    // and R, R is pushed before L, and the whole subtree of L is printed before R.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

}  // namespace velkor::query
