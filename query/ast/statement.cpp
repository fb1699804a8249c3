// The spans of clauses and of SET and REMOVE items, computed from their parts so that a
// diagnostic about a whole clause or item points at exactly the text it came from.
#include "query/ast/statement.h"

namespace velkor::query {

Span clause_span(const Clause& c) {
  return std::visit([](const auto& clause) { return clause.span; }, c);
}

Span set_item_span(const SetItem& item) {
  return std::visit([](const auto& i) { return i.span; }, item);
}

Span remove_item_span(const RemoveItem& item) {
  if (const auto* p = std::get_if<RemoveProperty>(&item)) return p->target.span;
  return std::get<RemoveLabels>(item).span;
}

}  // namespace velkor::query
