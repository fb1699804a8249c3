// Edge reads of one node: through the edge tables (with properties), through the adjacency
// cache (topology), and the sorted partner lists of the multiway join.
//
// The topology reads take the table side from the type's Csr once it is built, and from the
// node's own rows in the candidate tables before that (a key search and one partner block per
// table, never the whole type): a query that asks for the partners of a few nodes after opening
// a store does not pay for the whole type. Both sources hold the same versions, so the answer
// does not depend on which one served it; the lookups charge what they read to the Csr's key
// until it is worth building (AdjacencyCache::get_when_due). The first charge also asks the
// session to build the Csr in the background, so that a type read query after query gets it
// without any query paying for it.
//
// All of them offer the memtable's versions first, then the overlay's, then the tables' (or the
// adjacency's), so on equal LSNs memory wins; the output is each partner's winning version when
// it is live, ascending by partner. Properties of table rows are decoded only for winners.
#include <algorithm>
#include <fmt/format.h>

#include "core/profile.h"
#include "core/saturating.h"
#include "storage/model/write_record.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

// Made at load, not at a first use that a fork could catch half-way in another thread.
const std::optional<std::string> kNoOverflow;

using core::profile::Label;
using core::profile::ProfileSpan;

// One offered version: a tombstone, an edge with its properties (memory), an edge whose
// properties are row `row` of a table's streams, or an edge without properties (adjacency).
struct EdgeCandidate {
  enum class Kind : uint8_t { Tombstone, WithProperties, TableRow, Topology } kind = Kind::Tombstone;
  core::PropertyMap properties;          // WithProperties
  const EdgeStreams* streams = nullptr;  // TableRow
  uint64_t row = 0;                      // TableRow
};

using EdgeOffers = read::PartnerOffers<EdgeCandidate>;

