// The adjacency cache's lookups and builds. A `Csr` is searched by binary search on ids compared
// as two big-endian halves (the byte order, in two integer compares instead of a 16-byte memcmp),
// since a traversal asks for the neighbours of one node after another. A build runs outside the
// cache's lock: it reads edge tables, which may take long, and holding the lock would stall every
// snapshot's hits meanwhile. The price is that two racing builds of one key both do the work; the
// first to insert wins, and eviction makes room before the insert so that usage stays inside the
// budget whenever it can.
#include "storage/cache/adjacency.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/env.h"
#include "core/profile.h"
#include "core/saturating.h"

namespace velkor::storage {

bool adjacency::enabled() { return core::env::exact_switch("VELKOR_ADJACENCY", true); }

std::optional<size_t> Csr::position(const core::NodeId& node) const {
  const auto key = node.halves();
  auto it = std::lower_bound(node_ids.begin(), node_ids.end(), key,
                             [](const core::NodeId& a, const std::pair<uint64_t, uint64_t>& k) { return a.halves() < k; });
  if (it == node_ids.end() || *it != node) return std::nullopt;
  return static_cast<size_t>(it - node_ids.begin());
}

std::optional<size_t> Csr::position(const core::NodeId& node, size_t& from) const {
  const auto key = node.halves();
  const size_t n = node_ids.size();
  auto below = [&](size_t i) { return node_ids[i].halves() < key; };
  size_t lo = from < n && below(from) ? from + 1 : 0;
  if (lo == 0 && from < n && from > 0 && below(from - 1)) lo = from;  // at `from` itself
  // Gallop: node_ids[lo - 1] is below the key; find a `hi` not below it, then search between.
  size_t hi = lo, step = 1;
  while (hi < n && below(hi)) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  hi = std::min(hi, n);
  auto it = std::lower_bound(node_ids.begin() + static_cast<std::ptrdiff_t>(lo),
                             node_ids.begin() + static_cast<std::ptrdiff_t>(hi), key,
                             [](const core::NodeId& a, const std::pair<uint64_t, uint64_t>& k) { return a.halves() < k; });
  from = static_cast<size_t>(it - node_ids.begin());
  if (it == node_ids.end() || *it != node) return std::nullopt;
  return from;
}

Csr::Neighbors Csr::neighbors(const core::NodeId& node) const {
  const std::optional<size_t> i = position(node);
  return i ? rows_at(*i) : Neighbors{};
}

Csr::Neighbors Csr::rows_at(size_t i) const {
  const uint64_t begin = offsets[i];
  const uint64_t n = offsets[i + 1] - begin;
  return Neighbors{std::span(partners).subspan(begin, n), std::span(lsns).subspan(begin, n),
                   std::span(tombstones).subspan(begin, n)};
}

void Csr::append(const core::NodeId& node, const core::NodeId& partner, uint64_t lsn, bool tombstone) {
  if (node_ids.empty() || node_ids.back() != node) {
    node_ids.push_back(node);
    offsets.push_back(offsets.back());
  }
  ++offsets.back();
  partners.push_back(partner);
  lsns.push_back(lsn);
  tombstones.push_back(tombstone ? 1 : 0);
  tombstone_count += tombstone ? 1 : 0;
}

void Csr::append_node(const core::NodeId& node, std::span<const core::NodeId> node_partners,
                      std::span<const uint64_t> node_lsns, std::span<const uint8_t> node_tombstones) {
  if (node_partners.empty()) return;
  node_ids.push_back(node);
  offsets.push_back(offsets.back() + node_partners.size());
  partners.insert(partners.end(), node_partners.begin(), node_partners.end());
  lsns.insert(lsns.end(), node_lsns.begin(), node_lsns.end());
  tombstones.insert(tombstones.end(), node_tombstones.begin(), node_tombstones.end());
  for (uint8_t t : node_tombstones) tombstone_count += t;
}

uint64_t Csr::weight() const {
  return 64 + edge_type.size() + tables.size() + 16 * (node_ids.capacity() + partners.capacity()) + 8 * offsets.capacity() +
         8 * lsns.capacity() + tombstones.capacity();
}

namespace {

// The heap one value owns besides its own size.
uint64_t owned_bytes(const core::PropertyValue& v) {
  uint64_t w = 0;
  if (const auto* s = v.get_if<std::string>()) w += s->capacity();
  if (const auto* b = v.get_if<std::vector<uint8_t>>()) w += b->capacity();
  if (const auto* f = v.get_if<std::vector<float>>()) w += 4 * f->capacity();
  if (const auto* list = v.get_if<std::vector<core::PropertyValue>>()) {
    for (const auto& x : *list) w += sizeof(core::PropertyValue) + owned_bytes(x);
  }
  if (const auto* map = v.get_if<core::PropertyMap>()) {
    for (const auto& [name, x] : *map) w += 64 + name.capacity() + sizeof(core::PropertyValue) + owned_bytes(x);
  }
  return w;
}

}  // namespace

uint64_t EdgeColumn::weight() const {
  uint64_t w = 64 + sizeof(std::optional<core::PropertyValue>) * values.capacity();
  for (const auto& v : values) {
    if (v) w += owned_bytes(*v);
  }
  return w;
}

std::shared_ptr<const Csr> AdjacencyCache::get(const AdjacencyKey& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

std::shared_ptr<const Csr> AdjacencyCache::carried(const AdjacencyKey& key, std::string_view tables) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);  // inserted since the caller missed it
  if (it != map_.end()) return it->second;
  // The newest other version built from the same tables. The map is ordered by version first,
  // so the last one met is the newest.
  for (auto other = map_.begin(); other != map_.end(); ++other) {
    const AdjacencyKey& k = other->first;
    if (k.edge_type == key.edge_type && k.direction == key.direction && other->second->tables == tables) it = other;
  }
  if (it == map_.end()) return nullptr;
  if (it->first.version < key.version) {
    // Moved under the newer version, so it is evicted after what older versions still hold.
    const AdjacencyKey from = it->first;
    auto node = map_.extract(it);
    node.key().version = key.version;
    it = map_.insert(std::move(node)).position;
    for (auto c = columns_.lower_bound({from, std::string()}); c != columns_.end() && c->first.first == from;) {
      auto column = columns_.extract(c++);
      column.key().first.version = key.version;
      // A column left under `key` by its evicted Csr holds the same values: that one stays.
      auto moved = columns_.insert(std::move(column));
      if (!moved.inserted) {
        const uint64_t w = moved.node.mapped()->weight();
        usage_ = usage_ > w ? usage_ - w : 0;
      }
    }
    charged_.erase(key);
  }
  return it->second;
}

