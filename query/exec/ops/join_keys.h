// The keys of the hash joins, shared by the walker's joins (walker/joins.cpp) and the factorised ones
// (query/exec/factor/hash_join.cpp), so both executors match exactly the same pairs.
//
// Keys match by the language's `=`, as the filter the optimiser turned into the join would: 1
// joins 1.0, 0.0 joins -0.0, NaN joins nothing, NULL joins nothing. A row's keys hash to a bucket
// text in which every number is written as the double it equals, so keys that may be equal share
// a bucket; a candidate pair in one bucket matches only when `join_keys_equal` holds.
#pragma once

#include <string>
#include <vector>

#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

struct JoinKeys {
  std::vector<RuntimeValue> values;  // one per key pair, in pair order
  std::string bucket;                // bucket texts joined; only meaningful when no value is NULL
  bool has_null = false;             // such a row never matches
};

// Evaluates one side of every key pair against `row`: the first expression of each pair when
// `first`, else the second. The first evaluation error ends it.
ExecResult<JoinKeys> eval_join_keys(const OpContext& w, const std::vector<KeyPair>& pairs, bool first,
                                    const Row& row);

// Whether two key lists of one bucket match: `=` holds for every pair.
bool join_keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b);

}  // namespace velkor::query::ops
