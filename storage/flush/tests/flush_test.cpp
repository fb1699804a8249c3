#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/json/writer.h"
#include "storage/flush/flush.h"
#include "storage/flush/put_object.h"
#include "storage/flush/tests/flush_test_util.h"
#include "storage/sst/index_sidecars.h"

namespace velkor::storage {
namespace {

using namespace flush_test;
using core::PropertyMap;
using core::PropertyValue;

core::PropertyDef def(std::string name, core::DataType::Kind k, bool indexed, bool unique = false) {
  return *core::PropertyDef::from_repr({std::move(name), {k, 0}, true, unique, indexed});
}

core::Schema test_schema() {
  core::Schema s;
  s.version = 3;
  s.labels["Person"] = core::LabelDef{"Person", {def("name", core::DataType::Kind::Utf8, true, true), def("age", core::DataType::Kind::Int64, false)}};
  s.labels["City"] = core::LabelDef{"City", {def("name", core::DataType::Kind::Int64, true)}};
  s.edge_types["KNOWS"] = core::EdgeTypeDef{"KNOWS", "Person", "Person", {def("since", core::DataType::Kind::Int64, false)}};
  return s;
}

// Nodes 1..n (Person, name "p<i % 3>", age i), node n+1 deleted, KNOWS i -> i+1 (since i,
// plus an undeclared "w"), one LIKES edge and one deleted KNOWS edge.
void stage_graph(WriterSession& s, uint32_t n) {
  for (uint32_t i = 1; i <= n; ++i) {
    NodeWriteRecord r{{{"name", fmt::format("p{}", i % 3)}, {"age", static_cast<int64_t>(i)}}, 3, {}};
    ASSERT_TRUE(s.upsert_node("Person", nid(i), r));
  }
  ASSERT_TRUE(s.stage(MemKey::node(nid(n + 1)), std::nullopt, s.take_lsn()));
  for (uint32_t i = 1; i < n; ++i) {
    EdgeWriteRecord r{{{"since", static_cast<int64_t>(i)}, {"w", 0.5}}, 3};
    ASSERT_TRUE(s.upsert_edge("KNOWS", nid(i), nid(i + 1), r));
  }
  ASSERT_TRUE(s.upsert_edge("LIKES", nid(2), nid(1), EdgeWriteRecord{{}, 3}));
  ASSERT_TRUE(s.tombstone_edge("KNOWS", nid(n), nid(1)));
}

// Records staged by this process are cut apart by the flush without being read; records
// replayed from the log are read. Both must give the same tables, byte for byte, with and
// without declared properties (with them, every record is read).
TEST(Flush, StagedAndReplayedRecordsGiveTheSameTables) {
  const PropertyMap tricky{{"q\"uote", "x},\"schema_version\":1,\"labels\":[2]}"},
                           {"list", PropertyValue(std::vector<PropertyValue>{int64_t{1}, "]", PropertyValue()})},
                           {"\xc3\xa9t\xc3\xa9", -0.25},
                           {"since", int64_t{-7}},
                           {"when", core::DateTime{1234567}}};
  auto stage = [&](WriterSession& s) {
    ASSERT_TRUE(s.upsert_node_with_labels(std::vector<std::string>{"B", "A", "B"}, nid(1), NodeWriteRecord{tricky, 4, {}}));
    ASSERT_TRUE(s.upsert_node("Person", nid(2), NodeWriteRecord{{}, 0, {}}));
    ASSERT_TRUE(s.upsert_node(std::nullopt, nid(3), NodeWriteRecord{{{"name", "p"}}, 2, {}}));
    ASSERT_TRUE(s.tombstone_node(nid(4)));
    ASSERT_TRUE(s.upsert_edge("KNOWS", nid(1), nid(2), EdgeWriteRecord{tricky, 5}));
    ASSERT_TRUE(s.upsert_edge("KNOWS", nid(2), nid(1), EdgeWriteRecord{{}, 0}));
    ASSERT_TRUE(s.upsert_edge("LIKES", nid(3), nid(1), EdgeWriteRecord{{{"w", 0.5}}, 1}));
    ASSERT_TRUE(s.tombstone_edge("KNOWS", nid(3), nid(3)));
  };
  auto tables = [](const WriterSession& s) {
    std::vector<std::string> out;
    for (const SstDescriptor& d : s.manifest().manifest.ssts) out.push_back(s.store()->get(*s.paths().resolve(d.path))->bytes.to_string());
    return out;
  };
  for (const core::Schema& schema : {core::Schema{}, test_schema()}) {
    SCOPED_TRACE(schema.labels.size());
    auto staged_store = std::make_shared<InMemoryObjectStore>();
    auto staged = open_ok(staged_store);
    stage(staged);
    ASSERT_TRUE(staged.flush(schema));

    auto replayed_store = std::make_shared<InMemoryObjectStore>();
    {
      auto first = open_ok(replayed_store);
      stage(first);
      ASSERT_TRUE(first.commit_batch());
    }
    auto replayed = open_ok(replayed_store);
    ASSERT_EQ(replayed.memtable().size(), 8u);
    for (const auto& [key, value] : replayed.memtable().entries()) EXPECT_FALSE(value.compact);
    ASSERT_TRUE(replayed.flush(schema));
    const auto want = tables(replayed);
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(tables(staged), want);
    EXPECT_EQ(dump(staged), dump(replayed));
  }
}

// Every object a flush stored, named by what it holds rather than by its fresh table id, with
// its descriptor as the manifest writes it (names and creation time left out).
std::map<std::string, std::string> flushed_objects(const WriterSession& s) {
  std::map<std::string, std::string> out;
  auto body = [&](const std::string& path) { return s.store()->get(*s.paths().resolve(path))->bytes.to_string(); };
  for (SstDescriptor d : s.manifest().manifest.ssts) {
    const std::string name = fmt::format("{}:{}", static_cast<int>(d.kind), d.scope);
    out[name] = body(d.path);
    if (d.bloom) out[name + ":bloom"] = body(std::exchange(d.bloom->path, ""));
    for (auto& u : d.unique_property_indices) out[name + ":idx_" + u.property] = body(std::exchange(u.path, ""));
    for (auto& e : d.equality_property_indices) out[name + ":eqidx_" + e.property] = body(std::exchange(e.path, ""));
    if (d.label_index) out[name + ":labelidx"] = body(std::exchange(d.label_index->path, ""));
    d.id = {};
    d.path.clear();
    d.created_at = {};
    platform::json::Writer w;
    d.write_json(w);
    out[name + ":descriptor"] = w.take();
  }
  return out;
}

// Tables encoded side by side on a pool are the tables one thread encodes: same objects, same
// bytes, same descriptors.
TEST(Flush, PooledFlushMatchesOneThread) {
  auto stage = [](WriterSession& s) {
    stage_graph(s, 40);
    for (uint32_t i = 1; i <= 30; ++i) {
      ASSERT_TRUE(s.upsert_edge(i % 2 ? "FOLLOWS" : "TAGGED", nid(i), nid(i * 7 % 40 + 1),
                                EdgeWriteRecord{{{"at", static_cast<int64_t>(i)}}, 3}));
    }
    ASSERT_TRUE(s.tombstone_edge("TAGGED", nid(5), nid(6)));
    ASSERT_TRUE(s.upsert_node_with_labels(std::vector<std::string>{"City", "Person"}, nid(60),
                                          NodeWriteRecord{{{"name", int64_t{9}}, {"pop", 1.5}}, 3, {}}));
  };
  std::optional<std::map<std::string, std::string>> want;
  for (size_t threads : {0u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    auto s = open_ok(std::make_shared<InMemoryObjectStore>(), std::make_shared<platform::runtime::WorkerPool>(threads));
    stage(s);
    auto out = s.flush(test_schema());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->sst_count, 9u);  // nodes, then four edge types forward and inverse
    auto got = flushed_objects(s);
    if (!want) {
      want = std::move(got);
      continue;
    }
    EXPECT_EQ(got, *want);
  }
}

TEST(Flush, ReopenReadsEveryVersionFromTables) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  stage_graph(s, 20);  // staged, not committed: the flush commits first
  auto before_version = s.manifest().manifest.version;
  auto out = s.flush(test_schema());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->sst_count, 5u);  // nodes, KNOWS fwd/inv, LIKES fwd/inv
  EXPECT_EQ(out->bloom_count, 0u);
  const Manifest& m = out->manifest.manifest;
  EXPECT_EQ(m.version, before_version + 2);  // the commit, then the flush
  EXPECT_TRUE(m.wal_segments.empty());
  EXPECT_EQ(m.schema, test_schema());
  ASSERT_EQ(m.ssts.size(), 5u);
  EXPECT_EQ(m.ssts[0].kind, SstKind::Nodes);
  EXPECT_EQ(m.ssts[1].scope, "KNOWS");
  EXPECT_EQ(m.ssts[1].kind, SstKind::EdgesFwd);
  EXPECT_EQ(m.ssts[2].kind, SstKind::EdgesInv);
  EXPECT_EQ(m.ssts[3].scope, "LIKES");
  EXPECT_TRUE(s.memtable().empty());
  EXPECT_TRUE(s.memtable_shared()->empty());
  EXPECT_EQ(s.manifest().manifest, m);

