// Whole-type edge reads: the adjacency build, the edge-type scan, the column visit and the edge
// count. Each reads every edge table of its group whole (through the byte cache) and merges it
// with memory; the visit and the count take a type held by one table alone from that table.
#include <algorithm>

#include "core/profile.h"
#include "storage/model/write_record.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

// Made at load, not at a first use that a fork could catch half-way in another thread.
const std::optional<std::string> kNoOverflow;

constexpr uint64_t kDeadlineEveryRows = 1024;

// The opened forward table of `edge_type` when it is the type's only one and memory holds no edge
// of the type (then that table alone holds the type's edges, each pair once); null otherwise.
// The deadline is checked before the table is fetched.
std::expected<std::shared_ptr<const EdgeSstReader>, StorageError> only_table(const Snapshot& s,
                                                                             std::string_view edge_type) {
  const std::span<const size_t> group = s.sst_index().group(SstKind::EdgesFwd, edge_type);
  if (group.size() != 1 || read::any_edge_of_type(s.memtable(), edge_type) ||
      (s.overlay() != nullptr && read::any_edge_of_type(*s.overlay(), edge_type))) {
    return nullptr;
  }
  if (auto ok = s.check_deadline(); !ok) return std::unexpected(ok.error());
  const SstDescriptor& sst = s.manifest().ssts[group.front()];
  auto key = s.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  return s.fetch_edge_reader(*key, sst.size_bytes);
}

}  // namespace

