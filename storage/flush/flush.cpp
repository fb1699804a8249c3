// The flush's steps, in the order the safety argument in flush.h needs: split the taken memtable
// into node rows and edge versions, encode the tables concurrently, read the node table back,
// check each table's keys and upload it as soon as it is encoded (with a bounded number of puts
// in flight), and only once every table is stored swap the manifest pointer. Nothing before the
// swap is visible to a reader, so every failure on the way leaves unreferenced objects and an
// unchanged namespace; a swap whose reply was lost is settled by the manifest store, which reads
// the pointer back instead of guessing the outcome.
#include "storage/flush/flush.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>

#include "platform/objstore/key.h"
#include "storage/codec/tagged_value.h"
#include "storage/flush/edge_schedule.h"
#include "storage/flush/edge_table.h"
#include "storage/flush/node_table.h"
#include "storage/flush/put_object.h"
#include "storage/model/write_record.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/nodes/writer.h"

namespace velkor::storage::flush {

namespace {

// Edge versions whose forward records one task builds: a type's run of the memtable is cut
// every this many entries so that the runs are converted side by side.
inline constexpr size_t kEdgeRunEntries = 65536;

// The entries of one edge type: a contiguous run of the memtable, which orders edge keys by
// (type, src, dst).
struct EdgeGroup {
  std::string_view edge_type;
  Memtable::Map::const_iterator begin;
  Memtable::Map::const_iterator end;
  size_t count = 0;
  // The bytes of the entries' encoded values (their property texts are built from them).
  size_t value_bytes = 0;
  // The first entry of each run of kEdgeRunEntries entries, `begin` first.
  std::vector<Memtable::Map::const_iterator> runs;
};

// A forward record's partner and position, sorted to give the inverse table's order.
struct TurnedEdge {
  core::NodeId partner;
  size_t index;
};

// One forward record into `r` (a fresh record): declared properties as their tagged texts, the
// rest in the overflow object.
std::expected<void, StorageError> forward_record(const MemKey::Edge& e, const MemValue& v, const core::EdgeTypeDef* def,
                                                 EdgeSstRecord& r) {
  const size_t declared = def ? def->properties.size() : 0;
  r.properties.resize(declared);
  r.key = e.src;
  r.partner = e.dst;
  r.lsn = v.lsn;
  if (!v.value) {
    r.tombstone = true;
    return {};
  }
  // Without declared properties the overflow object is the record's properties text itself.
  if (declared == 0 && v.compact) {
    if (auto parts = compact_edge_parts(v.value->view())) {
      if (parts->properties != "{}") r.overflow_json.emplace(parts->properties);
      return {};
    }
  }
  auto record = EdgeWriteRecord::from_json(v.value->view());
  if (!record) return std::unexpected(record.error());
  core::PropertyMap overflow;
  for (const auto& [name, value] : record->properties) {
    bool placed = false;
    for (size_t i = 0; i < declared && !placed; ++i) {
      if (def->properties[i].name() != name) continue;
      std::string text;
      property_json::write_value(value, text);
      r.properties[i] = std::move(text);
      placed = true;
    }
    if (!placed) overflow.insert(name, value);
  }
  if (!overflow.empty()) {
    std::string text;
    property_json::write_map(overflow, text);
    r.overflow_json = std::move(text);
  }
  return {};
}

// The forward records of one edge type, in memtable order. Its runs are converted side by side
// on the pool; the error is that of the first entry, in order, that fails.
std::expected<std::vector<EdgeSstRecord>, StorageError> forward_records(const EdgeGroup& group,
                                                                        const core::EdgeTypeDef* def,
                                                                        platform::runtime::WorkerPool& pool) {
  std::vector<EdgeSstRecord> out(group.count);
  std::vector<std::optional<StorageError>> errors(group.runs.size());
  std::vector<std::function<std::expected<void, StorageError>()>> tasks;
  for (size_t run = 0; run < group.runs.size(); ++run) {
    tasks.emplace_back([&, run]() -> std::expected<void, StorageError> {
      auto it = group.runs[run];
      const auto end = run + 1 < group.runs.size() ? group.runs[run + 1] : group.end;
      for (size_t i = run * kEdgeRunEntries; it != end; ++it, ++i) {
        if (auto ok = forward_record(*it->first.as_edge(), it->second, def, out[i]); !ok) {
          errors[run].emplace(std::move(ok.error()));
          break;
        }
      }
      return {};
    });
  }
  (void)platform::runtime::join_all(pool, std::move(tasks));
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return out;
}

// Every key a flush uploads to must lie inside the namespace and be exactly what its descriptor
// path resolves to, so that readers find the object again and no name taken from data (an edge
// type, a property name) addresses anything else.
std::expected<void, StorageError> check_key(const NamespacePaths& paths, std::string_view path, std::string_view key) {
  auto resolved = paths.resolve(path);
  if (!resolved) return std::unexpected(StorageError(std::move(resolved.error())));
  if (*resolved != key) {
    return std::unexpected(flush_errors::table_key_unresolved(path));
  }
  return {};
}

std::expected<void, StorageError> check_keys(const NamespacePaths& paths, const FlushOutput& o) {
  if (auto ok = check_key(paths, o.descriptor.path, o.object_key); !ok) return ok;
  if (o.descriptor.bloom && o.bloom_object_key) {
    if (auto ok = check_key(paths, o.descriptor.bloom->path, *o.bloom_object_key); !ok) return ok;
  }
  std::vector<std::string_view> sidecar_paths;
  for (const auto& u : o.descriptor.unique_property_indices) sidecar_paths.push_back(u.path);
  for (const auto& e : o.descriptor.equality_property_indices) sidecar_paths.push_back(e.path);
  if (o.descriptor.label_index) sidecar_paths.push_back(o.descriptor.label_index->path);
  if (sidecar_paths.size() != o.sidecars.size()) return std::unexpected(flush_errors::sidecar_count_mismatch());
  for (size_t i = 0; i < sidecar_paths.size(); ++i) {
    if (auto ok = check_key(paths, sidecar_paths[i], o.sidecars[i].first); !ok) return ok;
  }
  return {};
}

struct Upload {
  const std::string* key;
  const platform::Bytes* body;
};

// The uploads of one flush, shared by the tasks that encode its tables: each table goes to the
// store as soon as it is encoded, so that no more finished tables are held than are being
// encoded at once. At most kMaxUploadsInFlight puts run at once across all tasks; after the
// first failure no put starts, and that failure is the one the flush reports.
class Uploader {
 public:
  Uploader(platform::objstore::ObjectStoreClient& store, platform::runtime::WorkerPool& pool,
           const NamespacePaths& paths)
      : store_(store), pool_(pool), paths_(paths) {}

