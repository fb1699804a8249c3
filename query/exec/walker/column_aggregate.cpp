// Aggregate straight over a label scan: `MATCH (n:L) RETURN n.a, count(*)` and its kin group the
// scanned nodes by their values of a few properties and count them. Read through
// `GraphReader::visit_label_columns`, the nodes are never built: each node's values are looked
// up in the group tables by their stored kind (texts by their bytes, integers by value), and a
// query value is made once per group. The groups then meet as `aggregate` would form them (by
// key text, the first node's values kept) and come out in the same order, so the rows are the
// same as scanning and aggregating would give.
#include <algorithm>
#include <unordered_map>

#include "query/exec/ops/scan_predicates.h"
#include "query/exec/ops/eval.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {

namespace {

// The property of the scanned node an expression reads (`n.a`), if that is all it is.
std::optional<std::string> scanned_property(const Expr& e, const std::string& alias) {
  const auto* p = e.get_if<PropertyExpr>();
  if (!p) return std::nullopt;
  const auto* base = p->access->base.get_if<VariableExpr>();
  if (!base || base->name.name != alias) return std::nullopt;
  return p->access->key.name;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One group while scanning: its key values (made when the group is first met), the ordinal of
// that node, and a count per aggregate.
struct Group {
  std::vector<RuntimeValue> keys;
  std::uint64_t first = 0;
  std::vector<std::int64_t> counts;
};

}  // namespace

std::optional<ExecResult<RowList>> aggregate_scan_columns(Walker& w, const op::Aggregate& o) {
  const auto* scan = o.input->get_if<op::NodeScan>();
  if (!scan || !scan->label) return std::nullopt;
  // Columns read: the keys', then the counted properties'.
  std::vector<std::string> columns;
  auto column_of = [&](const std::string& name) {
    auto it = std::find(columns.begin(), columns.end(), name);
    if (it == columns.end()) it = columns.insert(columns.end(), name);
    return static_cast<std::size_t>(it - columns.begin());
  };
  for (const auto& [e, name] : o.keys) {
    auto p = scanned_property(e, scan->alias);
    if (!p) return std::nullopt;
    column_of(*p);
  }
  if (columns.size() != o.keys.size()) return std::nullopt;  // a key written twice
  // Per aggregate: the column whose non-NULL values it counts, none to count every node.
  std::vector<std::optional<std::size_t>> counted;
  for (const AggregateItem& item : o.aggregates) {
    if (item.kind != AggregateKind::Count || item.distinct) return std::nullopt;
    if (!item.argument) {
      counted.emplace_back();
      continue;
    }
    if (const auto* v = item.argument->get_if<VariableExpr>(); v && v->name.name == scan->alias) {
      counted.emplace_back();  // the scanned node is never NULL
      continue;
    }
    auto p = scanned_property(*item.argument, scan->alias);
    if (!p) return std::nullopt;
    counted.emplace_back(column_of(*p));
  }
  ops::ScanPredicates preds = ops::split_scan_predicates(scan->predicates, w.params(), w.context());
  if (preds.unresolved) return std::nullopt;
  for (const ops::ScanTest& t : preds.tests) {
    if (!t.exact_in_storage) return std::nullopt;
  }

  std::vector<Group> groups;
  // A single key is looked up by its stored kind; everything else by its key text.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_text;
  std::unordered_map<std::int64_t, std::size_t> by_int;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_key_text;
  std::optional<std::size_t> null_group;
  std::string text;
  std::uint64_t seen = 0;
  auto new_group = [&](std::span<const core::PropertyValue* const> values) {
    Group g;
    for (std::size_t k = 0; k < o.keys.size(); ++k) {
      g.keys.push_back(values[k] ? RuntimeValue::from_property(*values[k]) : RuntimeValue());
    }
    g.first = seen;
    g.counts.assign(o.aggregates.size(), 0);
    groups.push_back(std::move(g));
    return groups.size() - 1;
  };
  auto group_of = [&](std::span<const core::PropertyValue* const> values) -> std::size_t {
    if (o.keys.size() == 1) {
      const core::PropertyValue* v = values[0];
      if (!v || v->is_null()) {
        if (!null_group) null_group = new_group(values);
        return *null_group;
      }
      if (const auto* s = std::get_if<std::string>(&v->variant())) {
        if (auto it = by_text.find(std::string_view(*s)); it != by_text.end()) return it->second;
        return by_text.emplace(*s, new_group(values)).first->second;
      }
      if (const auto* i = std::get_if<std::int64_t>(&v->variant())) {
        if (auto it = by_int.find(*i); it != by_int.end()) return it->second;
        return by_int.emplace(*i, new_group(values)).first->second;
      }
    }
    text.clear();
    for (std::size_t k = 0; k < o.keys.size(); ++k) {
      (values[k] ? RuntimeValue::from_property(*values[k]) : RuntimeValue()).append_key(text);
      text.push_back('|');
    }
    if (auto it = by_key_text.find(text); it != by_key_text.end()) return it->second;
    return by_key_text.emplace(text, new_group(values)).first->second;
  };
  auto visited = ops::read(w.graph().visit_label_columns(
      *scan->label, columns, preds.storage, [&](const core::NodeId&, std::span<const core::PropertyValue* const> values) {
        Group& g = groups[group_of(values)];
        for (std::size_t a = 0; a < counted.size(); ++a) {
          const core::PropertyValue* v = counted[a] ? values[*counted[a]] : nullptr;
          if (!counted[a] || (v && !v->is_null())) ++g.counts[a];
        }
        ++seen;
      }));
  if (!visited) return std::unexpected(std::move(visited.error()));
  if (!*visited) return std::nullopt;
  // The scan's own row cap check, on the rows it would have given.
  if (auto c = w.check_row_cap(seen); !c) return std::unexpected(std::move(c.error()));

  // Groups by key text, as `aggregate` forms them: groups found apart by kind whose texts agree
  // (an integer and a float of equal value) become one, keeping the values of the first node.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, Group>> merged;
  std::unordered_map<std::string, std::size_t> at;
  for (Group& g : groups) {
    std::string key;
    for (const RuntimeValue& v : g.keys) {
      v.append_key(key);
      key.push_back('|');
    }
    auto [it, fresh] = at.try_emplace(key, merged.size());
    if (fresh) {
      merged.emplace_back(std::move(key), std::move(g));
      continue;
    }
    Group& into = merged[it->second].second;
    for (std::size_t a = 0; a < into.counts.size(); ++a) into.counts[a] += g.counts[a];
  }
  if (merged.empty() && o.keys.empty()) merged.emplace_back(std::string(), Group{{}, 0, std::vector<std::int64_t>(o.aggregates.size(), 0)});
  std::ranges::sort(merged, {}, [](const auto& m) -> const std::string& { return m.first; });
  RowList out;
  out.reserve(merged.size());
  for (auto& [key, g] : merged) {
    Row row;
    for (std::size_t k = 0; k < o.keys.size(); ++k) row.bind(o.keys[k].second, std::move(g.keys[k]));
    for (std::size_t a = 0; a < o.aggregates.size(); ++a) row.bind(o.aggregates[a].alias, RuntimeValue(g.counts[a]));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
