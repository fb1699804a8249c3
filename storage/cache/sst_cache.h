// SstCache: the table cache shared by every snapshot of one owner (the writer session, or the
// Python client, which installs its own into every snapshot it takes).
//
// Two bounded parts, both keyed by an object's full key (namespace root + "/" + descriptor path):
//
//   byte cache      whole objects (table and side-car bytes). 8 shards; shard i gets
//                   capacity / 8 bytes, plus one when i < capacity mod 8; LRU per shard; an
//                   entry weighs its key length + its value length. A capacity of 0 is taken
//                   as 1, so nothing longer than one byte stays.
//   artefact cache  decoded artefacts of tables: the Parquet metadata of node tables, opened
//                   edge tables (`EdgeSstReader`) and their decoded property streams. LRU under a
//                   budget equal to the byte capacity; a reader weighs its table bytes (it keeps
//                   them alive), streams their texts, metadata a per-chunk estimate, a decoded
//                   node table its file, its metadata and every buffer of its decoded arrays
//                   (groups, node_id columns, rows and columns read alone: what it really holds, and a
//                   compressible table decodes to many times its file), a table's label rows 48 bytes a row and their label sets, a decoded
//                   label column its values. Keeping these bounded matters: a reader pins its whole
//                   table buffer, so an unbounded reader map would keep every table ever opened
//                   in memory after the byte cache let it go.
//
// Entries never go stale: tables and side-cars are written once under fresh names, so one entry
// per key serves every snapshot and every manifest version. Two snapshots that miss one key at
// once both load it, and the later insert replaces the earlier, except an edge table: it is
// opened once, the others waiting for its reader (`claim_edge_open`).
//
// Counters (`CacheCounters`): twelve atomic counts in this order: byte hits, misses, inserts;
// Parquet metadata hits, misses, inserts; edge stream hits, misses, inserts; edge reader hits,
// misses, inserts. A get counts one hit or one miss; an insert counts one insert; a decoded node
// table found by `get_node_table` counts a byte hit. The label scan artefacts (label rows and
// label columns) count apart, in `label_scan_counters`.
//
// Thread-safe: each shard and the artefact cache lock internally for one operation at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/parquet/reader.h"
#include "storage/cache/lru.h"
#include "storage/codec/tagged_value.h"
#include "storage/sst/bloom.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/edges/reader.h"

namespace velkor::storage {

// The decoded property streams of one edge table: its "__overflow_json" texts (absent when the
// table has no such stream) and the declared streams it has, in the edge type's declared order.
// Every list holds one optional text per edge, in the table's row order.
struct EdgeStreams {
  std::optional<edges::PropertyTexts> overflow;
  std::vector<property_json::DeclaredPropertyStream> properties;
};

// A node table opened and checked against its label definition, its row groups decoded on
// first use (every column of the group), each kept once decoded: a read decodes only the groups
// it touches, so that a lookup or a scan of one label does not pay for the whole table. A point
// lookup decodes less still: a group's node_id column alone, and the rows of the pages that
// hold its row (`ids`, `row`), both kept until the group is decoded whole. Rows ascend by node_id
// within a group and across groups as the writer orders them.
//
// Thread-safe: groups decode outside the lock; two callers decoding one group at once both
// decode it and the first kept wins.
struct DecodedNodeTable {
  nodes::CheckedNodeTable table;

