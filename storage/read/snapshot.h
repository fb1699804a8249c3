// Snapshot: the read view of one writer session, and every read of the graph.
//
// A snapshot is a copy of the session's manifest, a shared handle on the session's published
// read-only memtable, optionally the overlay of the session's staged (uncommitted) writes, the
// object store, and handles on the shared caches. Building one does no I/O and cannot fail
// (`WriterSession::snapshot`, `WriterSession::snapshot_with_pending`).
//
// Visibility. Every read merges the memtable, the overlay and the tables of the manifest so that
// the version with the higher LSN wins; on equal LSNs the source read first stays (memtable, then
// overlay, then tables). A newest tombstone hides the entity. Lookups by id take the overlay's
// entry over the memtable's unless its LSN is lower. Merge rules: merge.h.
//
// Edge reads come in two strengths:
//   - `out_edges`, `in_edges`, `edge_lookup_via_sst`, `scan_edge_type`: edges with their stored
//     properties, always. Use these whenever properties are returned, compared or rewritten
//     (the Python edge lists, MERGE).
//   - `edge_topology`, `sorted_partners`, `has_edge`: the same edges and LSNs, answered from the
//     session's CSR adjacency cache when it is on (`VELKOR_ADJACENCY` not "0" at the call) and the
//     snapshot holds one; an edge whose newest version comes from a table then carries an empty
//     property map. For traversals that do not read the relationship. The first lookups of a
//     (type, direction) read the node's rows from the tables instead, with the same answer, until
//     they have cost what building the type's Csr costs (`AdjacencyCache::get_when_due`) or the
//     session has built it in the background, which the first of them asks for.
//
// Errors. Reads return the first `StorageError` met and never a partial result. Table reads
// check the snapshot's read deadline (`set_deadline`) before each whole-table fetch, per batch
// of a label scan and every 1024 rows of the edge-type scan and count; a passed deadline gives
// `StorageError::Timeout`. Edge lookups by node never check it.
//
// Lifetime and threads. A snapshot lives for one read or one query. Any number of threads may
// read one snapshot at once: its memos have their own mutexes, held only to look up or insert,
// and the shared caches lock themselves. It borrows nothing from the session that a commit or
// flush could change under it (the memtable copy is shared, and replaced rather than edited while
// a snapshot holds it).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/schema.h"
#include "platform/bytes/bytes.h"
#include "platform/objstore/object_store.h"
#include "platform/runtime/worker_pool.h"
#include "storage/cache/adjacency.h"
#include "storage/read/background_work.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sidecar_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/errors.h"
#include "storage/model/memtable.h"
#include "storage/manifest/manifest_store.h"
#include "storage/namespace/paths.h"
#include "storage/model/memtable_index.h"
#include "storage/model/merge.h"
#include "storage/model/views.h"
#include "storage/sst/bloom.h"
#include "storage/sst/predicates.h"

namespace velkor::storage {

class WriterSession;

namespace read {
class NodeProbe;

// The edge types of a view: declared in `manifest`'s schema, the scope of an edge table of
// `manifest`, or present as an edge key in `memtable` or `overlay` (when given); ascending by
// bytes, each once.
std::vector<std::string> edge_type_names(const Manifest& manifest, const Memtable::Map& memtable,
                                         const Memtable::Map* overlay);

// The kind of the edge tables a lookup in `direction` reads: forward tables hold edges by
// source, inverse ones by destination.
inline SstKind edge_table_kind(EdgeDirection direction) {
  return direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
}
}  // namespace read

// One side of an edge type: the edges of `type` looked up by their `direction` end.
struct EdgeSide {
  std::string type;
  EdgeDirection direction = EdgeDirection::Outgoing;
  friend auto operator<=>(const EdgeSide&, const EdgeSide&) = default;
};

// How far `Snapshot::may_hold_edges_to_gone_nodes` may go to answer: look up the end nodes of
// edges the session has not checked yet, or answer only from what it already knows.
enum class EdgeEndsCheck { Verify, KnownOnly };

class Snapshot {
 public:
  // Node and edge tables of at least this many bytes are read with ranged requests instead of whole.
  static constexpr uint64_t kWholeObjectThreshold = 16777216;

  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(Snapshot&&) = default;