  // Checks every key of `o`, then stores its bodies, several at once. The bodies may be dropped
  // once this returns; the descriptor is what the manifest lists.
  std::expected<void, StorageError> store(const FlushOutput& o) {
    if (auto ok = check_keys(paths_, o); !ok) return ok;
    std::vector<Upload> uploads;
    uploads.push_back({&o.object_key, &o.body});
    if (o.bloom_object_key && o.bloom_body) uploads.push_back({&*o.bloom_object_key, &*o.bloom_body});
    for (const auto& [key, body] : o.sidecars) uploads.push_back({&key, &body});

    std::atomic<size_t> next{0};
    const size_t lanes = std::min(kMaxUploadsInFlight, uploads.size());
    std::vector<std::function<std::expected<void, StorageError>()>> tasks;
    for (size_t lane = 0; lane < lanes; ++lane) {
      tasks.emplace_back([&]() -> std::expected<void, StorageError> {
        for (size_t i = next.fetch_add(1); i < uploads.size() && !failed_.load(); i = next.fetch_add(1)) {
          slots_.acquire();
          if (!failed_.load()) {
            if (auto put = put_object(store_, *uploads[i].key, *uploads[i].body); !put) fail(std::move(put.error()));
          }
          slots_.release();
        }
        return {};
      });
    }
    (void)platform::runtime::join_all(pool_, std::move(tasks));
    std::lock_guard lock(mutex_);
    if (first_) return std::unexpected(*first_);
    return {};
  }