  // Node table descriptor: counts, side-cars (equality index of "name", no unique index even
  // though Person declares it unique; a label index), per-label statistics.
  const SstDescriptor& nodes_d = m.ssts[0];
  EXPECT_EQ(nodes_d.row_count, 21u);
  EXPECT_EQ(std::get<KindSpecificNodes>(nodes_d.kind_specific.value).tombstone_count, 1u);
  EXPECT_TRUE(nodes_d.unique_property_indices.empty());
  ASSERT_EQ(nodes_d.equality_property_indices.size(), 1u);
  EXPECT_EQ(nodes_d.equality_property_indices[0].distinct_values, 3u);
  ASSERT_TRUE(nodes_d.label_index);
  EXPECT_EQ(nodes_d.label_index->posting_count, 20u);
  auto eq = store->get(*s.paths().resolve(nodes_d.equality_property_indices[0].path));
  ASSERT_TRUE(eq);
  auto index = sidecars::decode_equality_index("eq", eq->bytes.span());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("p1"), (std::vector<core::NodeId>{nid(1), nid(4), nid(7), nid(10), nid(13), nid(16), nid(19)}));
  ASSERT_EQ(nodes_d.per_label_property_stats.size(), 2u);  // (Person, age), (Person, name)
  EXPECT_EQ(nodes_d.per_label_property_stats[0].property, "age");
  EXPECT_EQ(nodes_d.per_label_property_stats[0].min, StatScalar::int64(1));
  EXPECT_EQ(nodes_d.per_label_property_stats[0].max, StatScalar::int64(20));
  EXPECT_EQ(m.ssts[1].row_count, 20u);  // 19 live + 1 tombstone

  // Reopen: everything comes back through the table readers with its LSN.
  Dump expected;
  {
    auto again = open_ok(store);
    EXPECT_TRUE(again.memtable().empty());
    Dump got = dump(again);
    EXPECT_EQ(got.size(), 21u + 19u + 1u + 1u);
    EXPECT_EQ(got[node_key(nid(4))], (Version{4, true, PropertyMap{{"age", int64_t{4}}, {"name", "p1"}}}));
    EXPECT_FALSE(got[node_key(nid(21))].live);
    EXPECT_EQ(got[node_key(nid(21))].lsn, 21u);
    EXPECT_EQ(got[edge_key("KNOWS", nid(3), nid(4))].properties, (PropertyMap{{"since", int64_t{3}}, {"w", 0.5}}));
    EXPECT_EQ(got[edge_key("KNOWS", nid(3), nid(4))].lsn, 24u);
    EXPECT_FALSE(got[edge_key("KNOWS", nid(20), nid(1))].live);
    EXPECT_TRUE(got[edge_key("LIKES", nid(2), nid(1))].live);
    expected = got;
    // LSNs continue above the tables.
    EXPECT_GT(again.next_lsn(), 41u);
  }
  // A flush with nothing new writes nothing and keeps the version.
  auto counting = std::make_shared<FaultInjectingStore>(store);
  auto quiet = open_ok(counting);
  uint64_t puts = counting->calls(FaultOp::Put);
  uint64_t version = quiet.manifest().manifest.version;
  auto none = quiet.flush(quiet.manifest().manifest.schema);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->sst_count, 0u);
  EXPECT_EQ(counting->calls(FaultOp::Put), puts);
  EXPECT_EQ(quiet.manifest().manifest.version, version);
  EXPECT_EQ(dump(quiet), expected);
}