  // ---------------------------------------------------------------------------------------
  // Nodes.

  // The node `id` when its newest version is live and carries `label`; none otherwise. Asks the
  // snapshot's memo, then the session's NodeCache (plain snapshots only), then storage; every
  // answer, also "none", is remembered in both. Profiling: "Snapshot::lookup_node" and the
  // counts ".l1_hit" / ".l2_hit".
  std::expected<std::optional<NodeView>, StorageError> lookup_node(std::string_view label, const core::NodeId& id) const;
  // The same answer shared with the caches, without copying the node: null when none.
  std::expected<NodeCache::Shared, StorageError> lookup_node_shared(std::string_view label,
                                                                    const core::NodeId& id) const;

  // The newest live version of `id` whatever its labels, none when the newest is a tombstone or
  // none exists. With `wanted`, the view holds only those of its properties, and a table row
  // takes only them from its columns and its overflow object; the same newest version decides.
  // No caching.
  std::expected<std::optional<NodeView>, StorageError> lookup_node_by_id(
      const core::NodeId& id, const std::set<std::string>* wanted = nullptr) const;

  // `lookup_node` for many ids of one label: element i answers ids[i] (repeats allowed). Each
  // node table that may hold an unanswered id is read once per snapshot for all of them.
  std::expected<std::vector<std::optional<NodeView>>, StorageError> batch_lookup_nodes(
      std::string_view label, std::span<const core::NodeId> ids) const;

  // Every live node carrying `label`, in ascending id order. The label and `predicates` are
  // tested on each node's newest version only (a newer version that fails them hides an older
  // one that passes). `projection`, when given, keeps only the named properties; predicates are
  // tested on the full property map before projecting, for memtable and table rows alike.
  std::expected<std::vector<NodeView>, StorageError> scan_label(std::string_view label,
                                                                std::span<const PropertyPredicate> predicates = {},
                                                                const std::optional<std::vector<std::string>>& projection =
                                                                    std::nullopt) const;

  // What `scan_label` with `properties` as its projection finds, handed to `visit` one node at a
  // time in the same order as the node's id and its values of `properties`, in that order (null
  // where the node has none), without building the nodes. The values live only during the call.
  using ColumnVisitor = std::function<void(const core::NodeId&, std::span<const core::PropertyValue* const>)>;
  std::expected<void, StorageError> visit_label_columns(std::string_view label,
                                                        std::span<const PropertyPredicate> predicates,
                                                        const std::vector<std::string>& properties,
                                                        const ColumnVisitor& visit) const;

  // Every live node whose newest version carries no label (none known to the label dictionary,
  // and for a table row no fallback scope either), in ascending id order; predicates and
  // projection as for `scan_label`. With the scans of every label it reaches every live node.
  std::expected<std::vector<NodeView>, StorageError> scan_unlabelled(
      std::span<const PropertyPredicate> predicates = {},
      const std::optional<std::vector<std::string>>& projection = std::nullopt) const;

  // The node of `label` whose newest version holds the text `value` (a `Str`, byte for byte)
  // under `property`; at most one (the highest id when several do). Answers from the session's
  // side-car index cache when it holds the pair, else from the tables' unique-index side-cars
  // when every node table has one for the property, else from a label scan (whose value index
  // it leaves in the cache).
  std::expected<std::optional<NodeView>, StorageError> lookup_node_by_property(std::string_view label,
                                                                               std::string_view property,
                                                                               std::string_view value) const;

  // Every node of `label` whose newest version holds the text `value` under `property`, in
  // ascending id order; from the tables' equality-index side-cars when every node table has one
  // for the property, else from a label scan.
  std::expected<std::vector<NodeView>, StorageError> lookup_nodes_by_property(std::string_view label,
                                                                              std::string_view property,
                                                                              std::string_view value) const;

