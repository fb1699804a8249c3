// Snapshot::scan_label: every live node of one label, newest version winning across memory and
// every node table, predicates and label tested on that newest version only. Snapshot::scan_unlabelled
// is the same scan of the nodes that carry no label.
//
// Each source (memtable, overlay, each node table) yields its versions already in id order, so
// the sources are merged like sorted runs: per id the version with the highest LSN wins, and on
// equal LSNs the source read first (memtable, overlay, tables in manifest order). No map of
// every id is built.
//
// A table offers only its rows that carry the label (`read::LabelTable`, kept in the table
// cache), so a winner is confirmed by probing the other tables for a newer row the merge did not
// see. Table rows are tested against the predicates through decoded columns of the properties
// they name (also cached) and decoded whole, or built from the projected columns, only when they
// win and pass.
#include <algorithm>
#include <queue>
#include <set>

#include "storage/model/write_record.h"
#include "storage/read/node_predicates.h"
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

using read::NodeEntry;
using read::keep_properties;

std::expected<std::vector<NodeView>, StorageError> Snapshot::scan_label(
    std::string_view label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  return scan_nodes(label, predicates, projection);
}

std::expected<void, StorageError> Snapshot::visit_label_columns(std::string_view label,
                                                                std::span<const PropertyPredicate> predicates,
                                                                const std::vector<std::string>& properties,
                                                                const ColumnVisitor& visit) const {
  auto scanned = scan_nodes(label, predicates, properties, &visit);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return {};
}

std::expected<std::vector<NodeView>, StorageError> Snapshot::scan_unlabelled(
    std::span<const PropertyPredicate> predicates, const std::optional<std::vector<std::string>>& projection) const {
  return scan_nodes(std::nullopt, predicates, projection);
}

