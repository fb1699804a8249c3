// The depth limits of parsed trees. The parser refuses a query past them, so every tree the
// parser returns, and every tree the planner builds from one, is shallow enough for recursive
// walks that cannot exhaust the stack.
#pragma once

#include <cstddef>

namespace velkor::query {

// Expression nesting limit: active expression parses at once.
inline constexpr std::size_t kMaxExprNesting = 128;
// Operators that may be chained to the left (a + b + c ..., a.b.c ..., x[0][1] ...) across the
// expression parses active at once. Together with the nesting limit this bounds the depth of
// every parsed expression tree.
inline constexpr std::size_t kMaxExprChain = 1000;
// Query parts one statement may join by UNION. The plan nests one Union per part down its left
// inputs and the planner's rules walk it recursively, so a query of many parts runs on a stack
// sized for them (`kStackPerUnionPart` a part); past this many, planning alone would take too
// long to be worth waiting for.
inline constexpr std::size_t kMaxUnionParts = 10000;
inline constexpr std::size_t kStackPerUnionPart = 8 << 10;

}  // namespace velkor::query