  // Every node of `label` whose newest version holds an I64 or F64 under `property` equal to
  // one of `keys` as a double (an integer by its nearest double), in ascending id order: the
  // nodes where the query language's `=` with an integer or float of such a value can hold, and
  // a few more where a large integer only rounds to it. Table rows are found in the label's
  // decoded column (`NodeLabelColumn::numeric_positions`: a pass over it for the first asks,
  // then its equality index, built once per table and kept with the column); memory is searched
  // record by record; every candidate is settled by `lookup_node`.
  std::expected<std::vector<NodeView>, StorageError> nodes_by_numeric_property(std::string_view label,
                                                                               std::string_view property,
                                                                               std::span<const double> keys) const;

  // The unique-constraint probe: a node of `label` other than `exclude` whose newest version
  // holds `value` under `property` (stored-value equality: same kind, equal content, F64 by
  // numeric equality so NaN never matches). A `Str` value is settled through the unique-index
  // side-cars when every node table has one for the property, else by a label scan. The writer
  // asks it of a snapshot with its pending writes (`WriterSession::property_holders`).
  std::expected<std::optional<core::NodeId>, StorageError> property_holders(std::string_view label,
                                                                           std::string_view property,
                                                                           const core::PropertyValue& value,
                                                                           const std::optional<core::NodeId>& exclude) const;

  // Whether a node may have been deleted as of this view: a node tombstone in the memtable, in
  // the overlay of staged writes, or counted by a node table's statistics. No I/O; the
  // memtable's answer is found once per memtable copy. Tables are never compacted, so a
  // deletion stays visible here as long as the node's older versions do.
  bool may_hold_node_tombstones() const;
  // Whether this view may hold a live edge one of whose end nodes is not live: a node was
  // deleted (`may_hold_node_tombstones`), or an edge leads to an id with no node version. The
  // latter is checked through node lookups once per edge table (remembered in the table cache)
  // and once per memtable copy (in its edge index), so it costs lookups only where edges are
  // new to the session; any failure to tell answers true. With `EdgeEndsCheck::KnownOnly` no
  // edge is looked at: what the session has not checked yet answers true, so a caller that
  // can check its own few partners instead never pays for a whole store's edges, and the
  // session's tables are checked in the background (once per manifest version), for the
  // queries after it. With `types`, only the edge tables of those types are asked about (every
  // type when null). See edge_ends.cpp.
  bool may_hold_edges_to_gone_nodes(EdgeEndsCheck how = EdgeEndsCheck::Verify,
                                    const std::vector<std::string>* types = nullptr) const;

  // ---------------------------------------------------------------------------------------
  // Edges.

  // Every edge type the snapshot may hold: declared in its schema, present as an edge key in its
  // memtable or in its overlay of staged writes, or the scope of an edge table of its manifest;
  // ascending by bytes, each once. No I/O; cannot fail.
  std::vector<std::string> edge_type_names() const;

  // The live edges of `edge_type` leaving `src` (ascending by dst) / entering `dst` (ascending
  // by src), each with its stored properties.
  std::expected<std::vector<EdgeView>, StorageError> out_edges(std::string_view edge_type, const core::NodeId& src) const;
  std::expected<std::vector<EdgeView>, StorageError> in_edges(std::string_view edge_type, const core::NodeId& dst) const;

  // The live edges of `edge_type` at `node`'s `direction` end, ascending by partner, with their
  // stored properties: memtable, overlay and the candidate edge tables (key range and bloom).
  std::expected<std::vector<EdgeView>, StorageError> edge_lookup_via_sst(std::string_view edge_type,
                                                                         const core::NodeId& node,
                                                                         EdgeDirection direction) const;
  // The same edges and LSNs with the table side taken from the adjacency cache: edges whose
  // newest version is in a table carry an empty property map. Falls back to the table path when
  // the cache is off or absent.
  std::expected<std::vector<EdgeView>, StorageError> edge_lookup_via_csr(std::string_view edge_type,
                                                                         const core::NodeId& node,
                                                                         EdgeDirection direction) const;
  // Topology reads: `edge_lookup_via_csr` (see the header comment).
  std::expected<std::vector<EdgeView>, StorageError> edge_topology(std::string_view edge_type, const core::NodeId& node,
                                                                   EdgeDirection direction) const {
    return edge_lookup_via_csr(edge_type, node, direction);
  }