  // The first failed put so far, if any.
  std::optional<StorageError> failure() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  void fail(StorageError error) {
    std::lock_guard lock(mutex_);
    if (!first_) first_.emplace(std::move(error));
    failed_.store(true);
  }

  platform::objstore::ObjectStoreClient& store_;
  platform::runtime::WorkerPool& pool_;
  const NamespacePaths& paths_;
  std::counting_semaphore<kMaxUploadsInFlight> slots_{kMaxUploadsInFlight};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // guards first_
  std::optional<StorageError> first_;
};

// What the manifest keeps of a stored table.
struct Stored {
  SstDescriptor descriptor;
  bool has_bloom = false;
};

std::expected<Stored, StorageError> store_output(Uploader& uploader, FlushOutput o) {
  if (auto up = uploader.store(o); !up) return std::unexpected(up.error());
  return Stored{std::move(o.descriptor), o.bloom_body.has_value()};
}

// What encoding a type holds at most beside its output: the forward records with their
// property texts (bounded by the values they are converted from) and the inverse order.
size_t edge_record_bytes(const EdgeGroup& group, const core::EdgeTypeDef* def) {
  const size_t declared = def ? def->properties.size() : 0;
  const size_t per_edge = sizeof(EdgeSstRecord) + declared * sizeof(std::optional<std::string>) + sizeof(TurnedEdge) +
                          sizeof(size_t);
  return group.count * per_edge + group.value_bytes;
}

// The forward and inverse tables of one edge type, written side by side from the same forward
// records (the inverse through an order of them, so the records are held once) and each stored
// as soon as it is written. Either failing fails the type.
std::expected<std::vector<Stored>, StorageError> encode_edge_type(const NamespacePaths& paths, Uploader& uploader,
                                                                  const EdgeGroup& group, const core::EdgeTypeDef* def,
                                                                  platform::runtime::WorkerPool& pool) {
  const std::string_view edge_type = group.edge_type;
  auto records = forward_records(group, def, pool);
  if (!records) return std::unexpected(records.error());
  // Per side, its table or its error; the forward side's error is reported first, as one
  // thread writing forward, then inverse, would.
  std::optional<std::expected<Stored, StorageError>> sides[2];
  std::vector<std::function<std::expected<void, StorageError>()>> tasks;
  tasks.emplace_back([&]() -> std::expected<void, StorageError> {
    auto fwd = EdgeSstWriter::write(edge_type, def, *records, SstKind::EdgesFwd);
    if (!fwd) {
      sides[0].emplace(std::unexpected(std::move(fwd.error())));
      return {};
    }
    sides[0].emplace(store_output(uploader, write_edge_table(paths, edge_type, SstKind::EdgesFwd, std::move(*fwd))));
    return {};
  });
  tasks.emplace_back([&]() -> std::expected<void, StorageError> {
    // Forward records are in (key, partner) order, so ordering by partner, then by position,
    // gives the inverse's (partner, key) order.
    std::vector<size_t> order(records->size());
    {
      std::vector<TurnedEdge> turned(records->size());
      for (size_t i = 0; i < turned.size(); ++i) turned[i] = {(*records)[i].partner, i};
      std::sort(turned.begin(), turned.end(), [](const TurnedEdge& a, const TurnedEdge& b) {
        return std::tie(a.partner, a.index) < std::tie(b.partner, b.index);
      });
      for (size_t i = 0; i < turned.size(); ++i) order[i] = turned[i].index;
    }
    auto inv = EdgeSstWriter::write_inverse(edge_type, def, *records, order);
    if (!inv) {
      sides[1].emplace(std::unexpected(std::move(inv.error())));
      return {};
    }
    sides[1].emplace(store_output(uploader, write_edge_table(paths, edge_type, SstKind::EdgesInv, std::move(*inv))));
    return {};
  });
  (void)platform::runtime::join_all(pool, std::move(tasks));
  for (auto& side : sides) {
    if (!*side) return std::unexpected(std::move(side->error()));
  }
  return std::vector<Stored>{std::move(**sides[0]), std::move(**sides[1])};
}

}  // namespace

std::vector<core::PropertyDef> indexed_properties(const core::Schema& schema) {
  std::map<std::string, core::PropertyDef, std::less<>> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const core::PropertyDef& p : def.properties) {
      if (!p.indexed() || by_name.contains(p.name())) continue;
      core::PropertyDefRepr repr = p.to_repr();
      repr.unique = false;
      repr.indexed = true;
      if (auto entry = core::PropertyDef::from_repr(std::move(repr))) by_name.emplace(p.name(), std::move(*entry));
    }
  }
  std::vector<core::PropertyDef> out;
  for (auto& [name, def] : by_name) out.push_back(std::move(def));
  return out;
}