std::expected<Csr, StorageError> Snapshot::build_adjacency(std::string_view edge_type, EdgeDirection direction) const {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::AdjacencyBuild);
  const SstKind kind = read::edge_table_kind(direction);
  Csr csr;
  csr.edge_type = std::string(edge_type);
  csr.direction = static_cast<uint8_t>(direction);
  csr.version = manifest_->version;
  csr.tables = adjacency_source(edge_type, direction).tables;
  // A background job's build ends at its stop, checked per table and per node key.
  auto stopped = [&] { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); };
  // Rows come in (key, partner) order; of one pair's run the first row of the highest LSN is
  // kept, so the row held back is replaced only by a strictly newer one.
  std::optional<EdgeSstRow> held;
  auto offer = [&](const core::NodeId& key, const core::NodeId& partner, uint64_t lsn, bool tombstone) {
    if (held && held->key == key && held->partner == partner) {
      if (lsn > held->lsn) *held = EdgeSstRow{key, partner, lsn, tombstone};
      return;
    }
    if (held) csr.append(held->key, held->partner, held->lsn, held->tombstone);
    held = EdgeSstRow{key, partner, lsn, tombstone};
  };
  auto reserve = [&](uint64_t rows) {
    csr.partners.reserve(rows);
    csr.lsns.reserve(rows);
    csr.tombstones.reserve(rows);
  };
  // Rows of every table in group order; a stable sort by (key, partner) then keeps, inside one
  // pair's run, the tables' order, so the first row of the highest LSN is the one kept. One
  // table's rows are in that order already: they are offered as they are decoded.
  const std::span<const size_t> tables = index_->group(kind, edge_type);
  std::vector<EdgeSstRow> rows;
  for (size_t pos : tables) {
    if (stopped()) return std::unexpected(StorageError::Timeout{});
    auto key = object_key(manifest_->ssts[pos].path);
    if (!key) return std::unexpected(key.error());
    auto bytes = fetch_cached_bytes(*key, manifest_->ssts[pos].size_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = EdgeSstReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());
    if (tables.size() == 1) {
      reserve(reader->edge_count());
      auto visited = reader->visit_keys([&](const core::NodeId& key, std::span<const core::NodeId> partners,
                                            std::span<const uint64_t> lsns, std::span<const uint8_t> tombstones) {
        if (stopped()) return;
        // A key above the one held back, whose partners ascend strictly, holds no pair met
        // before or twice: its rows go in as they are, the last one held back in turn.
        const size_t n = partners.size();
        if (n > 0 && (!held || held->key < key) &&
            std::ranges::adjacent_find(partners, std::ranges::greater_equal{}, &core::NodeId::halves) ==
                partners.end()) {
          if (held) csr.append(held->key, held->partner, held->lsn, held->tombstone);
          csr.append_node(key, partners.first(n - 1), lsns.first(n - 1), tombstones.first(n - 1));
          held = EdgeSstRow{key, partners[n - 1], lsns[n - 1], tombstones[n - 1] != 0};
          return;
        }
        for (size_t j = 0; j < n; ++j) offer(key, partners[j], lsns[j], tombstones[j] != 0);
      });
      if (!visited) return std::unexpected(visited.error());
      if (stopped()) return std::unexpected(StorageError::Timeout{});
      continue;
    }
    auto decoded = reader->decode_all();
    if (!decoded) return std::unexpected(decoded.error());
    if (rows.empty()) {
      rows = std::move(*decoded);
    } else {
      rows.insert(rows.end(), decoded->begin(), decoded->end());
    }
  }
  if (tables.size() > 1) {
    if (stopped()) return std::unexpected(StorageError::Timeout{});
    std::stable_sort(rows.begin(), rows.end(), [](const EdgeSstRow& a, const EdgeSstRow& b) {
      return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
    });
    reserve(rows.size());
    for (const EdgeSstRow& r : rows) offer(r.key, r.partner, r.lsn, r.tombstone);
  }
  if (held) csr.append(held->key, held->partner, held->lsn, held->tombstone);
  csr.partners.shrink_to_fit();
  csr.lsns.shrink_to_fit();
  csr.tombstones.shrink_to_fit();
  csr.node_ids.shrink_to_fit();
  csr.offsets.shrink_to_fit();
  return csr;
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type(std::string_view edge_type) const {
  EdgeRowMergeMap merged;
  std::optional<StorageError> failed;
  auto visit = [&](const MemKey::Edge& e, const MemValue& v) {
    if (failed) return;
    if (v.is_tombstone()) {
      read::keep_newer_edge_row(merged, e.src, e.dst, v.lsn, std::nullopt);
      return;
    }
    auto record = EdgeWriteRecord::from_json(v.value->view());
    if (!record) {
      failed = record.error();
      return;
    }
    read::keep_newer_edge_row(merged, e.src, e.dst, v.lsn,
                              EdgeView{std::string(edge_type), e.src, e.dst, std::move(record->properties), v.lsn});
  };
  read::for_each_edge_of_type(*memtable_, edge_type, visit);
  if (!failed && overlay_) read::for_each_edge_of_type(*overlay_, edge_type, visit);
  if (failed) return std::unexpected(std::move(*failed));

  std::vector<std::string> names;
  if (auto it = manifest_->schema.edge_types.find(edge_type); it != manifest_->schema.edge_types.end()) {
    for (const auto& p : it->second.properties) names.push_back(p.name());
  }
  for (size_t pos : index_->group(SstKind::EdgesFwd, edge_type)) {
    auto bytes = fetch_sst(manifest_->ssts[pos]);
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = EdgeSstReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());
    auto rows = reader->decode_all();
    if (!rows) return std::unexpected(rows.error());
    auto overflow = reader->read_property_stream("__overflow_json");
    if (!overflow) return std::unexpected(overflow.error());
    auto declared = reader->read_property_streams(names);
    if (!declared) return std::unexpected(declared.error());
    std::vector<property_json::DeclaredPropertyStream> streams;
    for (auto& [name, texts] : *declared) streams.push_back(property_json::DeclaredPropertyStream{name, std::move(texts)});
    for (uint64_t i = 0; i < rows->size(); ++i) {
      if (i % kDeadlineEveryRows == 0) {
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
      }
      const EdgeSstRow& r = (*rows)[i];
      if (r.tombstone) {
        read::keep_newer_edge_row(merged, r.key, r.partner, r.lsn, std::nullopt);
        continue;
      }
      if (auto it = merged.find(std::pair(r.key, r.partner)); it != merged.end() && it->second.lsn >= r.lsn) continue;
      const auto& text = *overflow && i < (*overflow)->size() ? (**overflow)[i] : kNoOverflow;
      auto props = property_json::decode_row_properties(text, streams, i);
      if (!props) return std::unexpected(props.error());
      read::keep_newer_edge_row(merged, r.key, r.partner, r.lsn,
                                EdgeView{std::string(edge_type), r.key, r.partner, std::move(*props), r.lsn});
    }
  }
  std::vector<EdgeView> out;
  out.reserve(merged.size());
  for (auto& [pair, v] : merged) {
    if (v.view) out.push_back(std::move(*v.view));
  }
  return out;
}

