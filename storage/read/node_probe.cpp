#include "storage/read/node_probe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "storage/read/node_predicates.h"
#include "storage/read/snapshot.h"

namespace velkor::storage::read {

NodeProbe::NodeProbe(const Snapshot& snapshot, std::string label, std::vector<std::string> properties)
    : snapshot_(snapshot),
      label_(std::move(label)),
      properties_(std::move(properties)),
      wanted_(properties_.begin(), properties_.end()) {}

std::expected<NodeProbe::Table*, StorageError> NodeProbe::table(size_t position, const core::NodeId& first_id,
                                                                bool& may_hold) {
  if (auto it = tables_.find(position); it != tables_.end()) return &it->second;
  // The first lookup that meets the table asks its bloom side-car as `lookup_node` would, so a
  // side-car that cannot be read fails the same lookup.
  const SstDescriptor& sst = snapshot_.manifest().ssts[position];
  auto may = snapshot_.bloom_may_contain(sst, first_id);
  if (!may) return std::unexpected(may.error());
  may_hold = *may;
  auto key = snapshot_.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  // Every table is read the same way, whole or by blocks: row by row first, then listed.
  Table t;
  t.direct_limit = listed_in_cache(*key) ? 0 : direct_limit(sst);
  return &tables_.emplace(position, std::move(t)).first->second;
}

size_t NodeProbe::direct_limit(const SstDescriptor& sst) const {
  uint64_t rows = sst.row_count;
  // Rows without a known label id carry the table's fallback label: no count names them.
  if (sst.label_index && sst.scope != label_) {
    rows = 0;
    const auto& names = snapshot_.label_dict().names();
    for (const auto& [label, count] : sst.label_index->per_label_counts) {
      if (label < names.size() && names[label] == label_) rows += count;
    }
  }
  return static_cast<size_t>(std::max(kDirectLookups, rows / kListedRowsPerLookup));
}

bool NodeProbe::listed_in_cache(const std::string& key) const {
  if (!snapshot_.cached_label_rows(key, label_)) return false;
  return std::ranges::all_of(properties_, [&](const std::string& name) {
    return snapshot_.cached_label_column(key, label_, name) != nullptr;
  });
}

std::expected<void, StorageError> NodeProbe::open_rows(size_t position, Table& t) {
  if (t.rows) return {};
  // The first lookups read their rows alone: the label's rows and columns cost a pass over every
  // row of the label, which pays for itself only over many lookups.
  if (t.direct_lookups < t.direct_limit) {
    // Meanwhile the listing is made in the background, for the queries after this one.
    if (t.direct_lookups == 0) snapshot_.list_label_in_background(position, label_, properties_);
    ++t.direct_lookups;
    return {};
  }
  auto rows = LabelTable::open(snapshot_, snapshot_.manifest().ssts[position], label_);
  if (!rows) return std::unexpected(rows.error());
  for (const std::string& name : properties_) {
    auto column = rows->column(name);
    if (!column) return std::unexpected(column.error());
    t.columns.push_back(std::move(*column));
  }
  t.rows = std::move(*rows);
  return {};
}

std::expected<std::optional<NodeProbe::Found>, StorageError> NodeProbe::find(const core::NodeId& id) {
  auto memory = snapshot_.memory_node_version(id);
  if (!memory) return std::unexpected(memory.error());
  // The newest version so far: its LSN and where it is. Ties keep the version found first, as
  // `lookup_node_by_id` does.
  std::optional<uint64_t> best_lsn;
  std::optional<NodeView> best_view;  // a version from memory or a ranged read
  const Table* best_table = nullptr;  // else a label row of this table
  size_t best_row = 0;
  if (*memory) {
    best_lsn = (*memory)->lsn;
    best_view = std::move((*memory)->view);
  }
  const auto key = id.halves();
  candidates_.clear();
  snapshot_.sst_index().append_node_candidates(id.bytes(), candidates_);
  for (size_t pos : candidates_) {
    bool may_hold = true;
    auto t = table(pos, id, may_hold);
    if (!t) return std::unexpected(t.error());
    if (!may_hold) continue;
    Table& table = **t;
    if (auto opened = open_rows(pos, table); !opened) return std::unexpected(opened.error());
    if (table.rows) {
      // Exact by row position: a bloom side-car could only have ruled out ids the search misses.
      const auto& rows = table.rows->rows();
      auto below = [](const NodeLabelRows::Row& r, const auto& k) { return r.id.halves() < k; };
      auto it = rows.begin();
      if (ascending_) {
        // A galloping search from the cursor: the ids asked for ascend. Ids a load handed out
        // in turn lie as far apart in the rows as they differ: that row is tried first.
        size_t lo = table.cursor, hi = table.cursor, step = 1;
        if (lo < rows.size()) {
          const auto [first_hi, first_lo] = rows[lo].id.halves();
          if (first_hi == key.first && key.second > first_lo && key.second - first_lo < rows.size() - lo) {
            const size_t guess = lo + static_cast<size_t>(key.second - first_lo);
            if (!below(rows[guess], key)) {
              hi = guess;
              // Found there: the search below ends at once.
              if (rows[guess].id.halves() == key && below(rows[guess - 1], key)) lo = guess;
            } else {
              lo = hi = guess + 1;
            }
          }
        }
        while (hi < rows.size() && below(rows[hi], key)) {
          lo = hi + 1;
          hi += step;
          step *= 2;
        }
        it = std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(lo),
                              rows.begin() + static_cast<std::ptrdiff_t>(std::min(hi, rows.size())), key, below);
        table.cursor = static_cast<size_t>(it - rows.begin());
      } else {
        it = std::lower_bound(rows.begin(), rows.end(), key, below);
      }
      if (it != rows.end() && it->id == id) {
        if (!best_lsn || it->lsn > *best_lsn) {
          best_lsn = it->lsn;
          best_view.reset();
          best_table = &table;
          best_row = static_cast<size_t>(it - rows.begin());
        }
        continue;
      }
      // A tombstone or a row without the label: it hides older versions when newer.
      auto lsn = table.rows->version_lsn(id);
      if (!lsn) return std::unexpected(lsn.error());
      if (*lsn && (!best_lsn || **lsn > *best_lsn)) {
        best_lsn = **lsn;
        best_view.reset();
        best_table = nullptr;
      }
      continue;
    }
    auto may = snapshot_.bloom_may_contain(snapshot_.manifest().ssts[pos], id);
    if (!may) return std::unexpected(may.error());
    if (!*may) continue;
    auto version = node_table_version(snapshot_, snapshot_.manifest().ssts[pos], id, &wanted_);
    if (!version) return std::unexpected(version.error());
    if (*version && (!best_lsn || (*version)->lsn > *best_lsn)) {
      best_lsn = (*version)->lsn;
      best_view = std::move((*version)->view);
      best_table = nullptr;
    }
  }
  if (best_table) return Found{.table = best_table, .row = best_row};
  if (!best_view || !has_label(*best_view, label_)) return std::nullopt;
  keep_properties(best_view->properties, wanted_);
  return Found{.view = std::move(best_view)};
}

