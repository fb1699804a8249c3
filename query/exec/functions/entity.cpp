// Functions over nodes, relationships and maps: id, elementid, type, labels, keys, properties,
// and the planner's __label_eq and __path.
#include <fmt/format.h>

#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {
namespace {

EvalResult key_list(const ValueMap& m, const Call& call) {
  return text_list(call, [&](auto f) {
    for (const auto& entry : m) f(entry.first);
  });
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

EvalResult labels(RuntimeValue& v, const Call& call) {
  const NodeValue* n = v.as_node();
  if (n == nullptr) return RuntimeValue();
  if (!n->holds_labels()) return std::unexpected(ExecError::node_read_in_part("the labels"));
  return text_list(call, [&](auto f) {
    for (const auto& l : n->labels) f(l);
  });
}

EvalResult keys(RuntimeValue& v, const Call& call) {
  if (const ValueMap* m = v.get_if<ValueMap>()) return key_list(*m, call);
  if (const NodeValue* n = v.as_node()) {
    if (!n->whole()) return std::unexpected(ExecError::node_read_in_part("the keys"));
    return key_list(n->properties, call);
  }
  if (const RelValue* r = v.as_rel()) return key_list(r->properties, call);
  return RuntimeValue();
}

EvalResult properties(RuntimeValue& v, const Call& call) {
  // The argument is this call's own copy: its property map moves into the result, or is copied
  // out of a node or relationship another holder shares (charged first).
  using K = RuntimeValue::Kind;
  if (v.kind() == K::Map) return std::move(v);
  if (v.kind() == K::Node) {
    if (!v.as_node()->whole()) return std::unexpected(ExecError::node_read_in_part("the properties"));
    if (auto ok = call.budget.charge(value_weight(v), approx_bytes(*v.as_node())); !ok) return std::unexpected(ok.error());
    return RuntimeValue(std::get<Shared<NodeValue>>(std::move(v.variant())).take().properties);
  }
  if (v.kind() == K::Rel) {
    if (auto ok = call.budget.charge(value_weight(v), approx_bytes(*v.as_rel())); !ok) return std::unexpected(ok.error());
    return RuntimeValue(std::get<Shared<RelValue>>(std::move(v.variant())).take().properties);
  }
  return RuntimeValue();
}

EvalResult label_eq(Args& args, const Call& call) {
  if (args.size() != 2 || args[1].kind() != RuntimeValue::Kind::String) {
    return std::unexpected(call.error("__label_eq expects (node, string)"));
  }
  if (args[0].is_null()) return RuntimeValue();
  const NodeValue* n = args[0].as_node();
  if (n == nullptr) return RuntimeValue(false);
  const bool has = n->labels.contains(*args[1].get_if<std::string>());
  if (!has && !n->holds_labels()) return std::unexpected(ExecError::node_read_in_part("a label test"));
  return RuntimeValue(has);
}

// A path argument is the walk of a variable-length step: its elements after its first node (the
// node the walk starts from, which the arguments already hold) are spliced in.
EvalResult path(Args& args, const Call& call) {
  std::size_t n = 0;
  for (const RuntimeValue& a : args) n += a.kind() == RuntimeValue::Kind::Path ? a.get_if<Path>()->elements.size() : 1;
  if (auto ok = call.budget.charge(1, list_bytes(n)); !ok) return std::unexpected(ok.error());
  ValueList elements;
  elements.reserve(n);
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