  // One decoded row group, and whether its node_id never decreases from row to row (only then
  // may a read find a row in it by binary search).
  struct Group {
    platform::columnar::RecordBatch batch;
    bool ids_ascending = false;
  };
  size_t group_count() const;
  // Group `g` (< group_count()), decoded now or earlier; `fresh` (when given) tells whether this
  // call decoded it. The decode's error is not kept: a later call tries again.
  std::expected<std::shared_ptr<const Group>, StorageError> group(size_t g, bool* fresh = nullptr) const;
  // Group `g` when it has been decoded whole, else null; decodes nothing.
  std::shared_ptr<const Group> decoded_group(size_t g) const;
  // The node_id column of group `g` alone (a batch of that one column), so that a point lookup
  // finds its row without decoding the group: the whole group's column when the group is
  // decoded, else decoded once and kept until the group is decoded whole. `fresh` as for
  // `group`.
  std::expected<std::shared_ptr<const Group>, StorageError> ids(size_t g, bool* fresh = nullptr) const;
  // Row `r` of group `g` with every column: in the group when it is decoded whole, else read
  // alone and kept until the group is decoded whole. A read alone decodes the pages holding
  // `r`, one page of every column, and their page window is the rows those pages share (the
  // columns' pages need not start at the same rows). The first row read from a page window is
  // copied out alone (a lookup that stays alone costs its pages and one row); the second reads
  // the whole window and keeps it, so that every later read of a neighbour is free. The
  // windows of a group never overlap and together hold at most the group's rows. A group that
  // keeps being read row by row is still likely to be read whole (a label's rows are listed
  // after enough lookups), so after kReadsAloneBeforeWhole reads alone the group is decoded
  // whole instead: lookups that stay few cost their pages, many cost a bounded multiple of
  // the whole decode. `fresh` as for `group`.
  struct RowRef {
    std::shared_ptr<const Group> held;  // the group, the row's page window or its own batch
    int64_t row = 0;                    // the row in `held->batch`
  };
  static const uint32_t kReadsAloneBeforeWhole;
  std::expected<RowRef, StorageError> row(size_t g, int64_t r, bool* fresh = nullptr) const;
  // Rows `rows` of group `g` (ascending, each once), every column, made ready for `row`, which
  // then answers each of them from what is kept: the batch of a caller about to read them all.
  // The batch decides once for the group, as reading its rows one by one with `row` would end:
  // the group is decoded whole when the reads alone before the batch and the rows it asks that
  // are not kept together pass kReadsAloneBeforeWhole (at once, rather than after the rows the
  // budget still leaves), so that the next query meeting the group finds it decoded whole as it
  // would after those reads. Else each row not kept is read as `row` reads a row alone, and
  // counted among the group's reads alone, except that a page window holding another row of
  // the batch is read whole at once rather than a row at a time. A query meeting a few rows of
  // each of many groups thus pays their pages, not a whole decode of each group, and the groups
  // it meets often are decoded when it meets them, not left to the next query. The first error
  // in row order is returned. `fresh` as for `group`.
  std::expected<void, StorageError> read_rows(size_t g, std::span<const int64_t> rows, bool* fresh = nullptr) const;
  // Row `r` of group `g` with only `columns` (names of the file's columns; the batch may hold
  // more): a read that needs a few small columns of a row (its liveness and labels) should not
  // pay for the pages of the others, the overflow texts above all. Served by the group when it
  // is decoded whole, or by a whole-row page window that holds `r`; else the columns are read as
  // `row` reads every column (a row alone, then its page window), kept apart per column list,
  // and after kReadsAloneBeforeWhole reads alone the list's columns are decoded over the whole
  // group instead (never the other columns). What a narrow read keeps is dropped once the group
  // is decoded whole. `fresh` as for `group`.
  std::expected<RowRef, StorageError> narrow_row(size_t g, int64_t r, std::span<const std::string_view> columns,
                                                 bool* fresh = nullptr) const;
  // Rows `rows` of group `g` (ascending, each once) with only `columns`, made ready for
  // `narrow_row` with the same list: the batch of a caller about to read them all. When the
  // list's reads alone so far and the batch's rows not kept would pass kReadsAloneBeforeWhole,
  // the list's columns are decoded over the whole group at once, as the read past it would
  // decode them, without first paying for the pages of the reads before it; else each row not
  // kept is read as `narrow_row` reads it. `fresh` as for `group`.
  std::expected<void, StorageError> read_narrow_rows(size_t g, std::span<const int64_t> rows,
                                                     std::span<const std::string_view> columns,
                                                     bool* fresh = nullptr) const;
  // Whether `narrow_row` with `columns` answers every row of group `g` from what is kept (the
  // group, or the list's columns over it, decoded whole); reads nothing.
  bool holds_narrow(size_t g, std::span<const std::string_view> columns) const;
  // Whether `narrow_row` with `columns` answers each of `rows` of group `g` from what is kept;
  // reads nothing.
  bool holds_narrow_rows(size_t g, std::span<const int64_t> rows, std::span<const std::string_view> columns) const;
  // The node_id column of group `g` as `ids` gives it, when it is kept; null else. Decodes nothing.
  std::shared_ptr<const Group> kept_ids(size_t g) const;
  // What the asks of one label column answered without building it have cost so far, in rows
  // (`key` is the column's label_scan_key), after adding `rows`: a caller builds the column once
  // this reaches what the build costs. Kept with the table, so it is forgotten with it.
  uint64_t charge_unbuilt_column(const std::string& key, uint64_t rows) const;
  // The groups whose node_id statistics may cover `id`, ascending.
  std::vector<size_t> groups_covering(const core::NodeId& id) const;
  // Each group's node_id statistics, read from the footer once (none without metadata).
  const std::vector<nodes::GroupIdRange>& id_ranges() const;
  // The weight of the groups decoded so far and of the node_id columns, page windows and narrow
  // columns kept alone (their arrays' buffers).
  uint64_t decoded_weight() const;