std::expected<std::vector<NodeView>, StorageError> Snapshot::scan_nodes(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, const ColumnVisitor* visit) const {
  std::optional<std::set<std::string>> keep;
  if (projection) keep.emplace(projection->begin(), projection->end());

  std::vector<std::vector<NodeEntry>> runs;
  for (const Memtable::Map* map : {memtable_.get(), overlay_.get()}) {
    if (map == nullptr) continue;
    std::vector<NodeEntry>& run = runs.emplace_back();
    std::optional<StorageError> failed;
    read::for_each_node(*map, [&](const core::NodeId& id, const MemValue& v) {
      if (failed) return;
      if (v.is_tombstone()) {
        run.push_back(NodeEntry{id, v.lsn, std::nullopt});
        return;
      }
      auto record = NodeWriteRecord::from_json(v.value->view());
      if (!record) {
        failed = record.error();
        return;
      }
      if (!read::node_matches_predicates(record->properties, predicates)) {
        run.push_back(NodeEntry{id, v.lsn, std::nullopt});
        return;
      }
      if (keep) keep_properties(record->properties, *keep);
      run.push_back(NodeEntry{id, v.lsn,
                              NodeView{id, read::labels_from_ids(record->labels, manifest_->label_dict),
                                       std::move(record->properties), v.lsn, record->schema_version}});
    });
    if (failed) return std::unexpected(std::move(*failed));
  }
  std::vector<read::LabelTable> tables;
  for (size_t pos : index_->node_tables()) {
    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    auto table = read::LabelTable::open(*this, manifest_->ssts[pos], label);
    if (!table) return std::unexpected(table.error());
    tables.push_back(std::move(*table));
  }
  // Per table, the columns the predicates test and, with a projection, the columns it keeps.
  const std::vector<std::string> kept_names = keep ? std::vector<std::string>(keep->begin(), keep->end())
                                                   : std::vector<std::string>();
  using Column = std::shared_ptr<const NodeLabelColumn>;
  std::vector<std::vector<Column>> tested(tables.size()), kept(tables.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].rows().empty()) continue;
    for (const auto& p : predicates) {
      auto c = tables[t].column(p.property());
      if (!c) return std::unexpected(c.error());
      tested[t].push_back(std::move(*c));
    }
    for (const auto& name : kept_names) {
      auto c = tables[t].column(name);
      if (!c) return std::unexpected(c.error());
      kept[t].push_back(std::move(*c));
    }
  }

  // Sources in priority order: the memory runs, then the tables in manifest order.
  const size_t memory_runs = runs.size();
  const size_t sources = memory_runs + tables.size();
  auto size_of = [&](size_t s) { return s < memory_runs ? runs[s].size() : tables[s - memory_runs].rows().size(); };
  auto id_of = [&](size_t s, size_t p) -> const core::NodeId& {
    return s < memory_runs ? runs[s][p].id : tables[s - memory_runs].rows()[p].id;
  };
  auto lsn_of = [&](size_t s, size_t p) {
    return s < memory_runs ? runs[s][p].lsn : tables[s - memory_runs].rows()[p].lsn;
  };

  std::vector<NodeView> out;
  size_t most = 0;
  for (size_t s = 0; s < sources; ++s) most += size_of(s);
  if (!visit) out.reserve(predicates.empty() ? most : std::min<size_t>(most, 1024));
  // With a visitor: the node's values in the order of the projection as given (kept_names is
  // sorted and deduplicated), found in the kept columns or the memory version's map.
  std::vector<size_t> given_at;  // projection[i] is kept_names[given_at[i]]
  if (visit) {
    for (const std::string& name : *projection) {
      given_at.push_back(static_cast<size_t>(std::lower_bound(kept_names.begin(), kept_names.end(), name) -
                                             kept_names.begin()));
    }
  }
  std::vector<const core::PropertyValue*> values(given_at.size());
  // Whether row `p` of table `t` passes the predicates.
  auto passes = [&](size_t t, size_t p) {
    for (size_t k = 0; k < predicates.size(); ++k) {
      const auto& v = tested[t][k]->values[p];
      if (!predicates[k].matches(v ? &*v : nullptr)) return false;
    }
    return true;
  };
  // The winning version of one id, from source `s` at `p`: kept unless a table row the merge did
  // not see (a tombstone or a row without the label) is newer, or as new and read first.
  auto emit = [&](size_t s, size_t p) -> std::expected<void, StorageError> {
    const core::NodeId& id = id_of(s, p);
    const uint64_t lsn = lsn_of(s, p);
    for (size_t t = 0; t < tables.size(); ++t) {
      if (memory_runs + t == s) continue;
      const auto v = tables[t].version_lsn(id);
      if (!v) return std::unexpected(v.error());
      if (*v && (**v > lsn || (**v == lsn && memory_runs + t < s))) return {};
    }
    if (s < memory_runs) {
      NodeEntry& e = runs[s][p];
      if (!e.view || !(label ? has_label(*e.view, *label) : e.view->labels.empty())) return {};
      if (visit) {
        for (size_t i = 0; i < given_at.size(); ++i) values[i] = e.view->properties.find((*projection)[i]);
        (*visit)(id, values);
        return {};
      }
      out.push_back(std::move(*e.view));
      return {};
    }
    const size_t t = s - memory_runs;
    if (!passes(t, p)) return {};
    if (visit) {
      for (size_t i = 0; i < given_at.size(); ++i) {
        const auto& v = kept[t][given_at[i]]->values[p];
        values[i] = v ? &*v : nullptr;
      }
      (*visit)(id, values);
      return {};
    }
    if (keep) {
      out.push_back(tables[t].projected_view(p, kept_names, kept[t]));
      return {};
    }
    auto view = tables[t].view(p);
    if (!view) return std::unexpected(view.error());
    out.push_back(std::move(*view));
    return {};
  };

  // Every source is sorted by id: merge them, the highest LSN winning per id and the source
  // read first on equal LSNs. With one source holding rows (one table, nothing in memory) there
  // is nothing to merge: its rows are taken in order, an id it repeats settled as the merge
  // settles it (the first of the highest LSN). When that source is the only table, there is no
  // other table to probe either, and a row that fails the predicates is passed over before its
  // id is read: its id's version can only come from it or from a row beside it of the same id.
  size_t filled = 0, only = 0;
  for (size_t s = 0; s < sources; ++s) {
    if (size_of(s) > 0) ++filled, only = s;
  }
  if (filled == 1) {
    const size_t n = size_of(only);
    const bool lone_table = only >= memory_runs && tables.size() == 1;
    auto same_id = [&](size_t a, size_t b) { return id_of(only, a) == id_of(only, b); };
    // One table alone, its nodes handed to a visitor: per id its newest row, tested and visited
    // in place, with no other source to probe and no node made.
    if (lone_table && visit) {
      const std::vector<NodeLabelRows::Row>& rows = tables[0].rows();
      for (size_t p = 0, ids = 0; p < n; ++ids) {
        if (ids % 4096 == 4095) {
          if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
        }
        size_t best = p, end = p + 1;
        for (; end < n && rows[end].id == rows[p].id; ++end) {
          if (rows[end].lsn > rows[best].lsn) best = end;
        }
        p = end;
        if (!passes(0, best)) continue;
        for (size_t i = 0; i < given_at.size(); ++i) {
          const auto& v = kept[0][given_at[i]]->values[best];
          values[i] = v ? &*v : nullptr;
        }
        (*visit)(rows[best].id, values);
      }
      return out;
    }
    for (size_t p = 0; p < n; ++p) {
      if (!tables.empty() && p % 4096 == 4095) {
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
      }
      if (lone_table && !passes(0, p)) continue;
      // The rows of p's id: the ones before it were passed over, or it starts them.
      size_t first = p, end = p + 1;
      while (first > 0 && same_id(first - 1, p)) --first;
      while (end < n && same_id(end, p)) ++end;
      size_t best = first;
      for (size_t q = first + 1; q < end; ++q) {
        if (lsn_of(only, q) > lsn_of(only, best)) best = q;
      }
      if (auto ok = emit(only, best); !ok) return std::unexpected(ok.error());
      p = end - 1;
    }
    return out;
  }
  struct Head {
    size_t source;
    size_t pos;
  };
  auto later = [&](const Head& a, const Head& b) {
    const auto& x = id_of(a.source, a.pos);
    const auto& y = id_of(b.source, b.pos);
    return x != y ? y < x : b.source < a.source;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (size_t s = 0; s < sources; ++s) {
    if (size_of(s) > 0) heads.push({s, 0});
  }
  auto advance = [&](const Head& h) {
    if (h.pos + 1 < size_of(h.source)) heads.push({h.source, h.pos + 1});
  };
  for (uint64_t emitted = 0; !heads.empty(); ++emitted) {
    if (!tables.empty() && emitted % 4096 == 4095) {  // only reads that touch tables time out
      if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    }
    Head best = heads.top();
    heads.pop();
    advance(best);
    // Same id in later sources: strictly greater LSNs replace (heads pop in source order).
    while (!heads.empty() && id_of(heads.top().source, heads.top().pos) == id_of(best.source, best.pos)) {
      Head other = heads.top();
      heads.pop();
      if (lsn_of(other.source, other.pos) > lsn_of(best.source, best.pos)) best = other;
      advance(other);
    }
    if (auto ok = emit(best.source, best.pos); !ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace velkor::storage