TEST(Flush, FencedEvenWhenEmpty) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  platform::runtime::WorkerPool pool(0);
  WriterClaim old = s.claim();
  LoadedManifest current = s.manifest();
  current.manifest.epoch = old.epoch + 1;
  auto out = flush::flush_memtable({}, old, current, Memtable{}, s.store_context(), pool);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StorageError::Kind::Fenced);
}

// A node record that does not decode fails the flush with the decoder's error, whether the
// node table's halves run on pool threads or all on the caller, and the memtable stays whole.
TEST(Flush, UndecodableNodeRecordFailsAndKeepsTheMemtable) {
  for (size_t threads : {0u, 4u}) {
    SCOPED_TRACE(threads);
    auto store = std::make_shared<InMemoryObjectStore>();
    auto s = open_ok(store, std::make_shared<platform::runtime::WorkerPool>(threads));
    stage_graph(s, 5);
    ASSERT_TRUE(s.stage(MemKey::node(nid(3)), platform::Bytes::copy_of(std::string_view("{\"properties\":")), s.take_lsn()));
    ASSERT_TRUE(s.commit_batch());
    const size_t entries = s.memtable().size();
    const uint64_t version = s.manifest().manifest.version;
    auto out = s.flush(test_schema());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StorageError::Kind::Json) << out.error().to_string();
    EXPECT_EQ(s.memtable().size(), entries);
    EXPECT_EQ(s.manifest().manifest.version, version);
    EXPECT_TRUE(s.manifest().manifest.ssts.empty());
  }
}

