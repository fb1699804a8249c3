// The statement syntax tree: what the parser builds from one query text and the planner lowers,
// UNION branch by UNION branch. The tree owns all its parts; lists keep source order. Every node
// carries the span of the text it came from (first token's start to last token's end unless a
// field says otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "query/ast/pattern.h"
#include "query/ast/span.h"
#include "query/ast/expr.h"

namespace velkor::query {

// One RETURN or WITH item. RETURN * is an item whose expression is `Star`.
struct ProjectionItem {
  Expr expr;
  std::optional<Identifier> alias;  // AS name
  Span span;                        // expression start to alias end (or expression end)
  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

struct OrderByItem {
  Expr expr;
  bool descending = false;  // DESC / DESCENDING
  Span span;                // expression start to the direction keyword's end (or expression end)
  friend bool operator==(const OrderByItem&, const OrderByItem&) = default;
};

// --- SET items, in variant order. Each spans from the variable to the end of the value or of
// the last label. ---
struct SetProperty {  // v.key = value (the target's base is always a Variable)
  PropertyAccess target;
  Expr value;
  Span span;
  friend bool operator==(const SetProperty&, const SetProperty&) = default;
};
struct SetReplace {  // v = value
  Identifier variable;
  Expr value;
  Span span;
  friend bool operator==(const SetReplace&, const SetReplace&) = default;
};
struct SetMerge {  // v += value
  Identifier variable;
  Expr value;
  Span span;
  friend bool operator==(const SetMerge&, const SetMerge&) = default;
};
struct SetLabels {  // v:L1:L2
  Identifier variable;
  std::vector<Identifier> labels;  // at least one
  Span span;
  friend bool operator==(const SetLabels&, const SetLabels&) = default;
};
using SetItem = std::variant<SetProperty, SetReplace, SetMerge, SetLabels>;

// --- REMOVE items, in variant order. ---
struct RemoveProperty {  // v.key; the item's span is target.span
  PropertyAccess target;
  friend bool operator==(const RemoveProperty&, const RemoveProperty&) = default;
};
struct RemoveLabels {  // v:L1:L2
  Identifier variable;
  std::vector<Identifier> labels;  // at least one
  Span span;
  friend bool operator==(const RemoveLabels&, const RemoveLabels&) = default;
};
using RemoveItem = std::variant<RemoveProperty, RemoveLabels>;

// One ON CREATE SET / ON MATCH SET group of a MERGE.
struct MergeAction {
  bool on_create = false;  // ON CREATE (true) or ON MATCH (false)
  std::vector<SetItem> items;  // at least one
  Span span;                   // ON to the end of the last item
  friend bool operator==(const MergeAction&, const MergeAction&) = default;
};

// --- Clauses, in variant order. Each spans from its first keyword (DETACH for DETACH DELETE,
// MATCH for OPTIONAL MATCH) to the end of its last element. ---
struct MatchClause {
  bool optional = false;
  std::vector<PatternPart> parts;  // at least one
  std::optional<Expr> where;
  Span span;
  friend bool operator==(const MatchClause&, const MatchClause&) = default;
};
struct ReturnClause {
  bool distinct = false;
  std::vector<ProjectionItem> items;  // at least one
  std::vector<OrderByItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  Span span;
  friend bool operator==(const ReturnClause&, const ReturnClause&) = default;
};
struct WithClause {
  bool distinct = false;
  std::vector<ProjectionItem> items;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  std::optional<Expr> where;  // written after ORDER BY / SKIP / LIMIT
  Span span;
  friend bool operator==(const WithClause&, const WithClause&) = default;
};
// A free-standing WHERE. The parser never produces it; the planner rejects it.
struct WhereClause {
  Expr predicate;
  Span span;
  friend bool operator==(const WhereClause&, const WhereClause&) = default;
};
struct UnwindClause {
  Expr expr;
  Identifier alias;
  Span span;
  friend bool operator==(const UnwindClause&, const UnwindClause&) = default;
};
struct CreateClause {
  std::vector<PatternPart> parts;  // at least one
  Span span;
  friend bool operator==(const CreateClause&, const CreateClause&) = default;
};
struct MergeClause {
  PatternPart part;
  std::vector<MergeAction> actions;  // source order; empty without ON groups
  Span span;
  friend bool operator==(const MergeClause&, const MergeClause&) = default;
};
struct SetClause {
  std::vector<SetItem> items;  // at least one
  Span span;
  friend bool operator==(const SetClause&, const SetClause&) = default;
};
struct RemoveClause {
  std::vector<RemoveItem> items;  // at least one
  Span span;
  friend bool operator==(const RemoveClause&, const RemoveClause&) = default;
};
struct DeleteClause {
  bool detach = false;
  std::vector<Expr> exprs;  // at least one
  Span span;
  friend bool operator==(const DeleteClause&, const DeleteClause&) = default;
};

using Clause = std::variant<MatchClause, ReturnClause, WithClause, WhereClause, UnwindClause,
                            CreateClause, MergeClause, SetClause, RemoveClause, DeleteClause>;

Span clause_span(const Clause& c);
Span set_item_span(const SetItem& item);
Span remove_item_span(const RemoveItem& item);

// One UNION branch.
struct SingleQuery {
  std::vector<Clause> clauses;  // at least one
  Span span;                    // first token of the branch to the end of its last clause
  friend bool operator==(const SingleQuery&, const SingleQuery&) = default;
};

// A branch after the first, with its UNION keyword.
struct UnionPart {
  bool all = false;  // UNION ALL
  SingleQuery query;
  Span span;  // UNION keyword to the end of the branch
  friend bool operator==(const UnionPart&, const UnionPart&) = default;
};

// One whole statement. The EXPLAIN / VERBOSE / RAW flags are recorded only: nothing downstream
// reads them, except that lowering refuses EXPLAIN before a query that writes.
struct Query {
  SingleQuery first;
  std::vector<UnionPart> unions;
  Span span;  // EXPLAIN (when present) or the first branch's start, to the last branch's end
  bool explain = false;
  bool verbose = false;
  bool raw = false;
  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace velkor::query