  // The ids of the partners a live edge of `edge_type` joins to `node` at its `direction` end,
  // ascending, each once. Decodes no record and no property.
  std::expected<std::vector<core::NodeId>, StorageError> sorted_partners(std::string_view edge_type,
                                                                         const core::NodeId& node,
                                                                         EdgeDirection direction) const;

  // The adjacency of `edge_type` at its `direction` end when the edge tables alone hold the
  // type's edges as of this snapshot, for walks over a whole type by position: null when the
  // adjacency cache is off or absent, or when the memtable or the overlay holds any edge of the
  // type (readers then merge per node). A row whose newest version is a tombstone is still in
  // it (`Csr::all_live`, `Csr::tombstones`).
  std::expected<std::shared_ptr<const Csr>, StorageError> tables_only_adjacency(std::string_view edge_type,
                                                                                EdgeDirection direction) const;

  // Whether a live edge of `edge_type` joins `partner` to `node` at its `direction` end: the
  // answer `sorted_partners` gives for that one partner, without listing the others.
  std::expected<bool, StorageError> has_edge(std::string_view edge_type, const core::NodeId& node,
                                             EdgeDirection direction, const core::NodeId& partner) const;

  // Visits (no decoding; tombstones included) the memtable's, then the overlay's edges of (type, node, direction), each in
  // partner order.
  void visit_memory_edges(std::string_view edge_type, const core::NodeId& node, EdgeDirection direction,
                          const read::EdgeVisitor& visit) const;

  // Every live edge of `edge_type` with its properties, ordered by (src, dst); read from the
  // memtable, the overlay and the forward edge tables.
  std::expected<std::vector<EdgeView>, StorageError> scan_edge_type(std::string_view edge_type) const;
  // The number of edges `scan_edge_type` returns, without decoding records or properties.
  std::expected<uint64_t, StorageError> count_edges(std::string_view edge_type) const;
  // What `scan_edge_type` finds, handed to `visit` one edge at a time in the same order as its
  // ends and its values of `properties`, in that order (null where the edge has none), without
  // building the edges. The values live only during the call. When the type's edges are all in
  // one table and none is in memory, the table's rows are read in place and only the named
  // properties are kept (with the adjacency cache on, decoded once per manifest version and kept
  // in that cache); otherwise the sources are merged as `scan_edge_type` merges them.
  using EdgeColumnVisitor =
      std::function<void(const core::NodeId& src, const core::NodeId& dst, std::span<const core::PropertyValue* const>)>;
  std::expected<void, StorageError> visit_edge_columns(std::string_view edge_type,
                                                       const std::vector<std::string>& properties,
                                                       const EdgeColumnVisitor& visit) const;

  // ---------------------------------------------------------------------------------------
  // Table access, shared by the reads above and the planner's statistics.