// An edge type longer than one run of forward records (65,536 entries) is converted run by run
// on the pool: the same tables as one thread, and the error of the first bad entry in key order
// even when a later run fails too.
TEST(Flush, LongEdgeTypeMatchesOneThread) {
  const uint32_t n = 70000;  // sources i / 4: the second run starts at source 16384
  const MemKey first_bad = MemKey::edge("T", nid(5000), nid(20001));
  const MemKey later_bad = MemKey::edge("T", nid(17000), nid(68001));
  auto stage = [&](WriterSession& s, const std::vector<MemKey>& bad) {
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(s.upsert_edge("T", nid(i / 4), nid(i), EdgeWriteRecord{{{"since", static_cast<int64_t>(i % 97)}}, 3}));
    }
    ASSERT_TRUE(s.tombstone_edge("T", nid(1), nid(5)));
    const std::string_view texts[] = {"{\"properties\":{\"since\":", "{\"properties\":{"};
    for (size_t i = 0; i < bad.size(); ++i) ASSERT_TRUE(s.stage(bad[i], platform::Bytes::copy_of(texts[i]), s.take_lsn()));
  };
  auto flushed = [&](size_t threads, const std::vector<MemKey>& bad) {
    auto s = open_ok(std::make_shared<InMemoryObjectStore>(), std::make_shared<platform::runtime::WorkerPool>(threads));
    stage(s, bad);
    auto out = s.flush(test_schema());
    return std::make_pair(out ? std::optional(flushed_objects(s)) : std::nullopt,
                          out ? std::string() : out.error().to_string());
  };
  const auto [want, none] = flushed(0, {});
  ASSERT_TRUE(want) << none;
  const auto [nothing, want_error] = flushed(0, {first_bad});
  ASSERT_FALSE(nothing);
  for (size_t threads : {0u, 8u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(flushed(threads, {}).first, want);
    EXPECT_EQ(flushed(threads, {first_bad, later_bad}).second, want_error);
  }
}