 private:
  mutable std::mutex mu_;  // guards groups_, ids_, windows_, rows_, touched_, reads_ and ranges_
  mutable std::vector<std::shared_ptr<const Group>> groups_;  // by group; null until decoded
  mutable std::vector<std::shared_ptr<const Group>> ids_;     // by group; null unless kept alone
  // By group, until it is decoded whole: the page windows read whole, by their first row; the
  // rows read alone, by row; the first rows of the page windows a row was read alone from.
  mutable std::vector<std::map<int64_t, std::shared_ptr<const Group>>> windows_;
  mutable std::vector<std::map<int64_t, std::shared_ptr<const Group>>> rows_;
  mutable std::vector<std::set<int64_t>> touched_;
  mutable std::vector<uint32_t> reads_;  // by group: the reads alone so far
  // What is kept of row `r` of group `g`: the group, or a window or row read alone. Under mu_.
  std::optional<RowRef> kept_row(size_t g, int64_t r) const;
  // Row `r` of group `g` read alone, every column, and kept (`row`'s read after its counter has
  // said alone); its page window is read whole when it was visited before or `whole_too` says so.
  std::expected<RowRef, StorageError> read_alone(size_t g, int64_t r, const std::function<bool(int64_t, int64_t)>& whole_too,
                                                 bool* fresh) const;
  // By group, until it is decoded whole, per column list of `narrow_row` (the names joined by
  // NUL): what `row` keeps for every column, for those columns alone, and the list's columns over
  // the whole group once read so.
  struct Narrow {
    std::map<int64_t, std::shared_ptr<const Group>> windows;
    std::map<int64_t, std::shared_ptr<const Group>> rows;
    std::set<int64_t> touched;
    uint32_t reads = 0;
    std::shared_ptr<const Group> whole;
  };
  mutable std::vector<std::map<std::string, Narrow, std::less<>>> narrow_;  // guarded by mu_
  // The key of a column list in `narrow_`, put in `key`.
  static void narrow_key(std::span<const std::string_view> columns, std::string& key);
  // The list's state for group `g`, made on first use. Under mu_.
  Narrow& narrow_state(size_t g, const std::string& key) const;
  // What is kept of row `r` of group `g` that holds the list's columns: the group, what a read
  // of every column keeps, or what the list's reads keep. Under mu_.
  std::optional<RowRef> narrow_kept(size_t g, int64_t r, const std::string& key) const;
  // The list's columns decoded over the whole group and kept (the first kept wins); takes mu_.
  std::expected<std::shared_ptr<const Group>, StorageError> narrow_whole(size_t g,
                                                                          std::span<const std::string_view> columns,
                                                                          const std::string& key, bool* fresh) const;
  mutable std::map<std::string, uint64_t> unbuilt_charges_;  // guarded by mu_
  mutable std::optional<std::vector<nodes::GroupIdRange>> ranges_;  // from the footer, once
};

// The rows of one node table that carry one label, found once from the table's __labels column:
// what a label scan takes from that table. Tombstones and rows of other labels are left out (a
// merge learns of them by probing the table). Ascending by id; `batch` and `row` locate the row
// in the table's row groups (`DecodedNodeTable::group` of the same key).
struct NodeLabelRows {
  struct Row {
    core::NodeId id;
    uint64_t lsn = 0;
    uint64_t schema_version = 0;
    uint32_t batch = 0;
    uint32_t row = 0;
    uint32_t labels = 0;  // index into `label_sets`
  };
  std::vector<Row> rows;
  // The distinct label sets of the rows (as `nodes::row_labels` reads them), few in practice.
  std::vector<std::set<std::string>> label_sets;
};

// One property of a table's label rows, decoded as a read of the full row gives it (an overflow
// value replaces a declared column's): element i belongs to rows[i]; none where the row has no
// such property.
struct NodeLabelColumn {
  std::vector<std::optional<core::PropertyValue>> values;

  // The positions of the I64 and F64 values, ordered by the value as a double (NaN left out):
  // the equality index of the column, built on first use and kept with it. Integers are keyed
  // by their nearest double, so a key may also find neighbours of a large integer.
  using NumericIndex = std::vector<std::pair<double, uint32_t>>;
  const NumericIndex& numeric_index() const;
  // A value's key in the index: I64 by its nearest double, F64 as it is; none for other kinds
  // and NaN.
  static std::optional<double> numeric_key(const core::PropertyValue& v);
  // The positions whose key equals `key`.
  std::span<const std::pair<double, uint32_t>> numeric_equal(double key) const;