  // The whole object of a table (deadline checked first), through the table cache.
  std::expected<platform::Bytes, StorageError> fetch_sst(const SstDescriptor& sst) const;
  // The whole object at a full key: the table cache's byte cache, else the store (then cached).
  // `size_bytes` is the size its descriptor gives: a larger object is Corrupted, never read.
  std::expected<platform::Bytes, StorageError> fetch_cached_bytes(std::string_view key, uint64_t size_bytes) const;
  // False only when the table's bloom side-car proves `key` absent; true without a side-car. A
  // side-car that cannot be fetched or decoded is an error, never a skip.
  std::expected<bool, StorageError> bloom_may_contain(const SstDescriptor& sst, const core::NodeId& key) const;
  // The opened, checked edge table at a full key: this snapshot's memo, then the table cache
  // (waiting for an open of it under way), else opened here.
  std::expected<std::shared_ptr<const EdgeSstReader>, StorageError> fetch_edge_reader(std::string_view key,
                                                                                    uint64_t size_bytes) const;
  // Starts opening, on the worker pool, the edge tables that lookups of these sides will read,
  // one after the other in one job (in the order of `sides`), so that a query's first lookups
  // find them opened (or being opened: they wait for that open, `SstCache::claim_edge_open`)
  // instead of opening them after the work before them, and the query's own reads keep the
  // pool's other threads. Changes no answer and reports nothing: an open that fails is met
  // again by the lookup's own open. Opens only what the table cache can keep and does not hold
  // or open already, only for sides of at most kMaxTablesOpenedAhead tables (lookups of a few
  // nodes skip most tables of a side that has many), and nothing without a table cache or a
  // pool thread. The job holds the cache and the store, never the snapshot, which may be gone
  // before it ends.
  static constexpr size_t kMaxTablesOpenedAhead = 4;
  void open_edge_tables_ahead(std::span<const EdgeSide> sides) const;
  // The decoded property streams of an opened edge table: this snapshot's memo, then the table
  // cache.
  std::expected<std::shared_ptr<const EdgeStreams>, StorageError> fetch_edge_streams(std::string_view key,
                                                                                      std::string_view edge_type,
                                                                                      const EdgeSstReader& reader) const;
  // The full object key of a table or side-car path stored in a descriptor.
  std::expected<std::string, StorageError> object_key(std::string_view relative_path) const;

  // Node tables decoded whole, by full key: this snapshot's memo (decodes a table at most once
  // per snapshot), then the table cache. `keep_node_table` stores into both.
  std::shared_ptr<const DecodedNodeTable> cached_node_table(std::string_view key) const;
  void keep_node_table(const std::string& key, std::shared_ptr<const DecodedNodeTable> table) const;
  // A node table's label rows and label columns (the label scan's decoded parts), by the table's
  // full key: this snapshot's memo, then the table cache; `keep_*` stores into both.
  std::shared_ptr<const NodeLabelRows> cached_label_rows(std::string_view key, std::string_view label) const;
  void keep_label_rows(std::string_view key, std::string_view label, std::shared_ptr<const NodeLabelRows> rows) const;
  std::shared_ptr<const NodeLabelColumn> cached_label_column(std::string_view key, std::string_view label,
                                                             std::string_view property) const;
  void keep_label_column(std::string_view key, std::string_view label, std::string_view property,
                         std::shared_ptr<const NodeLabelColumn> column) const;
  // Lists, in the background, the rows of `label` in the node table at manifest position
  // `position` and their `properties` columns into the table cache (read::LabelTable), for
  // lookups that now read those rows one by one or walk them for a number: the queries after
  // them find the listing kept. Each listing is asked once per session, and the session's
  // listings are made one after the other, on one thread of lower priority; nothing without a
  // session or a table cache.
  void list_label_in_background(size_t position, const std::string& label,
                                const std::vector<std::string>& properties) const;

  // The declared label (or one with that name and no properties).
  core::LabelDef label_def(std::string_view name) const;

  // ---------------------------------------------------------------------------------------
  // State.

  const Manifest& manifest() const { return *manifest_; }
  const SstIndex& sst_index() const { return *index_; }
  uint64_t version() const { return manifest_->version; }
  const core::LabelDict& label_dict() const { return manifest_->label_dict; }
  const NamespacePaths& paths() const { return paths_; }
  const Memtable::Map& memtable() const { return *memtable_; }
  const Memtable::Map* overlay() const { return overlay_.get(); }

  const platform::objstore::ObjectStorePtr& store() const { return store_; }
  std::optional<bool> ranged_read_override() const { return ranged_read_override_; }
  const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  const std::shared_ptr<AdjacencyCache>& adjacency() const { return adjacency_; }
  const std::shared_ptr<SidecarIndexCache>& sidecar_indexes() const { return sidecar_indexes_; }
  // The session's worker pool, on which a read may decode independent parts of a table side by
  // side (`platform::runtime::join_all`; the calling thread takes part). Null: the caller does
  // all of it.
  const std::shared_ptr<platform::runtime::WorkerPool>& pool() const { return pool_; }

