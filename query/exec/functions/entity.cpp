// Functions over nodes, relationships and maps: id, elementid, type, labels, keys, properties,
// and the planner's __label_eq and __path.
#include <fmt/format.h>

#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {
namespace {

RuntimeValue key_list(const ValueMap& m) {
  ValueList out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace_back(k);
  return RuntimeValue(std::move(out));
}

}  // namespace

EvalResult id(RuntimeValue& v, const Call&) {
  if (const NodeValue* n = v.as_node()) return RuntimeValue(n->id.to_string());
  if (const RelValue* r = v.as_rel()) return RuntimeValue(r->src.to_string() + ":" + r->dst.to_string());
  return RuntimeValue();
}

EvalResult element_id(RuntimeValue& v, const Call&) {
  if (const NodeValue* n = v.as_node()) return RuntimeValue(n->id.to_string());
  if (const RelValue* r = v.as_rel()) {
    return RuntimeValue(fmt::format("{}-{}->{}", r->edge_type, r->src.to_string(), r->dst.to_string()));
  }
  return RuntimeValue();
}

EvalResult type(RuntimeValue& v, const Call&) {
  if (const RelValue* r = v.as_rel()) return RuntimeValue(r->edge_type);
  return RuntimeValue();
}

EvalResult labels(RuntimeValue& v, const Call&) {
  const NodeValue* n = v.as_node();
  if (n == nullptr) return RuntimeValue();
  ValueList out;
  out.reserve(n->labels.size());
  for (const auto& l : n->labels) out.emplace_back(l);
  return RuntimeValue(std::move(out));
}

EvalResult keys(RuntimeValue& v, const Call&) {
  if (const ValueMap* m = v.get_if<ValueMap>()) return key_list(*m);
  if (const NodeValue* n = v.as_node()) return key_list(n->properties);
  if (const RelValue* r = v.as_rel()) return key_list(r->properties);
  return RuntimeValue();
}

EvalResult properties(RuntimeValue& v, const Call&) {
  // The argument is this call's own copy: its property map moves into the result.
  using K = RuntimeValue::Kind;
  if (v.kind() == K::Map) return std::move(v);
  if (v.kind() == K::Node) return RuntimeValue(std::get<Shared<NodeValue>>(std::move(v.variant())).take().properties);
  if (v.kind() == K::Rel) return RuntimeValue(std::get<Shared<RelValue>>(std::move(v.variant())).take().properties);
  return RuntimeValue();
}

EvalResult label_eq(Args& args, const Call& call) {
  if (args.size() != 2 || args[1].kind() != RuntimeValue::Kind::String) {
    return std::unexpected(call.error("__label_eq expects (node, string)"));
  }
  if (args[0].is_null()) return RuntimeValue();
  const NodeValue* n = args[0].as_node();
  if (n == nullptr) return RuntimeValue(false);
  return RuntimeValue(n->labels.contains(*args[1].get_if<std::string>()));
}

// A path argument is the walk of a variable-length step: its elements after its first node (the
// node the walk starts from, which the arguments already hold) are spliced in.
EvalResult path(Args& args, const Call& call) {
  if (auto ok = call.budget.charge(1); !ok) return std::unexpected(ok.error());
  ValueList elements;
  elements.reserve(args.size());
  for (RuntimeValue& a : args) {
    Path* walk = a.mut_if<Path>();
    if (!walk) {
      elements.push_back(std::move(a));
      continue;
    }
    for (std::size_t i = 1; i < walk->elements.size(); ++i) elements.push_back(std::move(walk->elements[i]));
  }
  return RuntimeValue(Path{std::move(elements)});
}

}  // namespace velkor::query::expr::fn