// One table failing to encode while the others are encoded beside it on the pool publishes
// nothing: the flush reports that failure and keeps the memtable and the manifest.
TEST(Flush, FailedParallelEncodePublishesNothing) {
  const platform::Bytes bad = platform::Bytes::copy_of(std::string_view("{\"properties\":"));
  const std::vector<std::pair<std::string, MemKey>> cases = {
      {"node", MemKey::node(nid(30))},
      {"first edge type", MemKey::edge("FOLLOWS", nid(3), nid(4))},
      {"last edge type", MemKey::edge("TAGGED", nid(3), nid(4))},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    auto store = std::make_shared<InMemoryObjectStore>();
    auto s = open_ok(store, std::make_shared<platform::runtime::WorkerPool>(8));
    stage_graph(s, 40);
    for (uint32_t i = 1; i <= 30; ++i) {
      ASSERT_TRUE(s.upsert_edge(i % 2 ? "FOLLOWS" : "TAGGED", nid(i), nid(i + 1), EdgeWriteRecord{{}, 3}));
    }
    ASSERT_TRUE(s.stage(key, bad, s.take_lsn()));
    ASSERT_TRUE(s.commit_batch());
    const size_t entries = s.memtable().size();
    const Manifest before = s.manifest().manifest;
    auto out = s.flush(test_schema());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StorageError::Kind::Json) << out.error().to_string();
    EXPECT_EQ(s.memtable().size(), entries);
    EXPECT_EQ(s.manifest().manifest, before);
    auto current = manifest::load_current(s.store_context());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->manifest, before);
  }
}

// Edge types that do not fit the bound on bytes encoded at once wait for the ones in progress and
// start as those finish: with a bound that admits one type (or none beside another), every type
// is still encoded, listed in the successor with both tables, and read back after a reopen. Run
// with and without a node table holding its share first, on one thread and on a pool.
TEST(Flush, EdgeTypesWaitingForTheBoundAreStoredAll) {
  struct Case {
    std::string name;
    size_t bound;
    bool nodes;
  };
  // Three types of 300, 200 and 100 edges; 48 KiB admits about one of them at a time.
  const std::vector<Case> cases = {
      {"every type alone, nodes first", 1, true},
      {"every type alone, no nodes", 1, false},
      {"about one type at once, nodes first", 48 << 10, true},
      {"about one type at once, no nodes", 48 << 10, false},
  };
  const std::vector<std::pair<std::string, uint32_t>> types = {{"A", 300}, {"B", 200}, {"C", 100}};
  for (const Case& c : cases) {
    for (size_t threads : {0u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.name, threads));
      auto store = std::make_shared<InMemoryObjectStore>();
      auto pool = std::make_shared<platform::runtime::WorkerPool>(threads);
      Dump want;
      {
        auto s = open_ok(store, pool);
        if (c.nodes) stage_graph(s, 10);
        for (const auto& [type, count] : types) {
          for (uint32_t i = 0; i < count; ++i) {
            const EdgeWriteRecord r{{{"i", static_cast<int64_t>(i)}}, 3};
            ASSERT_TRUE(s.upsert_edge(type, nid(i), nid(i * 7 % count), r));
          }
        }
        ASSERT_TRUE(s.commit_batch());
        want = dump(s);
        auto out = flush::flush_memtable(test_schema(), s.claim(), s.manifest(), s.memtable(), s.store_context(), *pool,
                                         flush::FlushOptions{c.bound});
        ASSERT_TRUE(out) << out.error().to_string();
        using Tables = std::vector<std::pair<SstKind, uint64_t>>;  // kind, rows
        std::map<std::string, Tables> tables;
        for (const SstDescriptor& d : out->manifest.manifest.ssts) tables[d.scope].emplace_back(d.kind, d.row_count);
        for (const auto& [type, count] : types) {
          EXPECT_EQ(tables[type], (Tables{{SstKind::EdgesFwd, count}, {SstKind::EdgesInv, count}})) << type;
        }
        // With nodes, the node table and KNOWS and LIKES beside the three types.
        EXPECT_EQ(out->sst_count, c.nodes ? 1 + 2 * (types.size() + 2) : 2 * types.size());
      }
      auto again = open_ok(store, pool);
      EXPECT_TRUE(again.memtable().empty());
      const Dump got = dump(again);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the tables read back differ from what was flushed";
    }
  }
}