  // The positions whose key equals `key`, ascending: by a pass over the values for the first
  // kScansBeforeIndex asks of the column, then through the equality index (built then):
  // one lookup does not pay for sorting the whole column.
  static constexpr uint32_t kScansBeforeIndex = 1;
  std::vector<uint32_t> numeric_positions(double key) const;

  struct IndexSlot {
    std::once_flag built;
    NumericIndex index;
    std::atomic<bool> ready{false};     // set once `index` is complete
    std::atomic<uint32_t> scans{0};     // asks of `numeric_positions` so far
  };
  std::shared_ptr<IndexSlot> numeric = std::make_shared<IndexSlot>();
};

// The key of a table's label rows (no property) or of one of its label columns; unambiguous
// whatever bytes the names hold. The table cache and the snapshot's memo both key by it.
std::string label_scan_key(std::string_view table_key, std::string_view label, std::optional<std::string_view> property);

// Hits, misses and inserts of the label rows and label columns, together.
struct LabelScanCounters {
  uint64_t hits = 0, misses = 0, inserts = 0;
};

class CacheCounters {
 public:
  enum Index : size_t {
    kByteHits, kByteMisses, kByteInserts,
    kMetaHits, kMetaMisses, kMetaInserts,
    kStreamHits, kStreamMisses, kStreamInserts,
    kReaderHits, kReaderMisses, kReaderInserts,
  };
  void add(Index i) { counts_[i].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(Index i) const { return counts_[i].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, 12> counts_{};
};

// What `Client.cache_stats` reports.
struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;
};

class SstCache {
 public:
  static constexpr size_t kShards = 8;

  static std::shared_ptr<SstCache> create(uint64_t capacity);

  // Byte cache. `get_bytes` counts a hit or a miss; `insert_bytes` counts an insert and
  // replaces an entry of the same key (it may evict others, or not keep an oversized value).
  std::optional<platform::Bytes> get_bytes(std::string_view key);
  void insert_bytes(std::string key, platform::Bytes bytes);

  platform::parquet::MetadataPtr get_parquet_metadata(std::string_view key);
  void insert_parquet_metadata(std::string key, platform::parquet::MetadataPtr metadata);

  std::shared_ptr<const EdgeSstReader> get_edge_reader(std::string_view key);
  void insert_edge_reader(std::string key, std::shared_ptr<const EdgeSstReader> reader);

  // Opens of edge tables under way, by object key, so that a table asked for while it is being
  // opened (by a query's read, or by an open started ahead of the query) is opened once. A
  // caller that misses the reader takes its turn (`claim_edge_open`): it finds the reader kept,
  // or waits for the open under way and takes its reader, or holds the claim, opens the table
  // and hands the reader to `EdgeOpenClaim::keep`, which inserts it as `insert_edge_reader`
  // does and then wakes the waiters. A claim dropped unkept (the open failed) wakes them with
  // nothing: each then takes its turn again, so that a failure is met again by the caller's own
  // open and no error of another caller's open is ever kept or passed on.
  class EdgeOpenClaim {
   public:
    EdgeOpenClaim() = default;
    EdgeOpenClaim(EdgeOpenClaim&& other) noexcept;
    EdgeOpenClaim& operator=(EdgeOpenClaim&&) = delete;
    ~EdgeOpenClaim();

    bool held() const { return cache_ != nullptr; }
    // Inserts the opened reader and ends the claim with it. Only on a held claim.
    void keep(std::shared_ptr<const EdgeSstReader> reader);

   private:
    friend class SstCache;
    void end(std::shared_ptr<const EdgeSstReader> reader);

    SstCache* cache_ = nullptr;  // null once ended (or never held)
    std::string key_;
    std::promise<std::shared_ptr<const EdgeSstReader>> opened_;
  };
  struct EdgeOpenTurn {
    std::shared_ptr<const EdgeSstReader> reader;  // kept, or what the open waited for gave
    EdgeOpenClaim claim;                          // held: the caller opens the table
  };
  // The caller's turn at the edge table at `key`: a reader, or the claim. Without `wait`, an
  // open under way is not waited for and the turn holds neither. Counts no hit or miss.
  EdgeOpenTurn claim_edge_open(std::string_view key, bool wait = true);
  // Whether the reader at `key` is kept or being opened; counts nothing, changes no recency.
  bool edge_reader_kept_or_opening(std::string_view key);

