// Aggregate: groups rows by their grouping-key values and computes count, sum, avg, min, max
// and collect (each optionally DISTINCT) per group. Groups come out in ascending order of their
// key texts.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "query/exec/expr/evaluate.h"
#include "query/exec/memory.h"
#include "query/exec/ops/eval.h"
#include "query/exec/ops/row_ops.h"

namespace velkor::query::ops {

namespace {

struct Group {
  std::vector<RuntimeValue> keys;
  std::string order;  // the keys' key texts, which order the groups
  RowList rows;
  std::int64_t count = 0;  // the rows, where only their number is kept
};

// The argument's non-NULL values over the rows, in row order; with `distinct` only the first of
// each key text. What they hold is charged to `held`.
ExecResult<ValueList> aggregate_values(const RowList& rows, const Expr& arg, bool distinct,
                                       const Params& params, const ExecContext& ctx,
                                       MemoryCharge& held) {
  ValueList out;
  std::unordered_set<std::string> seen;
  for (const Row& row : rows) {
    auto v = eval(arg, row, params, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) continue;
    std::uint64_t bytes = approx_bytes(*v);
    if (distinct) {
      std::string key = v->key_string();
      bytes += key.capacity() + 48;  // the set's node
      if (!seen.insert(std::move(key)).second) continue;
    }
    if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// count(arg) without DISTINCT: the rows where the argument is not NULL. A variable bound in the
// row is tested where it is bound, without copying its value out.
ExecResult<std::int64_t> count_non_null(const RowList& rows, const Expr& arg,
                                        const Params& params, const ExecContext& ctx) {
  const auto* var = arg.get_if<VariableExpr>();
  std::int64_t n = 0;
  for (const Row& row : rows) {
    if (const RuntimeValue* bound = var ? row.get(var->name.name) : nullptr) {
      n += bound->is_null() ? 0 : 1;
      continue;
    }
    auto v = eval(arg, row, params, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    n += v->is_null() ? 0 : 1;
  }
  return n;
}

ExecResult<RuntimeValue> sum_values(const ValueList& values) {
  if (values.empty()) return RuntimeValue();
  bool is_float = false;
  std::uint64_t isum = 0;  // wraps around like the language's integer arithmetic
  double fsum = 0.0;
  for (const RuntimeValue& v : values) {
    if (const auto* i = v.get_if<std::int64_t>()) {
      if (is_float) {
        fsum += static_cast<double>(*i);
      } else {
        isum += static_cast<std::uint64_t>(*i);
      }
    } else if (const auto* d = v.get_if<double>()) {
      if (!is_float) {
        is_float = true;
        fsum = static_cast<double>(static_cast<std::int64_t>(isum));
      }
      fsum += *d;
    } else {
      return std::unexpected(ExecError::runtime(
          fmt::format("sum/avg requires numeric values, got {}", v.type_name())));
    }
  }
  if (is_float) return RuntimeValue(fsum);
  return RuntimeValue(static_cast<std::int64_t>(isum));
}

ExecResult<RuntimeValue> accumulate(const RowList& rows, const AggregateItem& item,
                                    const Params& params, const ExecContext& ctx, MemoryCharge& held) {
  if (!item.argument) {
    // count(*); the lowering gives every other aggregate an argument.
    return item.kind == AggregateKind::Count ? RuntimeValue(static_cast<std::int64_t>(rows.size()))
                                             : RuntimeValue();
  }
  const bool distinct =
      item.distinct && item.kind != AggregateKind::Min && item.kind != AggregateKind::Max;
  if (item.kind == AggregateKind::Count && !distinct) {
    auto n = count_non_null(rows, *item.argument, params, ctx);
    if (!n) return std::unexpected(std::move(n.error()));
    return RuntimeValue(*n);
  }
  auto values = aggregate_values(rows, *item.argument, distinct, params, ctx, held);
  if (!values) return std::unexpected(std::move(values.error()));
  switch (item.kind) {
    case AggregateKind::Count: return RuntimeValue(static_cast<std::int64_t>(values->size()));
    case AggregateKind::Sum: return sum_values(*values);
    case AggregateKind::Avg: {
      if (values->empty()) return RuntimeValue();
      auto s = sum_values(*values);
      if (!s) return s;
      double n = static_cast<double>(values->size());
      if (const auto* i = s->get_if<std::int64_t>()) return RuntimeValue(static_cast<double>(*i) / n);
      return RuntimeValue(*s->get_if<double>() / n);
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (values->empty()) return RuntimeValue();
      const bool min = item.kind == AggregateKind::Min;
      std::size_t best = 0;
      for (std::size_t i = 1; i < values->size(); ++i) {
        std::partial_ordering c = expr::compare_values((*values)[best], (*values)[i]);
        // min: a later value replaces the current one only when strictly smaller, so the
        // first of equal minima wins; max: unless strictly smaller, so the last maximum wins.
        bool replace = min ? c > 0 : !(c > 0);
        if (replace) best = i;
      }
      return std::move((*values)[best]);
    }
    case AggregateKind::Collect: return RuntimeValue(std::move(*values));
  }
  return RuntimeValue();
}

}  // namespace

ExecResult<RowList> aggregate(const op::Aggregate& o, RowList rows, const Params& params,
                              const ExecContext& ctx) {
  // A hash index from the keys' exact parts to group finds each row's group; the groups are
  // sorted by their whole key texts, made once per group, at the end. The exact parts and key
  // values are built in buffers reused across rows, so a row that joins an existing group
  // allocates nothing for its key and formats no text.
  // Counts of rows alone (count(*)) need only the number of rows of each group.
  const bool rows_only = std::ranges::all_of(o.aggregates, [](const AggregateItem& item) {
    return item.kind == AggregateKind::Count && !item.argument;
  });
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  MemoryCharge held(ctx);  // the groups' keys and the values collected
  std::string text;
  std::vector<RuntimeValue> keys;
  for (Row& row : rows) {
    text.clear();
    keys.clear();
    for (const auto& [e, name] : o.keys) {
      auto v = eval(e, row, params, ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      v->append_exact_key(text);
      keys.push_back(std::move(*v));
    }
    auto it = index.find(text);
    if (it == index.end()) {
      std::string order;
      for (const RuntimeValue& k : keys) {
        k.append_key(order);
        order.push_back('|');
      }
      // The group, its ordering text and its index entry.
      std::uint64_t bytes = sizeof(Group) + order.size() + text.size() + 64;
      for (const RuntimeValue& k : keys) bytes += approx_bytes(k);
      if (auto m = held.add(bytes); !m) return std::unexpected(std::move(m.error()));
      it = index.emplace(text, groups.size()).first;
      groups.push_back(Group{std::move(keys), std::move(order), {}});
    }
    Group& g = groups[it->second];
    if (rows_only) {
      ++g.count;
    } else {
      g.rows.push_back(std::move(row));
    }
  }
  if (groups.empty() && o.keys.empty()) {
    groups.emplace_back();
  }
  std::vector<Group*> order;
  order.reserve(groups.size());
  for (Group& g : groups) order.push_back(&g);
  std::ranges::sort(order, {}, [](const Group* g) -> const std::string& { return g->order; });
  RowList out;
  out.reserve(groups.size());
  for (Group* entry : order) {
    Group& g = *entry;
    Row row;
    for (std::size_t i = 0; i < o.keys.size(); ++i) row.bind(o.keys[i].second, std::move(g.keys[i]));
    for (const AggregateItem& item : o.aggregates) {
      if (rows_only) {
        row.bind(item.alias, RuntimeValue(g.count));
        continue;
      }
      auto v = accumulate(g.rows, item, params, ctx, held);
      if (!v) return std::unexpected(std::move(v.error()));
      row.bind(item.alias, std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::ops