std::expected<FlushOutcome, StorageError> flush_memtable(core::Schema schema, const WriterClaim& claim,
                                                         const LoadedManifest& current, const Memtable& memtable,
                                                         const StoreContext& ctx, platform::runtime::WorkerPool& pool,
                                                         const FlushOptions& options) {
  if (current.manifest.epoch > claim.epoch) {
    return std::unexpected(StorageError(StorageError::Fenced{claim.epoch, current.manifest.epoch}));
  }
  if (memtable.empty()) return FlushOutcome{current, 0, 0};

  // Split: node rows in id order, edge versions grouped by type, each in (src, dst) order.
  std::vector<NodeFlushRow> node_rows;
  std::vector<EdgeGroup> edge_groups;
  const Memtable::Map& entries = memtable.entries();
  // Node keys sort before edge keys: the node rows are the entries before the first edge key.
  node_rows.reserve(static_cast<size_t>(
      std::distance(entries.begin(), entries.lower_bound(MemKey::edge("", core::NodeId{}, core::NodeId{})))));
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const auto& [key, value] = *it;
    if (const auto* n = key.as_node()) {
      node_rows.push_back({value.value, n->id, value.lsn, value.compact});
    } else if (const auto* e = key.as_edge()) {
      if (edge_groups.empty() || edge_groups.back().edge_type != e->edge_type) {
        if (!edge_groups.empty()) edge_groups.back().end = it;
        edge_groups.push_back({e->edge_type, it, entries.end(), 0, 0, {}});
      }
      EdgeGroup& group = edge_groups.back();
      if (group.count % kEdgeRunEntries == 0) group.runs.push_back(it);
      ++group.count;
      if (value.value) group.value_bytes += value.value->size();
    }
  }

  // Encode and store. The node table and each edge type's pair of tables depend on nothing but
  // their rows, so they are encoded concurrently on the pool: the node table as one task, the
  // edge types as many at once as the pool runs tasks and the schedule's bound on bytes admits,
  // the node table holding its share of that bound until it is stored. Each table is stored as
  // soon as it is encoded and its bytes dropped, so the flush holds the tables being encoded,
  // never all of them. The results keep list order (node table, then per edge type in name order
  // forward and inverse). A failure stops tasks from starting and is reported once the started
  // ones have ended.
  Uploader uploader(*ctx.store, pool, ctx.paths);
  using Encoded = std::vector<Stored>;
  std::vector<const core::EdgeTypeDef*> defs;
  std::vector<size_t> weights;
  for (const auto& group : edge_groups) {
    auto found = schema.edge_types.find(group.edge_type);
    defs.push_back(found == schema.edge_types.end() ? nullptr : &found->second);
    weights.push_back(edge_record_bytes(group, defs.back()));
  }
  // The node table holds its rows until it is stored (and decodes them a few row groups at a
  // time): its share keeps the largest types from starting beside it when both would not fit.
  const bool has_node_table = !node_rows.empty();
  EdgeSchedule schedule(std::move(weights), options.max_bytes_encoded_at_once, node_rows.size() * sizeof(NodeFlushRow));
  std::vector<Encoded> edge_tables(edge_groups.size());
  // Encodes the types handed out side by side; each, once encoded, starts the types its freed
  // share lets in. A failure stops the schedule, so nothing starts after it.
  std::function<std::expected<void, StorageError>(std::vector<size_t>)> start;
  start = [&](std::vector<size_t> types) -> std::expected<void, StorageError> {
    std::vector<std::function<std::expected<void, StorageError>()>> tasks;
    for (size_t type : types) {
      tasks.emplace_back([&, type]() -> std::expected<void, StorageError> {
        // A failed upload elsewhere stops the types not yet encoded.
        auto failed = uploader.failure();
        auto tables = failed ? std::expected<Encoded, StorageError>(std::unexpected(std::move(*failed)))
                             : encode_edge_type(ctx.paths, uploader, edge_groups[type], defs[type], pool);
        if (!tables) {
          schedule.stop();
          return std::unexpected(tables.error());
        }
        edge_tables[type] = std::move(*tables);
        return start(schedule.next(type));
      });
    }
    return platform::runtime::join_all(pool, std::move(tasks));
  };
  auto encode_node_table = [&]() -> std::expected<Stored, StorageError> {
    // The table, then its side-cars and statistics: each decodes every record and spreads its
    // row groups or runs over the pool, so running them one after the other costs little time,
    // while side by side a large value would be decoded beside its own encoding.
    auto table = nodes::write_node_sst(core::LabelDef{}, node_rows, pool);
    if (!table) return std::unexpected(table.error());
    // Nothing is published that its readers would refuse: once the manifest drops the WAL
    // segments, the table is the only copy of these nodes.
    if (auto readable = nodes::check_node_sst_readable(table->parquet, core::LabelDef{}, pool); !readable) {
      return std::unexpected(flush_errors::node_table_unreadable(readable.error().to_string()));
    }
    auto parts = prepare_node_table(ctx.paths, indexed_properties(schema), node_rows, schema.labels,
                                    current.manifest.label_dict.names(), pool);
    if (!parts) return std::unexpected(parts.error());
    return store_output(uploader, finish_node_table(ctx.paths, std::move(*parts), std::move(*table)));
  };
  std::vector<std::function<std::expected<Encoded, StorageError>()>> jobs;
  if (has_node_table) {
    jobs.emplace_back([&]() -> std::expected<Encoded, StorageError> {
      auto stored = encode_node_table();
      if (!stored) {
        schedule.stop();
        return std::unexpected(stored.error());
      }
      // Once the table is stored its rows are dropped and their share goes to the edge types.
      std::vector<NodeFlushRow>().swap(node_rows);
      if (auto ok = start(schedule.release()); !ok) return std::unexpected(ok.error());
      return Encoded{std::move(*stored)};
    });
  }
  if (!edge_groups.empty()) {
    jobs.emplace_back([&]() -> std::expected<Encoded, StorageError> {
      if (auto ok = start(schedule.next(std::nullopt)); !ok) return std::unexpected(ok.error());
      return Encoded{};
    });
  }
  auto encoded = platform::runtime::join_all(pool, std::move(jobs));
  if (!encoded) return std::unexpected(encoded.error());
  // Every type was handed out and stored: one left waiting in the schedule would be missing
  // from the successor, and the WAL segments it drops were the type's only other copy.
  for (size_t type = 0; type < edge_groups.size(); ++type) {
    if (edge_tables[type].empty()) {
      return std::unexpected(flush_errors::edge_type_not_stored(edge_groups[type].edge_type));
    }
  }

  FlushOutcome outcome;
  Manifest next = Manifest::successor(current.manifest, claim.writer_id);
  next.schema = std::move(schema);
  next.wal_segments.clear();
  // The node table's job comes first; the edge job returns nothing, its tables being kept per
  // type.
  std::vector<Encoded>& in_order = *encoded;
  in_order.resize(has_node_table ? 1 : 0);
  std::move(edge_tables.begin(), edge_tables.end(), std::back_inserter(in_order));
  for (Encoded& e : in_order) {
    for (Stored& o : e) {
      ++outcome.sst_count;
      if (o.has_bloom) ++outcome.bloom_count;
      next.ssts.push_back(std::move(o.descriptor));
    }
  }
  auto committed = manifest::commit(ctx, claim, current, next);
  if (!committed) return std::unexpected(committed.error());
  outcome.manifest = std::move(*committed);
  return outcome;
}

}  // namespace velkor::storage::flush
