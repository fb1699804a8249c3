// Edge reads of one node: through the edge tables (with properties), through the adjacency
// cache (topology), and the sorted partner lists of the multiway join.
//
// All of them offer the memtable's versions first, then the overlay's, then the tables' (or the
// adjacency's), so on equal LSNs memory wins; the output is the live entries of the merge map in
// ascending partner order.
#include <fmt/format.h>

#include "core/profile.h"
#include "storage/ingest/write_record.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

using core::profile::ProfileSpan;

SstKind table_kind(EdgeDirection d) { return d == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv; }

EdgeView make_edge(std::string_view edge_type, const core::NodeId& node, const core::NodeId& partner,
                   EdgeDirection d, core::PropertyMap properties, uint64_t lsn) {
  const bool out = d == EdgeDirection::Outgoing;
  return EdgeView{std::string(edge_type), out ? node : partner, out ? partner : node, std::move(properties), lsn};
}

std::vector<EdgeView> live_edges(EdgeMergeMap& merged) {
  std::vector<EdgeView> out;
  out.reserve(merged.size());
  for (auto& [partner, v] : merged) {
    if (v.view) out.push_back(std::move(*v.view));
  }
  return out;
}

}  // namespace

std::expected<void, StorageError> Snapshot::offer_memory_edges(std::string_view edge_type, const core::NodeId& node,
                                                               EdgeDirection direction, bool decode,
                                                               EdgeMergeMap& merged) const {
  std::optional<StorageError> failed;
  auto visit = [&](const MemKey::Edge& e, const MemValue& v) {
    if (failed) return;
    const core::NodeId& partner = direction == EdgeDirection::Outgoing ? e.dst : e.src;
    if (v.is_tombstone()) {
      read::keep_newer_edge(merged, partner, v.lsn, std::nullopt);
      return;
    }
    core::PropertyMap props;
    if (decode) {
      auto record = EdgeWriteRecord::from_json(v.value->view());
      if (!record) {
        failed = record.error();
        return;
      }
      props = std::move(record->properties);
    }
    read::keep_newer_edge(merged, partner, v.lsn, EdgeView{std::string(edge_type), e.src, e.dst, std::move(props), v.lsn});
  };
  read::for_each_edge_at(*memtable_, memtable_index_.get(), edge_type, node, direction, visit);
  if (!failed && overlay_) read::for_each_edge_at(*overlay_, nullptr, edge_type, node, direction, visit);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::out_edges(std::string_view edge_type,
                                                                       const core::NodeId& src) const {
  return edge_lookup_via_sst(edge_type, src, EdgeDirection::Outgoing);
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::in_edges(std::string_view edge_type,
                                                                      const core::NodeId& dst) const {
  return edge_lookup_via_sst(edge_type, dst, EdgeDirection::Incoming);
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::edge_lookup_via_sst(std::string_view edge_type,
                                                                                 const core::NodeId& node,
                                                                                 EdgeDirection direction) const {
  auto span = ProfileSpan::open("Snapshot::edge_lookup_via_sst");
  EdgeMergeMap merged;
  if (auto ok = offer_memory_edges(edge_type, node, direction, true, merged); !ok) return std::unexpected(ok.error());
  for (size_t pos : index_->candidates(table_kind(direction), edge_type, node.bytes())) {
    const SstDescriptor& sst = manifest_.ssts[pos];
    auto may = bloom_may_contain(sst, node);
    if (!may) return std::unexpected(may.error());
    if (!*may) continue;
    auto key = object_key(sst.path);
    if (!key) return std::unexpected(key.error());
    auto reader = fetch_edge_reader(*key);
    if (!reader) return std::unexpected(reader.error());
    auto found = (*reader)->lookup(node);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    auto streams = fetch_edge_streams(*key, edge_type, **reader);
    if (!streams) return std::unexpected(streams.error());
    const EdgeSstLookup& rows = **found;
    for (size_t i = 0; i < rows.partners.size(); ++i) {
      if (rows.tombstones[i]) {
        read::keep_newer_edge(merged, rows.partners[i], rows.lsns[i], std::nullopt);
        continue;
      }
      // Only a version that would win is decoded.
      if (auto it = merged.find(rows.partners[i]); it != merged.end() && it->second.lsn >= rows.lsns[i]) continue;
      const uint64_t row = rows.first_row + i;
      static const std::optional<std::string> kNoOverflow;
      const auto& overflow = (*streams)->overflow && row < (*streams)->overflow->size() ? (*(*streams)->overflow)[row]
                                                                                         : kNoOverflow;
      auto props = property_json::decode_row_properties(overflow, (*streams)->properties, row);
      if (!props) return std::unexpected(props.error());
      read::keep_newer_edge(merged, rows.partners[i], rows.lsns[i],
                            make_edge(edge_type, node, rows.partners[i], direction, std::move(*props), rows.lsns[i]));
    }
  }
  return live_edges(merged);
}

std::expected<std::shared_ptr<const Csr>, StorageError> Snapshot::adjacency_for(std::string_view edge_type,
                                                                                EdgeDirection direction) const {
  AdjacencyKey key{manifest_.version, std::string(edge_type), static_cast<uint8_t>(direction)};
  return adjacency_->get_or_build(key, [&] { return build_adjacency(edge_type, direction); });
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::edge_lookup_via_csr(std::string_view edge_type,
                                                                                 const core::NodeId& node,
                                                                                 EdgeDirection direction) const {
  if (!adjacency_ || !adjacency::enabled()) return edge_lookup_via_sst(edge_type, node, direction);
  auto span = ProfileSpan::open("Snapshot::edge_lookup_via_csr");
  auto csr = adjacency_for(edge_type, direction);
  if (!csr) return std::unexpected(csr.error());
  EdgeMergeMap merged;
  if (auto ok = offer_memory_edges(edge_type, node, direction, true, merged); !ok) return std::unexpected(ok.error());
  const Csr::Neighbors rows = (*csr)->neighbors(node);
  for (size_t i = 0; i < rows.partners.size(); ++i) {
    if (rows.tombstones[i]) {
      read::keep_newer_edge(merged, rows.partners[i], rows.lsns[i], std::nullopt);
    } else {
      read::keep_newer_edge(merged, rows.partners[i], rows.lsns[i],
                            make_edge(edge_type, node, rows.partners[i], direction, {}, rows.lsns[i]));
    }
  }
  return live_edges(merged);
}

std::expected<std::vector<core::NodeId>, StorageError> Snapshot::sorted_partners(std::string_view edge_type,
                                                                                 const core::NodeId& node,
                                                                                 EdgeDirection direction) const {
  auto span = ProfileSpan::open("Snapshot::sorted_partners");
  PairMergeMap partners;  // keyed (partner, partner): only the first half is used
  auto offer = [&](const core::NodeId& partner, uint64_t lsn, bool live) {
    read::keep_newer_pair(partners, partner, partner, lsn, live);
  };
  auto visit = [&](const MemKey::Edge& e, const MemValue& v) {
    offer(direction == EdgeDirection::Outgoing ? e.dst : e.src, v.lsn, !v.is_tombstone());
  };
  read::for_each_edge_at(*memtable_, memtable_index_.get(), edge_type, node, direction, visit);
  if (overlay_) read::for_each_edge_at(*overlay_, nullptr, edge_type, node, direction, visit);
  if (adjacency_ && adjacency::enabled()) {
    auto csr = adjacency_for(edge_type, direction);
    if (!csr) return std::unexpected(csr.error());
    const Csr::Neighbors rows = (*csr)->neighbors(node);
    for (size_t i = 0; i < rows.partners.size(); ++i) offer(rows.partners[i], rows.lsns[i], rows.tombstones[i] == 0);
  } else if (auto ok = sorted_partners_from_ssts(edge_type, node, direction, partners); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<core::NodeId> out;
  out.reserve(partners.size());
  for (const auto& [pair, entry] : partners) {
    if (entry.second) out.push_back(pair.first);
  }
  return out;
}

std::expected<void, StorageError> Snapshot::sorted_partners_from_ssts(std::string_view edge_type,
                                                                      const core::NodeId& node,
                                                                      EdgeDirection direction,
                                                                      PairMergeMap& partners) const {
  for (size_t pos : index_->candidates(table_kind(direction), edge_type, node.bytes())) {
    const SstDescriptor& sst = manifest_.ssts[pos];
    auto may = bloom_may_contain(sst, node);
    if (!may) return std::unexpected(may.error());
    if (!*may) continue;
    auto key = object_key(sst.path);
    if (!key) return std::unexpected(key.error());
    auto reader = fetch_edge_reader(*key);
    if (!reader) return std::unexpected(reader.error());
    auto found = (*reader)->lookup(node);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    for (size_t i = 0; i < (*found)->partners.size(); ++i) {
      const core::NodeId& p = (*found)->partners[i];
      read::keep_newer_pair(partners, p, p, (*found)->lsns[i], !(*found)->tombstones[i]);
    }
  }
  return {};
}

}  // namespace velkor::storage
