// Path patterns: the node and relationship patterns of MATCH, CREATE and MERGE, of pattern
// predicates (`Exists`) and of pattern comprehensions.
//
// All of these are plain values with deep copy and structural equality over every field, spans
// and quoted flags included: expressions hold pattern chains, plan operators hold `Direction`,
// `VarLength` and `ShortestPathMode`, and the optimiser compares whole plans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/ast/span.h"
#include "query/ast/expr.h"

namespace velkor::query {

// Direction of a relationship pattern. Values are switched on by the executors.
enum class Direction : std::uint8_t {
  Right = 0,       // -[...]->
  Left = 1,        // <-[...]-
  Undirected = 2,  // -[...]-
};

// Inclusive hop bounds of a variable-length relationship; always finite, min <= max.
struct VarLength {
  std::uint32_t min = 1;
  std::uint32_t max = 1;
  friend bool operator==(const VarLength&, const VarLength&) = default;
};

enum class ShortestPathMode : std::uint8_t {
  Shortest = 0,     // shortestPath(...)
  AllShortest = 1,  // allShortestPaths(...)
};

// A `$name` property constraint: the whole property map comes from a parameter.
struct PatternParameter {
  std::string name;  // without the "$"
  Span span;         // the parameter token
  friend bool operator==(const PatternParameter&, const PatternParameter&) = default;
};

// The property constraint of a node or relationship pattern: a map literal or a parameter.
using PatternProperties = std::variant<MapLiteral, PatternParameter>;

struct NodePattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> labels;  // :L1:L2 in source order; may be empty
  std::optional<PatternProperties> properties;
  Span span;  // "(" to ")"
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

struct RelPattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> types;  // :T1|T2 alternatives in source order; empty = any type
  Direction direction = Direction::Right;
  std::optional<VarLength> var_length;  // present when "*" was written
  std::optional<PatternProperties> properties;
  Span span;  // first dash or arrow to last dash or arrow, brackets included
  friend bool operator==(const RelPattern&, const RelPattern&) = default;
};

// One relationship with the node after it.
struct PatternStep {
  RelPattern rel;
  NodePattern node;
  friend bool operator==(const PatternStep&, const PatternStep&) = default;
};

// A node followed by relationship steps.
struct PatternChain {
  NodePattern start;
  std::vector<PatternStep> steps;  // empty for a single node
  Span span;                       // first node's "(" to last node's ")"
  friend bool operator==(const PatternChain&, const PatternChain&) = default;

  // Appends the query text of the chain, e.g. "(a)-[:KNOWS*1..3]->(b)".
  void fmt_to(std::string& out) const;
  std::string fmt() const;
};

// One comma-separated path pattern of MATCH, CREATE or MERGE.
struct PatternPart {
  std::optional<Identifier> variable;  // p = ...
  std::optional<ShortestPathMode> shortest;
  PatternChain chain;
  Span span;  // first token of the part to the end of the chain (a shortestPath ")" excluded)
  friend bool operator==(const PatternPart&, const PatternPart&) = default;
};

// [pattern WHERE where | projection]
struct PatternComprehension {
  PatternChain pattern;
  std::optional<Identifier> path_variable;  // never set by the parser
  Expr projection;
  std::optional<Expr> where;
  Span span;  // "[" to "]"
  friend bool operator==(const PatternComprehension&, const PatternComprehension&) = default;
};

}  // namespace velkor::query