  // The Python client installs its own table cache (none reads everything from the store).
  void set_sst_cache(std::shared_ptr<SstCache> cache) { sst_cache_ = std::move(cache); }
  // Reads that touch tables fail with Timeout once the steady clock reaches `deadline`.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Tests only: force ranged (true) or whole (false) node- and edge-table reads whatever their size.
  void set_ranged_read_override(std::optional<bool> ranged) { ranged_read_override_ = ranged; }

  // Timeout when the deadline has passed (or a background job's read was asked to stop); nothing
  // otherwise.
  std::expected<void, StorageError> check_deadline() const;

 private:
  friend class WriterSession;
  friend class read::NodeProbe;
  Snapshot() = default;

  // Starts checking, in the background, the ends of the edge tables the session has not
  // checked, those of `types` first (when given), unless the session has no table cache, has
  // gone through this manifest version already, or runs a check.
  void check_edge_ends_in_background(const std::vector<std::string>* types) const;
  // A view of this snapshot's committed tables alone, for a background job that may outlive
  // it: the same manifest, store and table cache, the pool only `with_pool`, and no memtable,
  // overlay or deadline.
  std::shared_ptr<Snapshot> tables_view(bool with_pool) const;
  // Queues the listing `make()` gives under `name` on the session's listing job
  // (`BackgroundWork::list`; `make` runs only for a name not queued before). The listing reads
  // through a tables view without the pool, whose reads fail with Timeout once the job is asked
  // to stop. Nothing without a session or a table cache.
  using Listing = std::function<void(const Snapshot& tables)>;
  void list_in_background(const std::string& name, const std::function<Listing()>& make) const;

  // `scan_label` of `label`, or `scan_unlabelled` without one.
  // With `visit` (and a projection), the nodes go to it instead of the result.
  std::expected<std::vector<NodeView>, StorageError> scan_nodes(std::optional<std::string_view> label,
                                                                std::span<const PropertyPredicate> predicates,
                                                                const std::optional<std::vector<std::string>>& projection,
                                                                const ColumnVisitor* visit = nullptr) const;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Memos {
    std::mutex key_mu;  // guards object_keys
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> object_keys;  // path -> key
    std::mutex node_mu;  // guards node_memo
    // Label -> id -> the answer (null: no node).
    std::unordered_map<std::string, std::unordered_map<core::NodeId, NodeCache::Shared>, StringHash, std::equal_to<>>
        node_memo;
    std::mutex table_mu;  // guards table_memo
    std::unordered_map<std::string, std::shared_ptr<const DecodedNodeTable>> table_memo;
    // Keyed by `label_scan_key`.
    std::unordered_map<std::string, std::shared_ptr<const NodeLabelRows>> label_rows_memo;  // guarded by table_mu
    std::unordered_map<std::string, std::shared_ptr<const NodeLabelColumn>> label_column_memo;  // guarded by table_mu
    // Opened edge tables and their decoded property streams, by full key. A query walking a
    // table too large for the table cache opens and decodes it once, not once per node.
    std::mutex edge_mu;
    std::unordered_map<std::string, std::shared_ptr<const EdgeSstReader>> edge_reader_memo;  // guarded by edge_mu
    std::unordered_map<std::string, std::shared_ptr<const EdgeStreams>> edge_streams_memo;  // guarded by edge_mu
  };

  // Every node of `label` whose newest version holds the text `value` under `property`, found
  // through the unique-index side-cars of every node table (which the caller checked exist)
  // and the memory; each candidate is settled by `lookup_node`. Ascending by id.
  std::expected<std::vector<NodeView>, StorageError> holders_via_unique_sidecars(std::string_view label,
                                                                                 std::string_view property,
                                                                                 std::string_view value) const;
  // Ids of memtable and overlay puts of `label` whose property is the text `value` / passes
  // `holds`.
  std::expected<std::set<core::NodeId>, StorageError> memory_text_candidates(std::string_view label,
                                                                             std::string_view property,
                                                                             std::string_view value) const;
  std::expected<std::set<core::NodeId>, StorageError> memory_candidates(
      std::string_view label, std::string_view property,
      const std::function<bool(const core::PropertyValue&)>& holds) const;

