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
#include "query/exec/walker/join_keys.h"
#include "query/exec/walker/walker_util.h"

namespace velkor::query::walker {

namespace {

std::string bucket_text(const RuntimeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue(static_cast<double>(*i)).key_string();
  if (const auto* d = v.get_if<double>()) return RuntimeValue(*d == 0.0 ? 0.0 : *d).key_string();
  return v.key_string();
}

}  // namespace

ExecResult<JoinKeys> eval_join_keys(Walker& w, const std::vector<KeyPair>& pairs, bool first,
                                    const Row& row) {
  JoinKeys k;
  for (const auto& [a, b] : pairs) {
    auto v = eval(w, first ? a : b, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) k.has_null = true;
    k.bucket += bucket_text(*v);
    k.bucket.push_back('\x1f');
    k.values.push_back(std::move(*v));
  }
  return k;
}

bool join_keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!expr::values_equal(a[i], b[i])) return false;
  }
  return true;
}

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
    auto k = eval_join_keys(w, o.keys, true, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    std::uint64_t bytes = k->bucket.capacity() + sizeof(Built) + 64;
    for (const RuntimeValue& v : k->values) bytes += approx_bytes(v);
    if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
    table[std::move(k->bucket)].push_back(Built{std::move(k->values), std::move(row)});
  }
  RowList out;
  for (const Row& row : right) {
    auto k = eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    auto it = table.find(k->bucket);
    if (it == table.end()) continue;
    for (const Built& b : it->second) {
      if (!join_keys_equal(b.keys, k->values)) continue;
      Row candidate = b.row;
      candidate.merge(row);
      if (o.residual) {
        auto v = eval(w, *o.residual, candidate);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!is_true(*v)) continue;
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
    auto k = eval_join_keys(w, o.keys, true, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    table[std::move(k->bucket)].push_back(Built{std::move(k->values), std::move(row)});
  }
  RowList out;
  for (Row& row : left) {
    auto k = eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    bool matched = false;
    if (!k->has_null) {
      auto it = table.find(k->bucket);
      if (it != table.end()) {
        for (const Built& b : it->second) {
          if (!join_keys_equal(b.keys, k->values)) continue;
          if (!o.residual) {
            matched = true;
            break;
          }
          Row candidate = b.row;
          candidate.merge(row);
          auto v = eval(w, *o.residual, candidate);
          if (!v) return std::unexpected(std::move(v.error()));
          if (is_true(*v)) {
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
