// HashJoin and HashSemiJoin / AntiHashSemiJoin.
//
// Join keys match by the language's `=`, exactly as the filter the optimiser turned into the
// join would have: 1 joins 1.0, 0.0 joins -0.0, NaN joins nothing. Rows are bucketed by a key
// text in which every number is written as the double it equals (so numbers that may be equal
// share a bucket), and a candidate pair matches only when `=` holds for every key pair. NULL
// keys never match.
#include <unordered_map>

#include "query/exec/expr/evaluate.h"
#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/join_keys.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

namespace {

struct Built {
  std::vector<RuntimeValue> keys;
  Row row;
};

}  // namespace

ExecResult<RowList> hash_join(Walker& w, const op::HashJoin& o, RowList left, RowList right) {
  std::unordered_map<std::string, std::vector<Built>> table;
  MemoryCharge held(w.context());  // the table's keys and the output rows
  for (Row& row : left) {
    auto k = ops::eval_join_keys(w, o.keys, true, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    std::uint64_t bytes = k->bucket.capacity() + sizeof(Built) + 64;
    for (const RuntimeValue& v : k->values) bytes += approx_bytes(v);
    if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
    table[std::move(k->bucket)].push_back(Built{std::move(k->values), std::move(row)});
  }
  RowList out;
  for (const Row& row : right) {
    auto k = ops::eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    auto it = table.find(k->bucket);
    if (it == table.end()) continue;
    for (const Built& b : it->second) {
      if (!ops::join_keys_equal(b.keys, k->values)) continue;
      Row candidate = b.row;
      candidate.merge(row);
      if (o.residual) {
        auto v = ops::eval(w, *o.residual, candidate);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!ops::is_true(*v)) continue;
      }
      if (auto m = held.add(approx_bytes(candidate)); !m) return std::unexpected(std::move(m.error()));
      out.push_back(std::move(candidate));
    }
    if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
  }
  return out;
}

ExecResult<RowList> hash_semi_join(Walker& w, const op::HashSemiJoin& o, RowList left,
                                   RowList right) {
  // Keys: the first expression of a pair reads the right rows, the second the left rows.
  std::unordered_map<std::string, std::vector<Built>> table;
  for (Row& row : right) {
    auto k = ops::eval_join_keys(w, o.keys, true, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    table[std::move(k->bucket)].push_back(Built{std::move(k->values), std::move(row)});
  }
  RowList out;
  for (Row& row : left) {
    auto k = ops::eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    bool matched = false;
    if (!k->has_null) {
      auto it = table.find(k->bucket);
      if (it != table.end()) {
        for (const Built& b : it->second) {
          if (!ops::join_keys_equal(b.keys, k->values)) continue;
          if (!o.residual) {
            matched = true;
            break;
          }
          Row candidate = b.row;
          candidate.merge(row);
          auto v = ops::eval(w, *o.residual, candidate);
          if (!v) return std::unexpected(std::move(v.error()));
          if (ops::is_true(*v)) {
            matched = true;
            break;
          }
        }
      }
    }
    if (matched != o.anti) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
