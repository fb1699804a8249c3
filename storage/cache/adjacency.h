// Csr and AdjacencyCache: the compressed adjacency of one (edge type, direction) as of one
// manifest version, built from the edge tables alone and shared by every snapshot of a session.
//
// A `Csr` lists every node that has at least one row (live or tombstone) in the edge tables of
// its type and direction, with its partners, each pair's newest LSN and tombstone flag, already
// merged across tables (highest LSN wins; on equal LSNs the table met first). The memtable and
// the overlay of staged writes are never in it: readers lay them over it.
//
// The cache key is (manifest version, edge type, direction). Every commit and flush installs a
// new version, so entries never go stale; old versions wait for eviction, which takes the
// smallest (version, edge type) first. A Csr depends on nothing but its tables, which a commit
// leaves as they are until a flush or compaction replaces them: a version not cached takes the
// Csr of an earlier one built from the same tables (`Csr::tables`), moved under its own key with
// its columns, instead of building it again. Builds run with no lock held; when two builds of one
// key race, the entry inserted first wins and the other build is dropped.
//
// A key is built only once it pays for itself (`get_when_due`): until then its lookups read the
// edge tables one node at a time and charge what they read to the key (`charge`). The rule is
// the rent-or-buy one: a build costs about one step per row of the type's tables, a lookup
// through the tables `kLookupCharge` steps plus one per row it reads, so the key is built once
// its lookups have spent what the build would cost. Lookups that stay few (the partners of a
// handful of nodes, the first hops after opening a store) never pay for the whole type; a
// traversal that goes on to read much of the type spends at most about twice what building at
// once would have, and then reads at the Csr's speed.
//
// Beside a Csr built from one edge table the cache keeps the decoded values of the properties
// whole-type reads test (`EdgeColumn`, under the Csr's key and the property's name), charged to
// the same budget and evicted in the same order.
//
// Thread-safe: the map mutex guards the maps, the charges and the usage; a `Csr` or `EdgeColumn`
// is immutable and stays valid for its holders after eviction.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/errors.h"

namespace velkor::storage {

struct Csr {
  std::string edge_type;
  std::vector<core::NodeId> node_ids;  // strictly ascending
  // offsets[i] .. offsets[i + 1] are the rows of node_ids[i]; offsets has node_ids.size() + 1
  // entries, offsets[0] = 0 and the last one is the row count. 64 bits wide, so any row count a
  // process can hold fits.
  std::vector<uint64_t> offsets{0};
  std::vector<core::NodeId> partners;  // ascending within a node
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;  // 1 when the pair's newest version is a tombstone
  uint64_t version = 0;             // manifest version it was built for
  uint8_t direction = 0;            // 0 outgoing (forward tables), 1 incoming (inverse tables)
  uint64_t tombstone_count = 0;     // rows whose newest version is a tombstone
  // What it was built from: the paths of its tables in group order, each followed by a NUL.
  // Tables are written once under fresh names, so equal paths hold equal rows.
  std::string tables;

  struct Neighbors {
    std::span<const core::NodeId> partners;
    std::span<const uint64_t> lsns;
    std::span<const uint8_t> tombstones;
  };
  // The rows of `node` (all empty when it has none), found by a binary search of node_ids.
  Neighbors neighbors(const core::NodeId& node) const;
  // The position of `node` in node_ids, none when it has no rows.
  std::optional<size_t> position(const core::NodeId& node) const;
  // The same, for a caller asking for nodes in ascending order: the search starts at `from` (a
  // position an earlier search left there) and gallops forward, so a walk over ascending nodes
  // costs about a step each instead of a binary search; a node below node_ids[from] is searched
  // from the start. `from` is left where the node is, or would be.
  std::optional<size_t> position(const core::NodeId& node, size_t& from) const;
  // The rows of node_ids[i].
  Neighbors rows_at(size_t i) const;
  // Whether every row is a live edge: the partners then are the live partners, as they stand.
  bool all_live() const { return tombstone_count == 0; }

  // Appends one (node, partner) row; rows must come in ascending (node, partner) order.
  void append(const core::NodeId& node, const core::NodeId& partner, uint64_t lsn, bool tombstone);
  // Appends rows of `node`, above every node appended before: its partners, strictly ascending,
  // with their LSNs and tombstone flags (1 or 0). Rows of the same node may follow by `append`.
  void append_node(const core::NodeId& node, std::span<const core::NodeId> node_partners,
                   std::span<const uint64_t> node_lsns, std::span<const uint8_t> node_tombstones);

  // Charge against the cache budget, from allocated capacities: 64 + edge_type and tables bytes +
  // 16 × (node_ids + partners) + 8 × offsets + 8 × lsns + tombstones.
  uint64_t weight() const;
};

// One property of the edges of a Csr built from a single edge table, whose rows are that table's
// rows one for one and in order: per row, the value the row's stored properties give the property,
// none where they give none or the row is a tombstone. Decoded once and shared like the Csr, so a
// read that tests a property of a whole type decodes the table's property streams once, not once
// per read.
struct EdgeColumn {
  std::vector<std::optional<core::PropertyValue>> values;