std::expected<std::shared_ptr<const Csr>, StorageError> AdjacencyCache::get_or_build(const AdjacencyKey& key,
                                                                                      const SourceOf& source,
                                                                                      const Builder& build) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::AdjacencyCacheGetOrBuild);
  if (auto hit = get(key)) return hit;
  if (auto csr = carried(key, source().tables)) return csr;
  return build_and_insert(key, build);
}

std::expected<std::shared_ptr<const Csr>, StorageError> AdjacencyCache::get_when_due(const AdjacencyKey& key,
                                                                                      const SourceOf& source,
                                                                                      const Builder& build) {
  auto span = core::profile::ProfileSpan::open(core::profile::Label::AdjacencyCacheGetOrBuild);
  if (auto hit = get(key)) return hit;
  const AdjacencySource from = source();
  if (auto csr = carried(key, from.tables)) return csr;
  if (charged(key) < from.rows) return nullptr;
  return build_and_insert(key, build);
}

std::expected<std::shared_ptr<const Csr>, StorageError> AdjacencyCache::build_and_insert(const AdjacencyKey& key,
                                                                                          const Builder& build) {
  auto built = build();
  if (!built) return std::unexpected(built.error());
  builds_.fetch_add(1, std::memory_order_relaxed);
  auto csr = std::make_shared<const Csr>(std::move(*built));
  const uint64_t w = csr->weight();

  std::lock_guard lock(mu_);
  charged_.erase(key);
  if (auto it = map_.find(key); it != map_.end()) return it->second;
  make_room(w);
  map_.emplace(key, csr);
  usage_ = core::saturating_add(usage_, w);
  return csr;
}

std::expected<std::shared_ptr<const EdgeColumn>, StorageError> AdjacencyCache::column_or_build(
    const AdjacencyKey& key, const std::string& property, const ColumnBuilder& build) {
  auto ckey = std::pair(key, property);
  {
    std::lock_guard lock(mu_);
    if (auto it = columns_.find(ckey); it != columns_.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second;
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
  }
  auto built = build();
  if (!built) return std::unexpected(built.error());
  builds_.fetch_add(1, std::memory_order_relaxed);
  auto column = std::make_shared<const EdgeColumn>(std::move(*built));
  const uint64_t w = column->weight();

  std::lock_guard lock(mu_);
  if (auto it = columns_.find(ckey); it != columns_.end()) return it->second;
  make_room(w);
  columns_.emplace(std::move(ckey), column);
  usage_ = core::saturating_add(usage_, w);
  return column;
}

void AdjacencyCache::make_room(uint64_t weight) {
  while ((!map_.empty() || !columns_.empty()) &&
         (usage_ > std::numeric_limits<uint64_t>::max() - weight || usage_ + weight > budget_)) {
    uint64_t vw = 0;
    if (columns_.empty() || (!map_.empty() && map_.begin()->first <= columns_.begin()->first.first)) {
      vw = map_.begin()->second->weight();
      map_.erase(map_.begin());
    } else {
      vw = columns_.begin()->second->weight();
      columns_.erase(columns_.begin());
    }
    usage_ = usage_ > vw ? usage_ - vw : 0;
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool AdjacencyCache::charge(const AdjacencyKey& key, uint64_t rows) {
  const uint64_t cost = core::saturating_add(rows, kLookupCharge);
  std::lock_guard lock(mu_);
  auto [it, fresh] = charged_.try_emplace(key, 0);
  it->second = core::saturating_add(it->second, cost);
  if (fresh && charged_.size() > kChargedKeys) charged_.erase(charged_.begin());
  return fresh;
}

uint64_t AdjacencyCache::charged(const AdjacencyKey& key) const {
  std::lock_guard lock(mu_);
  auto it = charged_.find(key);
  return it == charged_.end() ? 0 : it->second;
}

uint64_t AdjacencyCache::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

size_t AdjacencyCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

AdjacencyCache::Counters AdjacencyCache::counters() const {
  return Counters{hits_.load(), misses_.load(), builds_.load(), evictions_.load()};
}

}  // namespace velkor::storage
