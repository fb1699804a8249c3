// Weighing values for the evaluation budget. Weights count what a value really holds (payload
// bytes plus a fixed overhead per element and map entry), so the charge grows with the memory an
// expression would take, and the budget fails it before that memory is asked for.
#include "query/exec/expr/budget.h"

namespace velkor::query::expr {
namespace {

std::uint64_t map_weight(const ValueMap& m) {
  std::uint64_t w = 0;
  for (const auto& [k, v] : m) w += text_weight(k.size()) + value_weight(v);
  return w;
}

std::uint64_t list_weight(const ValueList& l) {
  std::uint64_t w = 0;
  for (const auto& v : l) w += value_weight(v);
  return w;
}

}  // namespace

std::uint64_t value_weight(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  switch (v.kind()) {
    case K::String:
      return text_weight(v.get_if<std::string>()->size());
    case K::Bytes:
      return text_weight(v.get_if<Bytes>()->size());
    case K::Vector:
      return 1 + v.get_if<FloatVector>()->size() / 16;
    case K::List:
      return 1 + list_weight(*v.get_if<ValueList>());
    case K::Path:
      return 1 + list_weight(v.get_if<Path>()->elements);
    case K::Map:
      return 1 + map_weight(*v.get_if<ValueMap>());
    case K::Node:
      return 1 + v.as_node()->labels.size() + map_weight(v.as_node()->properties);
    case K::Rel:
      return 1 + map_weight(v.as_rel()->properties);
    default:
      return 1;
  }
}

}  // namespace velkor::query::expr