  // Charge against the cache budget, from allocated capacities and the heap the values own.
  uint64_t weight() const;
};

struct AdjacencyKey {
  uint64_t version = 0;
  std::string edge_type;
  uint8_t direction = 0;
  friend auto operator<=>(const AdjacencyKey&, const AdjacencyKey&) = default;
};

// What the Csr of a key is built from: its tables (as `Csr::tables` names them) and their rows.
struct AdjacencySource {
  std::string tables;
  uint64_t rows = 0;
};

class AdjacencyCache {
 public:
  struct Counters {
    uint64_t hits = 0, misses = 0, builds = 0, evictions = 0;
  };
  using Builder = std::function<std::expected<Csr, StorageError>()>;
  // Gives the key's source; asked only when the key is not cached.
  using SourceOf = std::function<AdjacencySource()>;

  static std::shared_ptr<AdjacencyCache> create(uint64_t budget_bytes) {
    return std::make_shared<AdjacencyCache>(budget_bytes);
  }
  // A budget of 0 is taken as 1.
  explicit AdjacencyCache(uint64_t budget_bytes) : budget_(budget_bytes == 0 ? 1 : budget_bytes) {}

  std::shared_ptr<const Csr> get(const AdjacencyKey& key);
  // The cached Csr of `key`; else that of another version of its edge type and direction built
  // from the same tables (`source().tables`), which is moved under `key` with its columns when
  // its version is older; else the one `build` makes (run with no lock held). A build error is
  // returned and nothing is cached. When another caller inserted the key during the build, its
  // entry is returned and this build is dropped. Inserting evicts the smallest (version, edge
  // type) entries while usage + weight exceeds the budget; a Csr heavier than the whole budget
  // is still inserted once the cache is empty.
  std::expected<std::shared_ptr<const Csr>, StorageError> get_or_build(const AdjacencyKey& key, const SourceOf& source,
                                                                       const Builder& build);

  using ColumnBuilder = std::function<std::expected<EdgeColumn, StorageError>()>;
  // The cached column `property` of `key`'s Csr, or the one `build` makes, as `get_or_build`
  // gives a Csr: columns share the budget with the Csrs and leave in the same order (smallest
  // version and edge type first).
  std::expected<std::shared_ptr<const EdgeColumn>, StorageError> column_or_build(const AdjacencyKey& key,
                                                                                const std::string& property,
                                                                                const ColumnBuilder& build);

  // What one lookup through the tables is charged besides the rows it reads: the search for
  // its key in every candidate table and the merge of what it found, in build steps (rows).
  static constexpr uint64_t kLookupCharge = 64;
  // Keys whose charges are kept; past this many the smallest key's charges are dropped (its
  // build is only put off).
  static constexpr size_t kChargedKeys = 256;
  // The cached Csr of `key` or of its tables (as `get_or_build`), or the one `build` makes once
  // the lookups charged to `key` have reached `source().rows`, the rows a build decodes; null
  // before that: the caller then reads the tables for its node and charges the rows it read.
  std::expected<std::shared_ptr<const Csr>, StorageError> get_when_due(const AdjacencyKey& key, const SourceOf& source,
                                                                       const Builder& build);
  // Charges one lookup through the tables that read `rows` rows: kLookupCharge + rows. Whether
  // it is the key's first charge (since its charges were last dropped).
  bool charge(const AdjacencyKey& key, uint64_t rows);
  // What the lookups of `key` have been charged since its Csr was last built (0 when none).
  uint64_t charged(const AdjacencyKey& key) const;

  uint64_t budget() const { return budget_; }
  uint64_t usage() const;
  size_t size() const;  // the Csrs held (columns not counted)
  Counters counters() const;

 private:
  // For a key `get` missed: its Csr when inserted since, else that of the newest other version of
  // its edge type and direction built from `tables`, moved under `key` (with its columns) when
  // that version is older; null when none is cached.
  std::shared_ptr<const Csr> carried(const AdjacencyKey& key, std::string_view tables);
  // Builds with no lock held, then inserts as `get_or_build` describes.
  std::expected<std::shared_ptr<const Csr>, StorageError> build_and_insert(const AdjacencyKey& key, const Builder& build);
  // Evicts the smallest entries, Csrs and columns alike, while usage + `weight` exceeds the
  // budget and anything is left. Called with mu_ held.
  void make_room(uint64_t weight);

  const uint64_t budget_;
  mutable std::mutex mu_;  // guards map_, columns_, charged_ and usage_
  // Ordered by (version, edge type, direction): the first entry is the next victim.
  std::map<AdjacencyKey, std::shared_ptr<const Csr>> map_;
  // Columns by their Csr's key and the property, in the same order.
  std::map<std::pair<AdjacencyKey, std::string>, std::shared_ptr<const EdgeColumn>> columns_;
  // Charges of keys not built, at most kChargedKeys of them; a build drops its key's.
  std::map<AdjacencyKey, uint64_t> charged_;
  uint64_t usage_ = 0;
  std::atomic<uint64_t> hits_{0}, misses_{0}, builds_{0}, evictions_{0};
};

namespace adjacency {
// Reads VELKOR_ADJACENCY at every call: false only when it is exactly "0".
bool enabled();
}  // namespace adjacency

}  // namespace velkor::storage
