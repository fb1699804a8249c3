// HashJoin and HashSemiJoin / AntiHashSemiJoin over chunks.
//
// Only the build side becomes rows: they are hashed by their keys (ops/join_keys.h, so both
// executors match the same pairs). The probe side stays a chunk; one row is built per probe
// entry to evaluate its keys.
//
// - HashJoin builds on the left input and probes with the right one. A match appends, under the
//   probe entry's block, one block holding the build row's bindings that the probe row does not
//   already bind (the probe side's value wins on a shared name). Rows come in right order and,
//   per right row, in the left order of its matches, as on the walker.
// - HashSemiJoin builds on the right input and probes with the left one; it only narrows the
//   left selection (with `anti`, to the entries without a match).
//
// The build side runs first and is checked against the row cap before the probe side runs; the
// inner join also checks its output as it grows, like the walker's join.
#include <unordered_map>

#include "query/exec/factor/executor.h"
#include "query/exec/memory.h"
#include "query/exec/ops/join_keys.h"
#include "query/exec/ops/eval.h"

namespace velkor::query::factor {

namespace {

struct BuildRow {
  std::vector<RuntimeValue> keys;
  Row row;  // empty for a semi join without a residual predicate: only the keys decide
  std::vector<Name> names;  // the row's names in its order, made once; inner join only
};

using Table = std::unordered_map<std::string, std::vector<BuildRow>>;

enum class Keep { Keys, Rows, RowsAndNames };

// Runs the build side, checks its size against the row cap, and hashes its rows by the first
// expression of each key pair; rows with a NULL key are left out. Buckets keep build order. The
// table is charged to `held`.
Result<Table> build(FactorExecutor& ex, const LogicalPlan& input, const std::vector<KeyPair>& keys,
                    const Row* outer, Keep keep, MemoryCharge& held) {
  walker::Walker& w = ex.walker();
  Rows rows;
  {
    auto chunk = ex.execute(input, outer);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (auto c = w.check_row_cap(chunk->sel.size()); !c) return std::unexpected(std::move(c.error()));
    rows = to_rows(*chunk);
  }
  Table table;
  for (Row& row : rows) {
    auto k = ops::eval_join_keys(w, keys, true, row);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->has_null) continue;
    BuildRow b{std::move(k->values), {}, {}};
    if (keep == Keep::RowsAndNames) {
      b.names.reserve(row.size());
      for (const auto& [name, value] : row) b.names.push_back(make_name(name));
    }
    std::uint64_t bytes = k->bucket.capacity() + sizeof(BuildRow) + 64 + b.names.size() * 32;
    for (const RuntimeValue& v : b.keys) bytes += approx_bytes(v);
    if (keep != Keep::Keys) bytes += approx_bytes(row);
    if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
    if (keep != Keep::Keys) b.row = std::move(row);
    table[std::move(k->bucket)].push_back(std::move(b));
  }
  return table;
}

// The bucket that may hold matches of the probe keys; null when nothing can match.
const std::vector<BuildRow>* bucket(const Table& table, const ops::JoinKeys& k) {
  if (k.has_null) return nullptr;
  auto it = table.find(k.bucket);
  return it == table.end() ? nullptr : &it->second;
}

// Whether a candidate of the probe row's bucket joins it: the keys are equal, and the residual
// predicate, when given, holds over the pair (the build row with the probe row's bindings written
// over it). Only the Boolean true accepts the pair.
Result<bool> joins(walker::Walker& w, const std::optional<Expr>& residual, const BuildRow& build,
                   const ops::JoinKeys& k, const Row& probe) {
  if (!ops::join_keys_equal(build.keys, k.values)) return false;
  if (!residual) return true;
  Row pair = build.row;
  pair.merge(probe);
  auto v = ops::eval(w, *residual, pair);
  if (!v) return std::unexpected(std::move(v.error()));
  return ops::is_true(*v);
}

}  // namespace

Result<FactorChunk> hash_join(FactorExecutor& ex, const op::HashJoin& o, const Row* outer) {
  walker::Walker& w = ex.walker();
  MemoryCharge held(w.context());  // the table and the blocks added
  auto table = build(ex, *o.left, o.keys, outer, Keep::RowsAndNames, held);
  if (!table) return std::unexpected(std::move(table.error()));
  auto right = ex.execute(*o.right, outer);
  if (!right) return right;

  FactorChunk out;
  out.blocks = std::move(right->blocks);
  for (std::uint32_t leaf : right->sel) {
    if (auto c = w.check_row_cap(out.sel.size()); !c) return std::unexpected(std::move(c.error()));
    const Row row = row_at(out.blocks, leaf);
    auto k = ops::eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    const std::vector<BuildRow>* candidates = bucket(*table, *k);
    if (!candidates) continue;
    for (const BuildRow& b : *candidates) {
      auto match = joins(w, o.residual, b, *k, row);
      if (!match) return std::unexpected(std::move(match.error()));
      if (!*match) continue;
      std::vector<FactorBinding> added;
      std::size_t i = 0;
      for (const auto& [name, value] : b.row) {
        if (!row.contains(name)) added.push_back({b.names[i], value});
        ++i;
      }
      std::uint64_t bytes = sizeof(FactorBlock);
      for (const FactorBinding& x : added) bytes += sizeof(FactorBinding) - sizeof(RuntimeValue) + approx_bytes(x.value);
      if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
      auto block = push_block(out.blocks, std::move(added), leaf);
      if (!block) return std::unexpected(std::move(block.error()));
      if (auto s = select(out.sel, *block); !s) return std::unexpected(std::move(s.error()));
    }
  }
  if (auto c = w.check_row_cap(out.sel.size()); !c) return std::unexpected(std::move(c.error()));
  return out;
}

Result<FactorChunk> hash_semi_join(FactorExecutor& ex, const op::HashSemiJoin& o, const Row* outer) {
  walker::Walker& w = ex.walker();
  MemoryCharge held(w.context());
  auto table = build(ex, *o.right, o.keys, outer, o.residual ? Keep::Rows : Keep::Keys, held);
  if (!table) return std::unexpected(std::move(table.error()));
  auto left = ex.execute(*o.left, outer);
  if (!left) return left;

  std::vector<std::uint32_t> kept;
  kept.reserve(left->sel.size());
  for (std::uint32_t leaf : left->sel) {
    const Row row = row_at(left->blocks, leaf);
    auto k = ops::eval_join_keys(w, o.keys, false, row);
    if (!k) return std::unexpected(std::move(k.error()));
    bool matched = false;
    if (const std::vector<BuildRow>* candidates = bucket(*table, *k)) {
      for (const BuildRow& b : *candidates) {
        auto match = joins(w, o.residual, b, *k, row);
        if (!match) return std::unexpected(std::move(match.error()));
        if (*match) {
          matched = true;
          break;
        }
      }
    }
    if (matched != o.anti) kept.push_back(leaf);
  }
  left->sel = std::move(kept);
  return left;
}

}  // namespace velkor::query::factor
