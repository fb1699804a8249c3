// LowerError: the one error of the lowering (syntax tree to logical plan), with the texts of
// every lowering failure in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query/ast/span.h"

namespace velkor::query {

// `lower_error_kind_name` has one case per enumerator; a kind added here without a case there
// prints as "?".
enum class LowerErrorKind : std::uint8_t {
  BindingNotFound = 0,
  DoubleBinding = 1,
  UnsupportedFeature = 2,
  InvalidPattern = 3,
  InvalidUnion = 4,
};

std::string_view lower_error_kind_name(LowerErrorKind k);

// An aggregate that `make` in errors.cpp fills by position, so reordering the fields means
// changing that initialiser too.
struct LowerError {
  std::string message;
  Span span;
  // Applies only when an initialiser leaves the kind out; the constructors below all pass one.
  LowerErrorKind kind = LowerErrorKind::InvalidPattern;

  // "{kind}: {message} at [{start}..{end})".
  std::string to_string() const;
  // Compares message, span and kind, so the same failure at two places in a query gives two
  // unequal errors.
  friend bool operator==(const LowerError&, const LowerError&) = default;
};

namespace lower_errors {
LowerError binding_not_found(std::string_view name, Span span);
LowerError double_binding(std::string_view name, Span span);
LowerError no_operators(Span span);
LowerError free_standing_where(Span span);
LowerError needs_preceding_clause(Span span);
LowerError path_in_create(Span span);
LowerError path_in_merge(Span span);
LowerError create_node_label(Span span);
LowerError create_rel_one_type(Span span);
LowerError create_rel_directed(Span span);
LowerError create_var_length(Span span);
LowerError set_target(Span span);
LowerError params_in_match(Span span);
LowerError id_lookup_label(Span span);
LowerError shortest_needs_path(Span span);
LowerError shortest_single_hop(Span span);
LowerError shortest_bounded(Span span);
LowerError shortest_source(Span span);
LowerError shortest_target(Span span);
LowerError star_alias(Span span);
LowerError star_needs_binding(Span span);
LowerError nested_pattern_comprehension(Span span);
LowerError count_arity(Span span);
LowerError exactly_one_argument(std::string_view name, Span span);
LowerError skip_limit(Span span);
LowerError union_columns(Span span);
LowerError plan_too_deep(Span span);
LowerError explain_writes(Span span);
}  // namespace lower_errors

}  // namespace velkor::query

// Inherits `parse` from the string view formatter, so width and alignment apply to the whole text:
// "{:>80}" pads the complete message on the left.
template <>
struct fmt::formatter<velkor::query::LowerError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velkor::query::LowerError& e, Ctx& ctx) const {
    // The temporary string lives until the end of this full expression, so the view made from it
    // stays valid while it is written.
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