std::expected<std::optional<NodeView>, StorageError> NodeProbe::lookup(const core::NodeId& id) {
  auto found = find(id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  if (const Table* t = (*found)->table) return t->rows->projected_view((*found)->row, properties_, t->columns);
  return std::move((*found)->view);
}

void NodeProbe::read_ahead(std::span<const core::NodeId> ids) {
  // Only rows the lookups will read alone: none once a table is listed, or while the table
  // cache holds its listing. Per table with some left, how many.
  std::map<size_t, size_t> direct_left;
  for (size_t pos : snapshot_.sst_index().node_tables()) {
    const SstDescriptor& sst = snapshot_.manifest().ssts[pos];
    size_t left = 0;
    if (auto it = tables_.find(pos); it != tables_.end()) {
      if (!it->second.rows) left = it->second.direct_limit - std::min(it->second.direct_limit, it->second.direct_lookups);
    } else {
      auto key = snapshot_.object_key(sst.path);
      if (!key) continue;
      left = listed_in_cache(*key) ? 0 : direct_limit(sst);
    }
    if (left > 0) direct_left.emplace(pos, left);
  }
  if (direct_left.empty()) return;
  // The ids each of those tables may hold, by manifest position.
  std::map<size_t, std::vector<core::NodeId>> by_table;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    candidates_.clear();
    snapshot_.sst_index().append_node_candidates(ids[i].bytes(), candidates_);
    for (size_t pos : candidates_) {
      if (direct_left.contains(pos)) by_table[pos].push_back(ids[i]);
    }
  }
  for (auto& [pos, candidates] : by_table) {
    const SstDescriptor& sst = snapshot_.manifest().ssts[pos];
    // None when these lookups would list the table.
    if (candidates.size() > direct_left.at(pos)) continue;
    // A lookup that wants no property reads only a row's liveness and labels.
    if (wanted_.empty()) {
      read_ahead_liveness(snapshot_, sst, candidates);
    } else {
      read_ahead_table_rows(snapshot_, sst, candidates, &wanted_);
    }
  }
}

template <class Each>
std::expected<void, StorageError> NodeProbe::ascending(std::span<const core::NodeId> ids, Each&& each) {
  for (auto& [position, t] : tables_) t.cursor = 0;
  // The rows the lookups below read alone, read ahead a group at a time.
  read_ahead(ids);
  ascending_ = true;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto found = find(ids[i]);
    if (!found) {
      ascending_ = false;
      return std::unexpected(std::move(found.error()));
    }
    each(i, *found);
  }
  ascending_ = false;
  return {};
}

std::expected<std::vector<std::optional<NodeView>>, StorageError> NodeProbe::lookup_ascending(
    std::span<const core::NodeId> ids) {
  std::vector<std::optional<NodeView>> out;
  out.reserve(ids.size());
  auto done = ascending(ids, [&](size_t, std::optional<Found>& found) {
    if (!found) {
      out.emplace_back();
    } else if (const Table* t = found->table) {
      out.push_back(t->rows->projected_view(found->row, properties_, t->columns));
    } else {
      out.push_back(std::move(found->view));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, StorageError> NodeProbe::visit_ascending(std::span<const core::NodeId> ids,
                                                             const Visitor& visit) {
  std::vector<const core::PropertyValue*> values(properties_.size());
  return ascending(ids, [&](size_t i, std::optional<Found>& found) {
    if (!found) return;
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (const Table* t = found->table) {
        const auto& v = t->columns[p]->values[found->row];
        values[p] = v ? &*v : nullptr;
      } else {
        values[p] = found->view->properties.find(properties_[p]);
      }
    }
    visit(i, values);
  });
}

}  // namespace velkor::storage::read
