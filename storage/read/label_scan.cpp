// Snapshot::scan_label: every live node of one label, newest version winning across memory and
// every node table, predicates and label tested on that newest version only.
//
// Each source (memtable, overlay, each node table, the rows a table's statistics skipped) yields
// its versions already in id order, so the sources are merged like sorted runs: per id the
// version with the highest LSN wins, and on equal LSNs the source read first (memtable, overlay,
// tables in manifest order). No map of every id is built.
#include <queue>
#include <set>

#include "storage/ingest/write_record.h"
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

using read::NodeEntry;

// Merges sorted runs; `runs` are in source priority order. Calls `emit` with each id's winner.
template <typename Emit>
void merge_runs(std::vector<std::vector<NodeEntry>>& runs, Emit&& emit) {
  struct Head {
    size_t run;
    size_t pos;
  };
  auto later = [&](const Head& a, const Head& b) {
    const auto& x = runs[a.run][a.pos].id;
    const auto& y = runs[b.run][b.pos].id;
    return x != y ? y < x : b.run < a.run;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].empty()) heads.push({r, 0});
  }
  while (!heads.empty()) {
    Head h = heads.top();
    heads.pop();
    NodeEntry* best = &runs[h.run][h.pos];
    auto advance = [&](const Head& x) {
      if (x.pos + 1 < runs[x.run].size()) heads.push({x.run, x.pos + 1});
    };
    advance(h);
    // Same id in later sources: strictly greater LSNs replace (heads pop in source order).
    while (!heads.empty() && runs[heads.top().run][heads.top().pos].id == best->id) {
      Head o = heads.top();
      heads.pop();
      NodeEntry& e = runs[o.run][o.pos];
      if (e.lsn > best->lsn) best = &e;
      advance(o);
    }
    emit(*best);
  }
}

void project(core::PropertyMap& properties, const std::set<std::string>& keep) {
  core::PropertyMap kept;
  for (const auto& [name, value] : properties) {
    if (keep.contains(name)) kept.insert(name, value);
  }
  properties = std::move(kept);
}

}  // namespace

std::expected<std::vector<NodeView>, StorageError> Snapshot::scan_label(
    std::string_view label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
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
      if (keep) project(record->properties, *keep);
      run.push_back(NodeEntry{id, v.lsn,
                              NodeView{id, read::labels_from_ids(record->labels, manifest_.label_dict),
                                       std::move(record->properties), v.lsn, record->schema_version}});
    });
    if (failed) return std::unexpected(std::move(*failed));
  }
  for (size_t pos : index_->node_tables()) {
    std::vector<NodeEntry> rows, skipped;
    if (auto ok = read::scan_node_table(*this, manifest_.ssts[pos], predicates, keep, rows, skipped); !ok) {
      return std::unexpected(ok.error());
    }
    runs.push_back(std::move(rows));
    runs.push_back(std::move(skipped));
  }
  std::vector<NodeView> out;
  merge_runs(runs, [&](NodeEntry& winner) {
    if (winner.view && has_label(*winner.view, label)) out.push_back(std::move(*winner.view));
  });
  return out;
}

}  // namespace velkor::storage