// Each table goes to the store as soon as it is encoded, so the flush never holds every finished
// table at once: run in order, an edge type that fails to encode finds the tables encoded before
// it already stored (and listed nowhere), and the flush still publishes nothing.
TEST(Flush, EachTableIsStoredOnceEncoded) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto s = open_ok(store, std::make_shared<platform::runtime::WorkerPool>(0));
  ASSERT_TRUE(s.upsert_edge("A", nid(1), nid(2), EdgeWriteRecord{{{"w", int64_t{1}}}, 1}));
  ASSERT_TRUE(s.stage(MemKey::edge("B", nid(1), nid(2)), platform::Bytes::copy_of(std::string_view("{\"properties\":")),
                      s.take_lsn()));
  ASSERT_TRUE(s.commit_batch());
  const uint64_t version = s.manifest().manifest.version;
  const uint64_t puts = store->calls(FaultOp::Put);

  auto out = s.flush({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StorageError::Kind::Json) << out.error().to_string();
  EXPECT_EQ(store->calls(FaultOp::Put) - puts, 2u) << "the forward and inverse tables of A";
  EXPECT_EQ(s.memtable().size(), 2u);
  EXPECT_EQ(s.manifest().manifest.version, version);
  auto current = manifest::load_current(s.store_context());
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->manifest.ssts.empty());
}

TEST(Flush, IndexedPropertyList) {
  auto list = flush::indexed_properties(test_schema());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name(), "name");
  EXPECT_EQ(list[0].data_type().kind, core::DataType::Kind::Int64);  // City sorts first
  EXPECT_FALSE(list[0].unique());
}

// Any failure leaves the manifest, the memtable and what reads see as they were, and the next
// flush writes the same entries.
TEST(Flush, FailureKeepsTheMemtable) {
  struct Case {
    const char* name;
    FaultRule rule;
    StorageError::Kind kind;
  };
  const Case cases[] = {
      {"table upload", {.op = FaultOp::Put, .key_contains = "sst/", .skip = 1}, StorageError::Kind::ObjectStore},
      // Written beside its forward table, which may already be stored.
      {"inverse table upload", {.op = FaultOp::Put, .key_contains = "-edges-inv-KNOWS"}, StorageError::Kind::ObjectStore},
      {"manifest body", {.op = FaultOp::Put, .key_contains = "manifest/v"}, StorageError::Kind::ObjectStore},
      {"pointer swap", {.op = FaultOp::Put, .key_contains = "current.json"}, StorageError::Kind::ObjectStore},
      {"lost race", {.op = FaultOp::Put, .put_mode = platform::objstore::PutMode::Update,
                     .error = platform::objstore::ObjectStoreError::precondition("mem", "current.json")},
       StorageError::Kind::ManifestCommitCas},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultInjectingStore>(inner);
    auto s = open_ok(store);
    stage_graph(s, 5);
    ASSERT_TRUE(s.commit_batch());
    const Dump before = dump(s);
    const Manifest manifest = s.manifest().manifest;
    const size_t entries = s.memtable().size();
    auto shared = s.memtable_shared();

    store->add_rule(c.rule);
    auto failed = s.flush(test_schema());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().to_string();
    EXPECT_EQ(s.memtable().size(), entries);
    EXPECT_EQ(s.memtable_shared(), shared);
    EXPECT_EQ(s.manifest().manifest, manifest);
    EXPECT_EQ(dump(s), before);
    auto current = manifest::load_current(s.store_context());
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->manifest.ssts.empty()) << "objects of a failed flush are never listed";
    EXPECT_EQ(current->manifest.wal_segments, manifest.wal_segments);

    store->clear_rules();
    if (c.kind == StorageError::Kind::ManifestCommitCas) continue;  // the pointer never moved; same as above
    auto retried = s.flush(test_schema());
    ASSERT_TRUE(retried) << retried.error().to_string();
    auto reopened = open_ok(inner);
    EXPECT_EQ(dump(reopened), before);
    EXPECT_TRUE(reopened.manifest().manifest.wal_segments.empty());
  }
}