  // The newest version of `id` in the memtable and overlay (overlay on equal LSNs).
  std::expected<std::optional<Versioned<NodeView>>, StorageError> memory_node_version(const core::NodeId& id) const;
  // Visits the rows of `node` in every candidate edge table of (type, direction) (key range,
  // then bloom), in candidate order, with the table's object key and reader; the first error ends
  // it. Gives its cost in rows: those visited, plus those of each table opened that the cache can't keep.
  using TableRowsVisitor =
      std::function<std::expected<void, StorageError>(std::string_view key, const EdgeSstReader&, const EdgeSstLookup&)>;
  std::expected<uint64_t, StorageError> visit_table_rows(std::string_view edge_type, const core::NodeId& node,
                                                         EdgeDirection direction, const TableRowsVisitor& visit) const;
  // Offers (partner, lsn, live) of every candidate edge table of (type, node, direction); gives
  // the cost of the reads, as `visit_table_rows` does.
  std::expected<uint64_t, StorageError> sorted_partners_from_ssts(std::string_view edge_type, const core::NodeId& node,
                                                                  EdgeDirection direction,
                                                                  read::PartnerOffers<bool>& partners) const;
  // The Csr of (type, direction) from every edge table of the group, merged newest-wins. Only a
  // background job's stop ends it early (Timeout); a query's deadline does not.
  std::expected<Csr, StorageError> build_adjacency(std::string_view edge_type, EdgeDirection direction) const;
  // What that build reads: the group's tables and their rows, as the manifest lists them.
  AdjacencySource adjacency_source(std::string_view edge_type, EdgeDirection direction) const;
  // Asks the session to build the Csr of (type, direction) in the background (once per session
  // and set of tables), for the lookups of later queries; see `charge_adjacency`.
  void build_adjacency_in_background(std::string_view edge_type, EdgeDirection direction) const;
  std::expected<std::shared_ptr<const Csr>, StorageError> adjacency_for(std::string_view edge_type,
                                                                        EdgeDirection direction) const;
  // For the lookups of one node: the Csr of (type, direction) when it is cached or its lookups
  // have now paid for its build (`AdjacencyCache::get_when_due`); null while they still read
  // the tables. Null too when the cache is off or absent.
  std::expected<std::shared_ptr<const Csr>, StorageError> adjacency_when_due(std::string_view edge_type,
                                                                             EdgeDirection direction) const;
  // Charges a lookup that read `rows` table rows to the adjacency of (type, direction); its first
  // charge also asks for the build in the background, and the later ones take up the listings a
  // stopped job left queued.
  void charge_adjacency(std::string_view edge_type, EdgeDirection direction, uint64_t rows) const;

  std::shared_ptr<const Manifest> manifest_;  // never null; shared by the snapshots of one version
  std::shared_ptr<const SstIndex> index_;
  NamespacePaths paths_;
  SharedMemtable memtable_;
  std::shared_ptr<MemtableEdgeIndex> memtable_index_;
  std::shared_ptr<const Memtable::Map> overlay_;
  platform::objstore::ObjectStorePtr store_;
  std::shared_ptr<SstCache> sst_cache_;
  std::shared_ptr<NodeCache> node_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_;
  std::shared_ptr<SidecarIndexCache> sidecar_indexes_;
  std::shared_ptr<platform::runtime::WorkerPool> pool_;
  std::weak_ptr<BackgroundWork> background_;
  std::unique_ptr<Memos> memos_ = std::make_unique<Memos>();
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // A background job's stop flag: once it is set, reads fail as if past the deadline.
  const std::atomic<bool>* stop_ = nullptr;
  std::optional<bool> ranged_read_override_;
};

}  // namespace velkor::storage