std::expected<std::vector<EdgeView>, StorageError> live_edges(EdgeOffers& offers, std::string_view edge_type,
                                                              const core::NodeId& node, EdgeDirection d) {
  std::vector<EdgeView> out;
  out.reserve(offers.size());
  std::optional<StorageError> failed;
  const bool outgoing = d == EdgeDirection::Outgoing;
  offers.for_each_winner([&](EdgeOffers::Offer& o) {
    if (failed || o.payload.kind == EdgeCandidate::Kind::Tombstone) return;
    EdgeView e{std::string(edge_type), outgoing ? node : o.partner, outgoing ? o.partner : node, {}, o.lsn};
    if (o.payload.kind == EdgeCandidate::Kind::WithProperties) {
      e.properties = std::move(o.payload.properties);
    } else if (o.payload.kind == EdgeCandidate::Kind::TableRow) {
      const EdgeStreams& s = *o.payload.streams;
      const uint64_t row = o.payload.row;
      const auto& overflow = s.overflow && row < s.overflow->size() ? (*s.overflow)[row] : kNoOverflow;
      auto props = property_json::decode_row_properties(overflow, s.properties, row);
      if (!props) {
        failed = props.error();
        return;
      }
      e.properties = std::move(*props);
    }
    out.push_back(std::move(e));
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Offers the memory versions of (type, node, direction), decoding each put's record.
std::expected<void, StorageError> offer_memory_edges(const Snapshot& snap, std::string_view edge_type,
                                                     const core::NodeId& node, EdgeDirection direction,
                                                     EdgeOffers& offers) {
  std::optional<StorageError> failed;
  snap.visit_memory_edges(edge_type, node, direction, [&](const MemKey::Edge& e, const MemValue& v) {
    if (failed) return;
    const core::NodeId& partner = direction == EdgeDirection::Outgoing ? e.dst : e.src;
    if (v.is_tombstone()) {
      offers.offer(partner, v.lsn, EdgeCandidate{});
      return;
    }
    auto record = EdgeWriteRecord::from_json(v.value->view());
    if (!record) {
      failed = record.error();
      return;
    }
    offers.offer(partner, v.lsn, EdgeCandidate{EdgeCandidate::Kind::WithProperties, std::move(record->properties)});
  });
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

void Snapshot::visit_memory_edges(std::string_view edge_type, const core::NodeId& node, EdgeDirection direction,
                                  const read::EdgeVisitor& visit) const {
  read::for_each_edge_at(*memtable_, memtable_index_.get(), edge_type, node, direction, visit);
  if (overlay_) read::for_each_edge_at(*overlay_, nullptr, edge_type, node, direction, visit);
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
  auto span = ProfileSpan::open(Label::SnapshotEdgeLookupViaSst);
  EdgeOffers offers;
  if (auto ok = offer_memory_edges(*this, edge_type, node, direction, offers); !ok) return std::unexpected(ok.error());
  // The streams the offers point into stay alive until the result is built.
  std::vector<std::shared_ptr<const EdgeStreams>> held;
  auto visited = visit_table_rows(edge_type, node, direction,
                                  [&](std::string_view key, const EdgeSstReader& reader,
                                      const EdgeSstLookup& rows) -> std::expected<void, StorageError> {
                                    auto streams = fetch_edge_streams(key, edge_type, reader);
                                    if (!streams) return std::unexpected(streams.error());
                                    held.push_back(*streams);
                                    offers.reserve(rows.partners.size());
                                    for (size_t i = 0; i < rows.partners.size(); ++i) {
                                      EdgeCandidate c;
                                      if (!rows.tombstones[i]) {
                                        c = EdgeCandidate{EdgeCandidate::Kind::TableRow, {}, held.back().get(),
                                                          rows.first_row + i};
                                      }
                                      offers.offer(rows.partners[i], rows.lsns[i], std::move(c));
                                    }
                                    return {};
                                  });
  if (!visited) return std::unexpected(visited.error());
  return live_edges(offers, edge_type, node, direction);
}

AdjacencySource Snapshot::adjacency_source(std::string_view edge_type, EdgeDirection direction) const {
  AdjacencySource source;
  for (size_t pos : index_->group(read::edge_table_kind(direction), edge_type)) {
    const SstDescriptor& sst = manifest_->ssts[pos];
    source.tables += sst.path;
    source.tables += '\0';
    source.rows = core::saturating_add(source.rows, sst.row_count);
  }
  return source;
}

std::expected<std::shared_ptr<const Csr>, StorageError> Snapshot::adjacency_for(std::string_view edge_type,
                                                                                EdgeDirection direction) const {
  AdjacencyKey key{manifest_->version, std::string(edge_type), static_cast<uint8_t>(direction)};
  return adjacency_->get_or_build(
      key, [&] { return adjacency_source(edge_type, direction); }, [&] { return build_adjacency(edge_type, direction); });
}

std::expected<std::shared_ptr<const Csr>, StorageError> Snapshot::adjacency_when_due(std::string_view edge_type,
                                                                                     EdgeDirection direction) const {
  if (!adjacency_ || !adjacency::enabled()) return nullptr;
  AdjacencyKey key{manifest_->version, std::string(edge_type), static_cast<uint8_t>(direction)};
  return adjacency_->get_when_due(
      key, [&] { return adjacency_source(edge_type, direction); }, [&] { return build_adjacency(edge_type, direction); });
}

void Snapshot::charge_adjacency(std::string_view edge_type, EdgeDirection direction, uint64_t rows) const {
  if (!adjacency_ || !adjacency::enabled()) return;
  AdjacencyKey key{manifest_->version, std::string(edge_type), static_cast<uint8_t>(direction)};
  if (adjacency_->charge(key, rows)) {
    build_adjacency_in_background(edge_type, direction);
    return;
  }
  // A build that a stopped job left queued (a fork stops every job) is not asked for again: the
  // lookups that go on charging take it up.
  if (const std::shared_ptr<BackgroundWork> work = background_.lock()) work->resume_listings();
}

void Snapshot::build_adjacency_in_background(std::string_view edge_type, EdgeDirection direction) const {
  AdjacencySource source = adjacency_source(edge_type, direction);
  // Named by the tables, which every later version keeps until a flush or compaction: a Csr
  // built for this version serves those too (AdjacencyCache::get_or_build).
  std::string name = std::string("adjacency") + '\0' + static_cast<char>('0' + static_cast<int>(direction)) + '\0';
  name += edge_type;
  name += '\0';
  name += source.tables;
  list_in_background(name, [&]() -> Listing {
    AdjacencyKey key{manifest_->version, std::string(edge_type), static_cast<uint8_t>(direction)};
    return [adjacency = adjacency_, key = std::move(key), source = std::move(source)](const Snapshot& tables) {
      // Until it is cached, the lookups read the tables.
      (void)adjacency->get_or_build(
          key, [&] { return source; },
          [&] { return tables.build_adjacency(key.edge_type, static_cast<EdgeDirection>(key.direction)); });
    };
  });
}

std::expected<std::shared_ptr<const Csr>, StorageError> Snapshot::tables_only_adjacency(std::string_view edge_type,
                                                                                        EdgeDirection direction) const {
  if (!adjacency_ || !adjacency::enabled()) return nullptr;
  if (read::any_edge_of_type(*memtable_, edge_type)) return nullptr;
  if (overlay_ && read::any_edge_of_type(*overlay_, edge_type)) return nullptr;
  return adjacency_for(edge_type, direction);
}

std::expected<std::vector<EdgeView>, StorageError> Snapshot::edge_lookup_via_csr(std::string_view edge_type,
                                                                                 const core::NodeId& node,
                                                                                 EdgeDirection direction) const {
  if (!adjacency_ || !adjacency::enabled()) return edge_lookup_via_sst(edge_type, node, direction);
  auto span = ProfileSpan::open(Label::SnapshotEdgeLookupViaCsr);
  auto csr = adjacency_when_due(edge_type, direction);
  if (!csr) return std::unexpected(csr.error());
  EdgeOffers offers;
  if (auto ok = offer_memory_edges(*this, edge_type, node, direction, offers); !ok) return std::unexpected(ok.error());
  if (!*csr) {
    // Not built yet: the node's rows straight from the tables, offered as the adjacency would
    // offer them (no properties), so that the answer does not depend on when the build happens.
    auto visited = visit_table_rows(edge_type, node, direction,
                                    [&](std::string_view, const EdgeSstReader&,
                                        const EdgeSstLookup& rows) -> std::expected<void, StorageError> {
                                      offers.reserve(rows.partners.size());
                                      for (size_t i = 0; i < rows.partners.size(); ++i) {
                                        EdgeCandidate c;
                                        if (!rows.tombstones[i]) c.kind = EdgeCandidate::Kind::Topology;
                                        offers.offer(rows.partners[i], rows.lsns[i], std::move(c));
                                      }
                                      return {};
                                    });
    if (!visited) return std::unexpected(visited.error());
    charge_adjacency(edge_type, direction, *visited);
    return live_edges(offers, edge_type, node, direction);
  }
  const Csr::Neighbors rows = (*csr)->neighbors(node);
  if (offers.size() == 0) {
    // Nothing in memory for this node: the adjacency's rows are the answer, already merged and
    // in partner order.
    std::vector<EdgeView> out;
    out.reserve(rows.partners.size());
    const bool outgoing = direction == EdgeDirection::Outgoing;
    for (size_t i = 0; i < rows.partners.size(); ++i) {
      if (rows.tombstones[i] != 0) continue;
      out.push_back(EdgeView{std::string(edge_type), outgoing ? node : rows.partners[i],
                             outgoing ? rows.partners[i] : node, {}, rows.lsns[i]});
    }
    return out;
  }
  offers.reserve(rows.partners.size());
  for (size_t i = 0; i < rows.partners.size(); ++i) {
    EdgeCandidate c;
    if (rows.tombstones[i] == 0) c.kind = EdgeCandidate::Kind::Topology;
    offers.offer(rows.partners[i], rows.lsns[i], std::move(c));
  }
  return live_edges(offers, edge_type, node, direction);
}

std::expected<std::vector<core::NodeId>, StorageError> Snapshot::sorted_partners(std::string_view edge_type,
                                                                                 const core::NodeId& node,
                                                                                 EdgeDirection direction) const {
  auto span = ProfileSpan::open(Label::SnapshotSortedPartners);
  read::PartnerOffers<bool> partners;
  visit_memory_edges(edge_type, node, direction, [&](const MemKey::Edge& e, const MemValue& v) {
    partners.offer(direction == EdgeDirection::Outgoing ? e.dst : e.src, v.lsn, !v.is_tombstone());
  });
  auto csr = adjacency_when_due(edge_type, direction);
  if (!csr) return std::unexpected(csr.error());
  if (*csr) {
    const Csr::Neighbors rows = (*csr)->neighbors(node);
    partners.reserve(rows.partners.size());
    for (size_t i = 0; i < rows.partners.size(); ++i) partners.offer(rows.partners[i], rows.lsns[i], rows.tombstones[i] == 0);
  } else {
    auto read = sorted_partners_from_ssts(edge_type, node, direction, partners);
    if (!read) return std::unexpected(read.error());
    charge_adjacency(edge_type, direction, *read);
  }
  std::vector<core::NodeId> out;
  partners.for_each_winner([&](read::PartnerOffers<bool>::Offer& o) {
    if (o.payload) out.push_back(o.partner);
  });
  return out;
}

std::expected<bool, StorageError> Snapshot::has_edge(std::string_view edge_type, const core::NodeId& node,
                                                    EdgeDirection direction, const core::NodeId& partner) const {
  // The newest version of the one pair, by the offer rule of `sorted_partners`: a later source
  // replaces an earlier one only with a strictly greater LSN.
  std::optional<std::pair<uint64_t, bool>> newest;
  auto offer = [&](uint64_t lsn, bool live) {
    if (!newest || lsn > newest->first) newest = {lsn, live};
  };
  visit_memory_edges(edge_type, node, direction, [&](const MemKey::Edge& e, const MemValue& v) {
    if ((direction == EdgeDirection::Outgoing ? e.dst : e.src) == partner) offer(v.lsn, !v.is_tombstone());
  });
  auto csr = adjacency_when_due(edge_type, direction);
  if (!csr) return std::unexpected(csr.error());
  if (*csr) {
    const Csr::Neighbors rows = (*csr)->neighbors(node);
    auto it = std::lower_bound(rows.partners.begin(), rows.partners.end(), partner);
    if (it != rows.partners.end() && *it == partner) {
      const size_t i = static_cast<size_t>(it - rows.partners.begin());
      offer(rows.lsns[i], rows.tombstones[i] == 0);
    }
  } else {
    read::PartnerOffers<bool> partners;
    auto read = sorted_partners_from_ssts(edge_type, node, direction, partners);
    if (!read) return std::unexpected(read.error());
    charge_adjacency(edge_type, direction, *read);
    partners.for_each_winner([&](read::PartnerOffers<bool>::Offer& o) {
      if (o.partner == partner) offer(o.lsn, o.payload);
    });
  }
  return newest && newest->second;
}

std::expected<uint64_t, StorageError> Snapshot::visit_table_rows(std::string_view edge_type, const core::NodeId& node,
                                                                EdgeDirection direction,
                                                                const TableRowsVisitor& visit) const {
  uint64_t cost = 0;
  for (size_t pos : index_->candidates(read::edge_table_kind(direction), edge_type, node.bytes())) {
    const SstDescriptor& sst = manifest_->ssts[pos];
    auto may = bloom_may_contain(sst, node);
    if (!may) return std::unexpected(may.error());
    if (!*may) continue;
    auto key = object_key(sst.path);
    if (!key) return std::unexpected(key.error());
    bool first_use = false;
    {
      std::lock_guard lock(memos_->edge_mu);
      first_use = !memos_->edge_reader_memo.contains(*key);
    }
    auto reader = fetch_edge_reader(*key, sst.size_bytes);
    if (!reader) return std::unexpected(reader.error());
    // A table the table cache cannot keep is opened again by every snapshot that reads it, and
    // an open hashes and walks the whole table, about what decoding it costs: charged its rows,
    // so that a type read query after query through such tables gets its Csr. A table the cache
    // keeps is opened once, as the build would open it too.
    if (first_use && (!sst_cache_ || SstCache::weigh(**reader) >= sst_cache_->capacity())) {
      cost = core::saturating_add(cost, sst.row_count);
    }
    auto found = (*reader)->lookup(node);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    if (auto ok = visit(*key, **reader, **found); !ok) return std::unexpected(ok.error());
    const uint64_t rows = (*found)->partners.size();
    cost = core::saturating_add(cost, rows);
  }
  return cost;
}

std::expected<uint64_t, StorageError> Snapshot::sorted_partners_from_ssts(std::string_view edge_type,
                                                                          const core::NodeId& node,
                                                                          EdgeDirection direction,
                                                                          read::PartnerOffers<bool>& partners) const {
  return visit_table_rows(edge_type, node, direction,
                          [&](std::string_view, const EdgeSstReader&,
                              const EdgeSstLookup& rows) -> std::expected<void, StorageError> {
                            partners.reserve(rows.partners.size());
                            for (size_t i = 0; i < rows.partners.size(); ++i) {
                              partners.offer(rows.partners[i], rows.lsns[i], !rows.tombstones[i]);
                            }
                            return {};
                          });
}

}  // namespace velkor::storage