// At most eight uploads run at once; after a failure the started ones are waited for, the
// first failure is reported, and nothing of the flush is listed.
TEST(Flush, BoundedUploadsWaitForStartedOnes) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto pool = std::make_shared<platform::runtime::WorkerPool>(12);
  auto s = open_ok(store, pool);
  for (uint32_t t = 0; t < 10; ++t) ASSERT_TRUE(s.upsert_edge(fmt::format("T{}", t), nid(1), nid(2), EdgeWriteRecord{}));
  ASSERT_TRUE(s.commit_batch());

  std::atomic<int> in_flight{0}, most{0}, finished{0};
  store->add_rule({.op = FaultOp::Put, .key_contains = "sst/", .skip = 0, .times = 2,
                   .action = FaultAction::Hook, .hook = [&] {
                     int now = ++in_flight;
                     for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     --in_flight;
                     ++finished;
                   }});
  store->add_rule({.op = FaultOp::Put, .key_contains = "sst/", .skip = 2, .times = 1,
                   .action = FaultAction::FailBefore});
  store->add_rule({.op = FaultOp::Put, .key_contains = "sst/", .skip = 3, .times = FaultRule::kAlways,
                   .action = FaultAction::Hook, .hook = [&] {
                     int now = ++in_flight;
                     for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     --in_flight;
                     ++finished;
                   }});
  auto out = s.flush({});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("injected fault"), std::string::npos);
  EXPECT_EQ(in_flight.load(), 0) << "returned while uploads were still running";
  EXPECT_LE(most.load(), static_cast<int>(flush::kMaxUploadsInFlight));
  EXPECT_LT(finished.load(), 19) << "uploads kept starting after the failure";
  EXPECT_EQ(s.memtable().size(), 10u);

  store->clear_rules();
  std::atomic<int> seen{0};
  store->add_rule({.op = FaultOp::Put, .key_contains = "sst/", .times = FaultRule::kAlways,
                   .action = FaultAction::Hook, .hook = [&] {
                     int now = ++in_flight;
                     for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     --in_flight;
                     ++seen;
                   }});
  auto ok = s.flush({});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(seen.load(), 20);
  EXPECT_LE(most.load(), static_cast<int>(flush::kMaxUploadsInFlight));
  EXPECT_GE(most.load(), 2) << "uploads ran one at a time";
}

// Names taken from data (edge types, indexed property names) never address anything outside
// the namespace: a name that would is refused before the first upload and the data stays.
TEST(Flush, NamesNeverLeaveTheNamespace) {
  // An edge type that could not name its table files is refused when staged, so it can never
  // block a flush; an indexed property name of the schema is checked by the flush itself.
  struct Case {
    const char* name;
    std::string edge_type;
    std::string property;
    bool ok;
  };
  const Case cases[] = {
      {"edge type climbing out", "../../../evil", "", false},
      {"edge type with a dot segment", "a/./b", "", false},
      {"edge type with a control byte", "a\x01", "", false},
      {"edge type with a backslash", "a\\b", "", false},
      {"edge type with a slash stays inside", "a/b", "", true},
      {"edge type starting with dots stays inside", "../x", "", true},
      {"indexed property climbing out", "", "x/../../../../evil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<InMemoryObjectStore>();
    auto s = open_ok(inner);
    core::Schema schema;
    if (!c.edge_type.empty()) {
      auto staged = s.upsert_edge(c.edge_type, nid(1), nid(2), EdgeWriteRecord{});
      ASSERT_EQ(staged.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_NE(staged.error().to_string().find("cannot name an edge table file"), std::string::npos)
            << staged.error().to_string();
        EXPECT_TRUE(s.tombstone_edge(c.edge_type, nid(1), nid(2)).error().to_string().find("cannot name") !=
                    std::string::npos);
        EXPECT_TRUE(s.pending_wal().empty());
      }
    } else {
      auto p = core::PropertyDef::from_repr({c.property, {core::DataType::Kind::Utf8, 0}, true, false, true});
      ASSERT_TRUE(p);
      schema.labels["L"] = core::LabelDef{"L", {*p}};
      ASSERT_TRUE(s.upsert_node("L", nid(1), NodeWriteRecord{{{c.property, "v"}}, 0, {}}));
    }
    ASSERT_TRUE(s.commit_batch());
    const bool refused_by_flush = c.edge_type.empty() && !c.ok;
    auto out = s.flush(schema);
    EXPECT_EQ(out.has_value(), !refused_by_flush) << (out ? "" : out.error().to_string());
    auto listed = inner->list("");
    ASSERT_TRUE(listed);
    for (const auto& o : *listed) {
      EXPECT_TRUE(o.key.starts_with("acme/")) << o.key;
      if (!c.ok) {
        EXPECT_FALSE(o.key.starts_with("acme/sst/")) << o.key;
      }
    }
    if (refused_by_flush) {
      EXPECT_EQ(s.memtable().size(), 1u);
    }
  }
}

TEST(Flush, PutObjectPaths) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  platform::Bytes small(std::vector<uint8_t>(flush::kSinglePutLimit - 1, 7));
  platform::Bytes large(std::vector<uint8_t>(flush::kUploadPartBytes * 2 + 3, 9));
  ASSERT_TRUE(flush::put_object(*store, "k/small", small));
  auto again = flush::put_object(*store, "k/small", small);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().object_store_kind(), platform::objstore::ObjectStoreError::Kind::AlreadyExists);
  ASSERT_TRUE(flush::put_object(*store, "k/large", large));
  EXPECT_EQ(store->calls(FaultOp::PutMultipart), 1u);
  EXPECT_EQ(inner->get("k/large")->bytes, large);
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

