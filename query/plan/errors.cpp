// The lowering's error texts, one constructor per failure, so that what a user sees for an
// unsupported or invalid query is worded and reviewed in one place.
#include "query/plan/errors.h"

#include <fmt/format.h>

#include "query/plan/logical_plan.h"

namespace velkor::query {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind that was added to the enum but not here. The returned views refer to string literals and
// stay valid for the whole run.
std::string_view lower_error_kind_name(LowerErrorKind k) {
  switch (k) {
    case LowerErrorKind::BindingNotFound: return "BindingNotFound";
    case LowerErrorKind::DoubleBinding: return "DoubleBinding";
    case LowerErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::InvalidPattern: return "InvalidPattern";
    case LowerErrorKind::InvalidUnion: return "InvalidUnion";
  }
  // Reached only when the value matches no enumerator, for example a number cast to the enum.
  return "?";
}

// An error from `binding_not_found` for x prints "BindingNotFound: binding `x` is not in scope at
// ", followed by the span's own text.
std::string LowerError::to_string() const {
  return fmt::format("{}: {} at {}", lower_error_kind_name(kind), message, span.to_string());
}

namespace lower_errors {
namespace {
// Fills `LowerError` by position, so the order message, span, kind here has to match the order of
// its fields. The message is taken by value and moved, which lets callers pass a literal or a
// formatted string alike.
LowerError make(std::string m, Span s, LowerErrorKind k) { return LowerError{std::move(m), s, k}; }
constexpr auto kUnsupported = LowerErrorKind::UnsupportedFeature;
constexpr auto kInvalid = LowerErrorKind::InvalidPattern;
}  // namespace

// The name is copied into the message by `fmt::format`, so the view only has to outlive the call
// and the error holds no reference to the caller's text.
LowerError binding_not_found(std::string_view name, Span span) {
  return make(fmt::format("binding `{}` is not in scope", name), span,
              LowerErrorKind::BindingNotFound);
}
// The counterpart of `binding_not_found`: that one reports a name missing from scope, this one a
// name that is there already. They have separate kinds, so callers can tell them apart without
// reading the message.
LowerError double_binding(std::string_view name, Span span) {
  return make(fmt::format("binding `{}` is already in scope", name), span,
              LowerErrorKind::DoubleBinding);
}
LowerError no_operators(Span span) { return make("query produced no operators", span, kInvalid); }
LowerError free_standing_where(Span span) {
  return make("free-standing WHERE clause should be attached to MATCH or WITH", span, kInvalid);
}
LowerError needs_preceding_clause(Span span) {
  return make("this clause requires a preceding MATCH/WITH/UNWIND", span, kInvalid);
}
// Reported as unsupported and not as an invalid pattern, unlike the CREATE errors below, which
// name a rule that the pattern breaks.
LowerError path_in_create(Span span) {
  return make("path bindings inside CREATE are not yet supported", span, kUnsupported);
}
LowerError path_in_merge(Span span) {
  return make("path bindings inside MERGE are not yet supported", span, kUnsupported);
}
LowerError create_node_label(Span span) {
  return make("CREATE node must carry at least one label", span, kInvalid);
}
LowerError create_rel_one_type(Span span) {
  return make("CREATE relationship must have exactly one type", span, kInvalid);
}
LowerError create_rel_directed(Span span) {
  return make("CREATE relationship must be directed (use `->` or `<-`)", span, kInvalid);
}
LowerError create_var_length(Span span) {
  return make("CREATE does not accept variable-length patterns", span, kInvalid);
}
LowerError set_target(Span span) {
  return make("SET target must be a direct binding property (e.g. `a.prop = ...`)", span,
              kUnsupported);
}
LowerError params_in_match(Span span) {
  return make(
      "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE",
      span, kUnsupported);
}
// This text goes to `make` as a plain string. The braces in `{_id: $x}` would be read as a
// replacement field if it were passed through `fmt::format`.
LowerError id_lookup_label(Span span) {
  return make("_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)", span,
              kUnsupported);
}
// Adjacent literals are joined with nothing between them, so the blank before a closing quote is
// what separates the words: "p = " and "shortestPath" give "p = shortestPath".
LowerError shortest_needs_path(Span span) {
  return make(
      "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
      "shortestPath(...)`)",
      span, kUnsupported);
}
LowerError shortest_single_hop(Span span) {
  return make(
      "shortestPath accepts a single relationship hop; split multi-leg paths across separate "
      "MATCH clauses",
      span, kUnsupported);
}
// The upper bound is what matters: both examples, `*..15` and `*1..5`, have one, and the first
// shows that the lower bound may be left out.
LowerError shortest_bounded(Span span) {
  return make(
      "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
      "rejected",
      span, kUnsupported);
}
LowerError shortest_source(Span span) {
  return make(
      "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
      "MATCH p = shortestPath((a)-[*..15]-(b))`)",
      span, kUnsupported);
}
LowerError shortest_target(Span span) {
  return make("shortestPath target must reference a previously bound node", span, kUnsupported);
}
LowerError star_alias(Span span) { return make("`*` projection cannot carry an alias", span, kInvalid); }
LowerError star_needs_binding(Span span) {
  return make("`*` projection requires at least one named binding in scope", span, kInvalid);
}
LowerError nested_pattern_comprehension(Span span) {
  return make("pattern comprehensions are only supported as top-level projection items in v0",
              span, kUnsupported);
}
LowerError count_arity(Span span) { return make("count takes 0 or 1 argument", span, kInvalid); }
// The name opens the sentence without backticks, so `sum` gives "sum takes exactly 1 argument".
LowerError exactly_one_argument(std::string_view name, Span span) {
  return make(fmt::format("{} takes exactly 1 argument", name), span, kInvalid);
}
LowerError skip_limit(Span span) {
  return make("SKIP / LIMIT must be a non-negative integer literal or a $parameter", span,
              kInvalid);
}
// The only constructor here that uses `InvalidUnion`, so that kind alone identifies a mismatch of
// column names between branches.
LowerError union_columns(Span span) {
  return make("all branches of a UNION must return the same column names", span,
              LowerErrorKind::InvalidUnion);
}
// The limit is formatted in from `kMaxPlanDepth`, so the text follows the constant when it
// changes. The kind is the general `InvalidPattern`, which means callers cannot single out this
// failure by kind.
LowerError plan_too_deep(Span span) {
  return make(fmt::format("query plan nests more than {} operators", kMaxPlanDepth), span,
              kInvalid);
}
LowerError explain_writes(Span span) {
  return make("EXPLAIN of a query that writes is not supported: it would run the writes; remove EXPLAIN to run it",
              span, kUnsupported);
}
}  // namespace lower_errors

}  // namespace velkor::query