std::expected<void, StorageError> Snapshot::visit_edge_columns(std::string_view edge_type,
                                                              const std::vector<std::string>& properties,
                                                              const EdgeColumnVisitor& visit) const {
  std::vector<const core::PropertyValue*> values(properties.size(), nullptr);
  auto hand = [&](const core::NodeId& src, const core::NodeId& dst, const core::PropertyMap& props) {
    for (size_t k = 0; k < properties.size(); ++k) values[k] = props.find(properties[k]);
    visit(src, dst, values);
  };
  auto reader = only_table(*this, edge_type);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) {
    auto edges = scan_edge_type(edge_type);
    if (!edges) return std::unexpected(edges.error());
    for (const EdgeView& e : *edges) hand(e.src, e.dst, e.properties);
    return {};
  }
  // One table and nothing in memory: the table holds each pair once, in (source, target) order,
  // so its live rows are the type's edges as the merge would give them. The reader and the
  // decoded streams come from the table cache; each row's properties are decoded by the decoder
  // every edge read uses. With the adjacency cache on, the rows' ends come from the type's
  // forward Csr (one table's rows one for one and in order) and each named property's values are
  // decoded once for it and kept beside it; otherwise the rows are decoded here.
  auto key = object_key(manifest_->ssts[index_->group(SstKind::EdgesFwd, edge_type).front()].path);
  if (!key) return std::unexpected(key.error());
  auto streams = fetch_edge_streams(*key, edge_type, **reader);
  if (!streams) return std::unexpected(streams.error());
  const EdgeStreams& s = **streams;
  auto decode = [&](uint64_t i) -> std::expected<core::PropertyMap, StorageError> {
    if (i % kDeadlineEveryRows == 0) {
      if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    }
    const auto& text = s.overflow && i < s.overflow->size() ? (*s.overflow)[i] : kNoOverflow;
    return property_json::decode_row_properties(text, s.properties, i);
  };
  std::shared_ptr<const Csr> csr;
  if (adjacency_ && adjacency::enabled()) {
    auto built = adjacency_for(edge_type, EdgeDirection::Outgoing);
    if (!built) return std::unexpected(built.error());
    csr = std::move(*built);
  }
  if (!csr || csr->partners.size() != (*reader)->edge_count()) {
    auto rows = (*reader)->decode_all();
    if (!rows) return std::unexpected(rows.error());
    for (uint64_t i = 0; i < rows->size(); ++i) {
      const EdgeSstRow& r = (*rows)[i];
      if (r.tombstone) continue;
      auto props = decode(i);
      if (!props) return std::unexpected(props.error());
      hand(r.key, r.partner, *props);
    }
    return {};
  }
  std::vector<std::shared_ptr<const EdgeColumn>> columns;
  const AdjacencyKey adjacency_key{manifest_->version, std::string(edge_type),
                                   static_cast<uint8_t>(EdgeDirection::Outgoing)};
  for (const std::string& name : properties) {
    auto column = adjacency_->column_or_build(adjacency_key, name, [&]() -> std::expected<EdgeColumn, StorageError> {
      EdgeColumn c;
      c.values.resize(csr->partners.size());
      for (uint64_t i = 0; i < csr->partners.size(); ++i) {
        if (csr->tombstones[i] != 0) continue;
        auto props = decode(i);
        if (!props) return std::unexpected(props.error());
        if (const core::PropertyValue* v = props->find(name)) c.values[i] = *v;
      }
      return c;
    });
    if (!column) return std::unexpected(column.error());
    columns.push_back(std::move(*column));
  }
  for (size_t n = 0; n < csr->node_ids.size(); ++n) {
    if (n % 64 == 0) {
      if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    }
    for (uint64_t i = csr->offsets[n]; i < csr->offsets[n + 1]; ++i) {
      if (csr->tombstones[i] != 0) continue;
      for (size_t k = 0; k < columns.size(); ++k) {
        const std::optional<core::PropertyValue>& v = columns[k]->values[i];
        values[k] = v ? &*v : nullptr;
      }
      visit(csr->node_ids[n], csr->partners[i], values);
    }
  }
  return {};
}

std::expected<uint64_t, StorageError> Snapshot::count_edges(std::string_view edge_type) const {
  // One table without tombstones and no edge of the type in memory: every row of the table is a
  // live edge (a table holds each pair once), so its own edge count is the answer.
  auto only = only_table(*this, edge_type);
  if (!only) return std::unexpected(only.error());
  if (*only && ((*only)->header().flags & edges::format::kFlagTombstones) == 0) return (*only)->edge_count();
  PairMergeMap merged;
  auto visit = [&](const MemKey::Edge& e, const MemValue& v) {
    read::keep_newer_pair(merged, e.src, e.dst, v.lsn, !v.is_tombstone());
  };
  read::for_each_edge_of_type(*memtable_, edge_type, visit);
  if (overlay_) read::for_each_edge_of_type(*overlay_, edge_type, visit);
  for (size_t pos : index_->group(SstKind::EdgesFwd, edge_type)) {
    auto bytes = fetch_sst(manifest_->ssts[pos]);
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = EdgeSstReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());
    auto rows = reader->decode_all();
    if (!rows) return std::unexpected(rows.error());
    for (uint64_t i = 0; i < rows->size(); ++i) {
      if (i % kDeadlineEveryRows == 0) {
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
      }
      const EdgeSstRow& r = (*rows)[i];
      read::keep_newer_pair(merged, r.key, r.partner, r.lsn, !r.tombstone);
    }
  }
  uint64_t live = 0;
  for (const auto& [pair, entry] : merged) live += entry.second ? 1 : 0;
  return live;
}

}  // namespace velkor::storage
