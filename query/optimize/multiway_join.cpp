// Multiway-join rewrite: a cyclic chain of plain, typed, fixed-length hops that starts at a
// labelled NodeScan, such as the triangle (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a), becomes one
// MultiwayJoin leaf that the factorised executor answers with a worst-case-optimal join.
#include <algorithm>
#include <cassert>
#include <map>
#include <numeric>

#include "query/optimize/rules.h"

namespace velkor::query::multiway_join {

namespace {
std::vector<std::uint64_t> variable_order(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::string& head);
}  // namespace

namespace {

struct Hop {
  std::string from;
  std::string to;
  std::vector<std::string> rel_types;
  std::optional<std::string> to_label;
  Direction direction;
};

struct Registry {
  std::vector<std::string> names;
  std::map<std::string, std::uint64_t> index;
  std::map<std::string, std::string> labels;

  // False only on a label conflict.
  bool register_variable(const std::string& name, const std::optional<std::string>& label) {
    if (!index.contains(name)) {
      index[name] = names.size();
      names.push_back(name);
    }
    if (!label) return true;
    auto it = labels.find(name);
    if (it == labels.end()) {
      labels[name] = *label;
      return true;
    }
    return it->second == *label;
  }
};

bool plain(const op::Expand& e) {
  return !e.var_length && e.rel_types && !e.rel_variable && !e.optional && !e.shortest &&
         !e.path_variable && e.direction != Direction::Undirected && e.to_labels.size() <= 1;
}

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

bool closes_cycle(std::size_t n, const std::vector<Hop>& hops, const Registry& reg) {
  std::vector<std::uint64_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& h : hops) {
    std::uint64_t a = reg.index.at(h.from), b = reg.index.at(h.to);
    std::pair<std::uint64_t, std::uint64_t> key{std::min(a, b), std::max(a, b)};
    if (seen.contains(key)) return true;
    std::uint64_t ra = find_root(parent, a), rb = find_root(parent, b);
    if (ra == rb) return true;
    seen.insert(key);
    parent[ra] = rb;
  }
  return false;
}

std::optional<LogicalPlan> try_chain(const op::Expand& top) {
  std::vector<Hop> hops;
  const LogicalPlan* cur = nullptr;
  const op::Expand* e = &top;
  while (true) {
    if (!plain(*e)) return std::nullopt;
    std::optional<std::string> label;
    if (!e->to_labels.empty()) label = e->to_labels.front();
    hops.push_back(Hop{e->from, e->to, *e->rel_types, label, e->direction});
    cur = e->input.get();
    e = cur->get_if<op::Expand>();
    if (!e) break;
  }
  const auto* scan = cur->get_if<op::NodeScan>();
  if (!scan || !scan->label) return std::nullopt;
  Registry reg;
  reg.register_variable(scan->alias, scan->label);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!reg.index.contains(it->from)) return std::nullopt;
    if (!it->to_label && !reg.labels.contains(it->to)) return std::nullopt;
    if (!reg.register_variable(it->to, it->to_label)) return std::nullopt;
  }
  if (!closes_cycle(reg.names.size(), hops, reg)) return std::nullopt;
  op::MultiwayJoin m;
  for (const auto& name : reg.names) {
    MultiwayVar v{name, reg.labels.at(name), {}};
    if (name == scan->alias) v.predicates = scan->predicates;
    m.vars.push_back(std::move(v));
  }
  for (const auto& h : hops) {
    m.relations.push_back(MultiwayRelation{reg.index.at(h.from), reg.index.at(h.to), h.rel_types, h.direction});
  }
  m.ordering = variable_order(m.vars, m.relations, scan->alias);
  m.factorize_required = true;
  return LogicalPlan(std::move(m));
}

}  // namespace

namespace {
std::vector<std::uint64_t> variable_order(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::string& head) {
  std::vector<std::uint64_t> count(vars.size(), 0);
  for (const auto& r : relations) {
    ++count[r.source];
    ++count[r.target];
  }
  std::optional<std::uint64_t> h;
  for (std::uint64_t i = 0; i < vars.size(); ++i) {
    if (vars[i].name == head) h = i;
  }
  assert(h && "head alias must be in vars");
  std::vector<std::uint64_t> order{*h};
  std::vector<bool> placed(vars.size(), false);
  placed[*h] = true;
  while (order.size() < vars.size()) {
    std::optional<std::uint64_t> best;
    for (const auto& r : relations) {
      for (auto [a, b] : {std::pair{r.source, r.target}, std::pair{r.target, r.source}}) {
        if (!placed[a] || placed[b]) continue;
        if (!best || count[b] > count[*best] ||
            (count[b] == count[*best] && vars[b].name < vars[*best].name)) {
          best = b;
        }
      }
    }
    if (!best) break;
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}
}  // namespace

LogicalPlan rewrite(LogicalPlan plan) {
  if (const auto* e = plan.get_if<op::Expand>()) {
    if (auto m = try_chain(*e)) return std::move(*m);
  }
  if (auto* s = plan.get_if<op::SemiApply>()) {
    *s->left = rewrite(std::move(*s->left));
    return plan;
  }
  if (auto* p = plan.get_if<op::PatternList>()) {
    *p->left = rewrite(std::move(*p->left));
    return plan;
  }
  return map_children(std::move(plan), [](LogicalPlan c) { return rewrite(std::move(c)); });
}

}  // namespace velkor::query::multiway_join