using namespace flush_test;

// A flush stopped after each of its steps, as if the process had died there: reopening loses
// nothing acknowledged, and a later flush succeeds.
TEST(FlushCrash, StopAfterEachStep) {
  struct Step {
    std::string name;
    std::optional<FaultRule> death;
    bool flush_reports_success;
  };
  // The uploads of this graph's flush: node table, two side-cars, 2 x 2 edge tables.
  constexpr uint64_t kUploads = 7;
  std::vector<Step> steps;
  for (uint64_t k = 0; k < kUploads; ++k) {
    steps.push_back({fmt::format("after {} uploads", k),
                     FaultRule{.op = FaultOp::Put, .key_contains = "sst/", .skip = k, .times = FaultRule::kAlways},
                     false});
  }
  steps.push_back({"after every upload", FaultRule{.op = FaultOp::Put, .key_contains = "manifest/v", .times = FaultRule::kAlways}, false});
  steps.push_back({"after the body put", FaultRule{.op = FaultOp::Put, .key_contains = "current.json", .times = FaultRule::kAlways}, false});
  steps.push_back({"after the pointer swap, reply lost",
                   FaultRule{.op = FaultOp::Put, .key_contains = "current.json", .action = FaultAction::FailAfter}, true});
  steps.push_back({"after the pointer swap", std::nullopt, true});

  auto pool = std::make_shared<platform::runtime::WorkerPool>(0);  // uploads in order
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto inner = std::make_shared<InMemoryObjectStore>();
    Dump acknowledged;
    {
      auto store = std::make_shared<FaultInjectingStore>(inner);
      auto s = open_ok(store, pool);
      s.set_checkpoint_every_for_testing(2);
      for (uint32_t i = 1; i <= 6; ++i) {
        ASSERT_TRUE(s.upsert_node("Person", nid(i), NodeWriteRecord{{{"name", fmt::format("n{}", i)}}, 1, {}}));
        if (i > 1) {
          ASSERT_TRUE(s.upsert_edge("KNOWS", nid(i - 1), nid(i), EdgeWriteRecord{{{"k", int64_t{i}}}, 1}));
        }
        ASSERT_TRUE(s.upsert_edge("LIKES", nid(i), nid(1), EdgeWriteRecord{}));
        ASSERT_TRUE(s.commit_batch());
      }
      acknowledged = dump(s);
      if (step.death) store->add_rule(*step.death);
      core::Schema schema;
      schema.labels["Person"] = core::LabelDef{"Person", {*core::PropertyDef::from_repr({"name", {core::DataType::Kind::Utf8, 0}, true, false, true})}};
      auto out = s.flush(schema);
      EXPECT_EQ(out.has_value(), step.flush_reports_success) << (out ? "" : out.error().to_string());
      if (!step.death) {
        EXPECT_EQ(out->sst_count + 2, kUploads);  // the uploads counted above
      }
    }  // the process dies
    auto s = open_ok(inner, pool);
    EXPECT_EQ(dump(s), acknowledged);

    ASSERT_TRUE(s.upsert_node("Person", nid(7), NodeWriteRecord{{{"name", "late"}}, 1, {}}));
    auto later = s.flush(s.manifest().manifest.schema);
    ASSERT_TRUE(later) << later.error().to_string();
    auto again = open_ok(inner, pool);
    Dump got = dump(again);
    EXPECT_EQ(got.size(), acknowledged.size() + 1);
    for (const auto& [key, version] : acknowledged) EXPECT_EQ(got[key], version) << key;
    EXPECT_TRUE(again.manifest().manifest.wal_segments.empty());
  }
}

}  // namespace
}  // namespace velkor::storage