  std::shared_ptr<const EdgeStreams> get_edge_streams(std::string_view key);
  void insert_edge_streams(std::string key, std::shared_ptr<const EdgeStreams> streams);

  // Decoded bloom side-cars, kept beside the other artefacts (no counters): a probe then costs
  // no re-check of the whole side-car. Only side-cars that decoded are kept.
  std::shared_ptr<const BloomFilter> get_bloom(std::string_view key);
  void insert_bloom(std::string key, std::shared_ptr<const BloomFilter> bloom);

  // Decoded node tables, for lookups by id and label scans. A get that finds one counts a byte
  // hit (the table is served again from the cache, in its decoded form); one that finds none
  // counts nothing, since the caller then fetches the bytes, which counts the hit or the miss.
  std::shared_ptr<const DecodedNodeTable> get_node_table(std::string_view key);
  void insert_node_table(std::string key, std::shared_ptr<const DecodedNodeTable> table);

  // Label rows of (node table key, label) and label columns of (node table key, label,
  // property). Entries never go stale: a table key names one immutable table.
  std::shared_ptr<const NodeLabelRows> get_label_rows(std::string_view table_key, std::string_view label);
  void insert_label_rows(std::string_view table_key, std::string_view label, std::shared_ptr<const NodeLabelRows> rows);
  std::shared_ptr<const NodeLabelColumn> get_label_column(std::string_view table_key, std::string_view label,
                                                          std::string_view property);
  void insert_label_column(std::string_view table_key, std::string_view label, std::string_view property,
                           std::shared_ptr<const NodeLabelColumn> column);
  LabelScanCounters label_scan_counters() const;

  // Edge tables, by object key, each of whose live edges was found to join two written nodes in
  // a view where no node had been deleted. Nodes are only ever deleted by a tombstone, so the
  // finding holds in every later view without one (Snapshot::may_hold_edges_to_gone_nodes).
  // One key per table, never evicted; guarded by a lock of its own.
  bool edge_ends_checked(std::string_view key) const;
  void mark_edge_ends_checked(std::string key);

  uint64_t capacity() const { return capacity_; }
  // Sum of the byte shards' weights.
  uint64_t usage() const;
  // Sum of the artefact entries' weights (at most `capacity`).
  uint64_t artefact_usage() const { return artefacts_.usage(); }
  const CacheCounters& counters() const { return counters_; }
  CacheStats stats() const;

  // The byte capacity of shard `i` for a cache of `capacity` bytes.
  static uint64_t shard_capacity(uint64_t capacity, size_t i);

  // Artefact weights (see the header comment).
  static uint64_t weigh(const EdgeSstReader& reader);
  static uint64_t weigh(const EdgeStreams& streams);
  static uint64_t weigh(const platform::parquet::FileMetadata& metadata);
  static uint64_t weigh(const DecodedNodeTable& table);
  static uint64_t weigh(const NodeLabelRows& rows);
  static uint64_t weigh(const NodeLabelColumn& column);

  explicit SstCache(uint64_t capacity);

 private:
  using Artefact = std::variant<platform::parquet::MetadataPtr, std::shared_ptr<const EdgeSstReader>,
                                std::shared_ptr<const EdgeStreams>, std::shared_ptr<const BloomFilter>,
                                std::shared_ptr<const DecodedNodeTable>, std::shared_ptr<const NodeLabelRows>,
                                std::shared_ptr<const NodeLabelColumn>>;

  BoundedLru<platform::Bytes>& shard_of(std::string_view key);
  template <typename T>
  T get_artefact(char tag, std::string_view key, CacheCounters::Index hit, CacheCounters::Index miss);

  const uint64_t capacity_;
  std::vector<std::unique_ptr<BoundedLru<platform::Bytes>>> shards_;
  // Keys are the object key behind a one-character tag for the kind ('m', 'r', 's', 'b', 'n'),
  // or the tag of label rows ('l') and columns ('c') before their `label_scan_key`.
  BoundedLru<Artefact> artefacts_;
  CacheCounters counters_;
  std::atomic<uint64_t> label_hits_{0}, label_misses_{0}, label_inserts_{0};
  std::mutex opens_mu_;  // guards opens_
  std::map<std::string, std::shared_future<std::shared_ptr<const EdgeSstReader>>, std::less<>> opens_;
  mutable std::mutex ends_mu_;
  std::set<std::string, std::less<>> ends_checked_;  // guarded by ends_mu_
};

}  // namespace velkor::storage
