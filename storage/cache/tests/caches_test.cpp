#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "storage/cache/adjacency.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sidecar_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/sst/edges/writer.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

using test_ids::nid;

platform::Bytes bytes_of(size_t n) { return platform::Bytes(std::vector<uint8_t>(n, 7)); }

TEST(SstCache, ShardsSplitTheCapacity) {
  const std::array<uint64_t, 8> ten{2, 2, 1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(SstCache::shard_capacity(10, i), ten[i]);
  EXPECT_EQ(SstCache::create(0)->capacity(), 1u);
  auto tiny = SstCache::create(0);
  tiny->insert_bytes("k", bytes_of(1));  // weighs 2: larger than any shard, not kept
  EXPECT_FALSE(tiny->get_bytes("k").has_value());
  EXPECT_EQ(tiny->usage(), 0u);
}

TEST(SstCache, ByteCacheCountsWeighsAndEvictsLeastRecentlyUsed) {
  auto cache = SstCache::create(8 * 2060);  // each shard holds two 1030-byte entries
  const std::string k30(30, 'a');
  cache->insert_bytes(k30, bytes_of(1000));
  EXPECT_EQ(cache->usage(), 1030u);
  cache->insert_bytes(k30, bytes_of(1000));  // replaces
  EXPECT_EQ(cache->usage(), 1030u);
  EXPECT_TRUE(cache->get_bytes(k30).has_value());
  EXPECT_FALSE(cache->get_bytes("missing").has_value());
  const auto s = cache->stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.inserts, 2u);
  // Many more entries than fit: usage stays within capacity.
  for (int i = 0; i < 100; ++i) cache->insert_bytes(std::string(30, static_cast<char>('b' + i % 20)) + std::to_string(i), bytes_of(1000));
  EXPECT_LE(cache->usage(), cache->capacity());
}

// The bytes of an edge table holding one edge.
platform::Bytes one_edge_table() {
  std::vector<EdgeSstRecord> rows(1);
  rows[0].key = nid(1);
  rows[0].partner = nid(2);
  rows[0].lsn = 1;
  auto table = EdgeSstWriter::write("T", nullptr, rows, SstKind::EdgesFwd);
  EXPECT_TRUE(table.has_value());
  return table->bytes;
}

TEST(SstCache, ArtefactsAreBoundedAndReleaseEvictedTableBuffers) {
  const platform::Bytes table = one_edge_table();
  const uint64_t one = SstCache::weigh(*EdgeSstReader::open(table)) + 4;
  auto cache = SstCache::create(3 * one);

  std::weak_ptr<const EdgeSstReader> first;
  for (int i = 0; i < 10; ++i) {
    auto reader = std::make_shared<const EdgeSstReader>(*EdgeSstReader::open(platform::Bytes(table.to_vector())));
    if (i == 0) first = reader;
    cache->insert_edge_reader("k" + std::to_string(i) + "xx", reader);
  }
  EXPECT_LE(cache->artefact_usage(), cache->capacity());
  EXPECT_TRUE(first.expired());  // evicted and no longer pinned by the cache
  EXPECT_EQ(cache->get_edge_reader("k0xx"), nullptr);
  EXPECT_NE(cache->get_edge_reader("k9xx"), nullptr);
  const auto& c = cache->counters();
  EXPECT_EQ(c.get(CacheCounters::kReaderInserts), 10u);
  EXPECT_EQ(c.get(CacheCounters::kReaderHits), 1u);
  EXPECT_EQ(c.get(CacheCounters::kReaderMisses), 1u);
  // The three maps are kept apart: a reader key is no stream.
  EXPECT_EQ(cache->get_edge_streams("k9xx"), nullptr);
  EXPECT_EQ(c.get(CacheCounters::kStreamMisses), 1u);
}

// One open of an edge table at a time: a caller finding one under way waits for it and takes
// its reader, or, when it was dropped unkept (the open failed), takes the claim itself.
TEST(SstCache, EdgeOpenClaimsOpenATableOnce) {
  auto reader = std::make_shared<const EdgeSstReader>(*EdgeSstReader::open(one_edge_table()));
  auto cache = SstCache::create(1 << 20);

  std::optional<SstCache::EdgeOpenTurn> first(cache->claim_edge_open("k"));
  ASSERT_TRUE(first->claim.held());
  EXPECT_TRUE(cache->edge_reader_kept_or_opening("k"));
  auto passing = cache->claim_edge_open("k", /*wait=*/false);
  EXPECT_FALSE(passing.claim.held());
  EXPECT_EQ(passing.reader, nullptr);
  auto waiter = std::async(std::launch::async, [&] { return cache->claim_edge_open("k"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the waiter wait first
  first.reset();  // the open failed
  auto second = waiter.get();
  ASSERT_TRUE(second.claim.held());
  EXPECT_EQ(second.reader, nullptr);

  waiter = std::async(std::launch::async, [&] { return cache->claim_edge_open("k"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  second.claim.keep(reader);
  auto taken = waiter.get();
  EXPECT_FALSE(taken.claim.held());
  EXPECT_EQ(taken.reader, reader);
  EXPECT_EQ(cache->claim_edge_open("k").reader, reader);  // kept
  EXPECT_EQ(cache->get_edge_reader("k"), reader);
  EXPECT_EQ(cache->counters().get(CacheCounters::kReaderInserts), 1u);
}

NodeView view(std::set<std::string> labels, core::PropertyMap props) {
  return NodeView{nid(1), std::move(labels), std::move(props), 1, 1};
}

TEST(SstCache, LabelScanArtefactsAreKeyedByTableLabelAndPropertyAndCounted) {
  auto cache = SstCache::create(1 << 20);
  auto rows = std::make_shared<NodeLabelRows>();
  rows->rows.push_back(NodeLabelRows::Row{nid(1), 5, 0, 0});
  auto column = std::make_shared<NodeLabelColumn>();
  column->values = {core::PropertyValue(std::string(100, 'x')), std::nullopt};
  cache->insert_label_rows("t1", "A", rows);
  cache->insert_label_column("t1", "A", "p", column);
  EXPECT_EQ(cache->get_label_rows("t1", "A"), rows);
  EXPECT_EQ(cache->get_label_column("t1", "A", "p"), column);
  EXPECT_EQ(cache->get_label_rows("t1", "B"), nullptr);
  EXPECT_EQ(cache->get_label_rows("t2", "A"), nullptr);
  EXPECT_EQ(cache->get_label_column("t1", "A", "q"), nullptr);
  // Names may hold any bytes, NUL included: still one key per triple.
  using namespace std::string_view_literals;
  cache->insert_label_column("t1", "A\0"sv, "p", column);
  EXPECT_EQ(cache->get_label_column("t1", "A", "\0p"sv), nullptr);
  EXPECT_EQ(cache->get_label_column("t1", "A\0"sv, "p"), column);
  const LabelScanCounters c = cache->label_scan_counters();
  EXPECT_EQ(c.hits, 3u);
  EXPECT_EQ(c.misses, 4u);
  EXPECT_EQ(c.inserts, 3u);
  EXPECT_GT(SstCache::weigh(*column), 100u);  // a text weighs its characters
  EXPECT_GT(cache->artefact_usage(), SstCache::weigh(*rows) + 2 * SstCache::weigh(*column));  // + keys
  // Within the budget: a column heavier than the whole cache is not kept.
  auto small = SstCache::create(64);
  small->insert_label_column("t1", "A", "p", column);
  EXPECT_EQ(small->get_label_column("t1", "A", "p"), nullptr);
  EXPECT_EQ(small->artefact_usage(), 0u);
}

TEST(NodeCache, WeighsByFixedCharges) {
  EXPECT_EQ(NodeCache::weigh(std::nullopt), 32u);
  EXPECT_EQ(NodeCache::weigh(view({}, {})), 128u);
  EXPECT_EQ(NodeCache::weigh(view({"Note", "Tag"}, {{"title", "a"}, {"body", int64_t{1}}})), 272u);
  NodeCache cache(1000);
  cache.insert({1, "Note", nid(1)}, std::nullopt);
  EXPECT_EQ(cache.usage(), 68u);
  cache.insert({1, "Note", nid(1)}, std::nullopt);
  EXPECT_EQ(cache.usage(), 68u);
  EXPECT_EQ(cache.counters().inserts, 2u);
  auto hit = cache.get({1, "Note", nid(1)});
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->has_value());  // a cached "not found"
  EXPECT_FALSE(cache.get({2, "Note", nid(1)}).has_value());
  EXPECT_EQ(cache.counters().hits, 1u);
  EXPECT_EQ(cache.counters().misses, 1u);
}

TEST(NodeCache, EvictsOldestVersionsThenSmallestLabels) {
  NodeCache cache(4 * 68);  // four "not found" entries of a 4-byte label
  cache.insert({5, "Zzzz", nid(1)}, std::nullopt);
  cache.insert({3, "Bbbb", nid(1)}, std::nullopt);
  cache.insert({3, "Aaaa", nid(1)}, std::nullopt);
  cache.insert({5, "Aaaa", nid(1)}, std::nullopt);
  cache.insert({5, "Cccc", nid(1)}, std::nullopt);  // evicts version 3, label Aaaa
  EXPECT_FALSE(cache.get({3, "Aaaa", nid(1)}).has_value());
  EXPECT_TRUE(cache.get({3, "Bbbb", nid(1)}).has_value());
  cache.insert({5, "Dddd", nid(1)}, std::nullopt);  // then version 3, Bbbb
  EXPECT_FALSE(cache.get({3, "Bbbb", nid(1)}).has_value());
  EXPECT_EQ(cache.counters().evictions, 2u);
  // The smallest key, present again and larger: stored over budget at once.
  NodeCache one(68);
  one.insert({1, "Aaaa", nid(1)}, std::nullopt);
  one.insert({1, "Aaaa", nid(1)}, view({"Aaaa"}, {}));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_GT(one.usage(), one.budget());
}

Csr csr_of(uint64_t version, std::string type, size_t rows) {
  Csr c;
  c.edge_type = std::move(type);
  c.version = version;
  for (size_t i = 0; i < rows; ++i) c.append(nid(static_cast<uint8_t>(i / 2)), nid(static_cast<uint8_t>(i)), i, i % 3 == 0);
  return c;
}

// The source of a key: `rows` rows, from tables named `tables`. The Csrs above name none, so the
// default is shared with no cached one.
AdjacencyCache::SourceOf source_of(uint64_t rows = 0, std::string tables = "unshared") {
  return [rows, tables] { return AdjacencySource{tables, rows}; };
}

TEST(Csr, NeighborsAreTheNodesOwnRows) {
  const Csr c = csr_of(1, "T", 5);  // nodes 0: rows 0,1; 1: rows 2,3; 2: row 4
  EXPECT_EQ(c.offsets, (std::vector<uint64_t>{0, 2, 4, 5}));
  auto first = c.neighbors(nid(0));
  EXPECT_EQ(std::vector<core::NodeId>(first.partners.begin(), first.partners.end()),
            (std::vector<core::NodeId>{nid(0), nid(1)}));
  auto last = c.neighbors(nid(2));
  ASSERT_EQ(last.partners.size(), 1u);
  EXPECT_EQ(last.lsns[0], 4u);
  EXPECT_EQ(last.tombstones[0], 0u);
  EXPECT_TRUE(c.neighbors(nid(9)).partners.empty());
  EXPECT_TRUE(Csr{}.neighbors(nid(0)).partners.empty());
}

// A search from where the last one ended finds what a search from scratch finds, in whatever
// order the nodes are asked for: ascending (the walk's order), repeated, descending, absent
// (between, before and past the nodes), and from any place left before, past the end included.
// A node's rows appended at once, or some at once and the rest one by one, make the Csr that
// appending them one by one makes: offsets, rows and the tombstone count.
TEST(Csr, RowsAppendedANodeAtATimeAreTheRowsAppendedOneByOne) {
  const Csr one = csr_of(1, "T", 7);  // nodes 0..3, rows 0..6, tombstones at rows 0, 3 and 6
  Csr node;
  for (size_t first = 0; first < one.partners.size(); first += 2) {
    const size_t n = std::min<size_t>(2, one.partners.size() - first);
    const auto partners = std::span(one.partners).subspan(first, n);
    const auto lsns = std::span(one.lsns).subspan(first, n);
    const auto tombstones = std::span(one.tombstones).subspan(first, n);
    if (first == 2) {  // the node's last row follows by `append`
      node.append_node(one.node_ids[1], partners.first(1), lsns.first(1), tombstones.first(1));
      node.append(one.node_ids[1], partners[1], lsns[1], tombstones[1] != 0);
    } else {
      node.append_node(one.node_ids[first / 2], partners, lsns, tombstones);
    }
  }
  node.append_node(nid(9), {}, {}, {});  // no rows: no node
  EXPECT_EQ(node.node_ids, one.node_ids);
  EXPECT_EQ(node.offsets, one.offsets);
  EXPECT_EQ(node.partners, one.partners);
  EXPECT_EQ(node.lsns, one.lsns);
  EXPECT_EQ(node.tombstones, one.tombstones);
  EXPECT_EQ(node.tombstone_count, one.tombstone_count);
  EXPECT_EQ(one.tombstone_count, 3u);
}

TEST(Csr, PositionFromAnEarlierPlaceIsThePosition) {
  Csr c;
  for (uint8_t i = 2; i < 120; i += 2) c.append(nid(i), nid(1), 0, false);  // nodes 2, 4, .., 118
  std::vector<std::pair<const char*, std::vector<uint8_t>>> orders{
      {"ascending", {}}, {"ascending with gaps and repeats", {0, 2, 2, 3, 40, 41, 118, 118, 119, 200}},
      {"descending", {}}, {"random", {}}};
  for (uint8_t i = 0; i < 125; ++i) orders[0].second.push_back(i);
  for (int i = 124; i >= 0; --i) orders[2].second.push_back(static_cast<uint8_t>(i));
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) orders[3].second.push_back(static_cast<uint8_t>(rng() % 125));
  for (const auto& [name, nodes] : orders) {
    for (size_t start : {size_t{0}, size_t{1}, size_t{30}, c.node_ids.size() - 1, c.node_ids.size(), size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << name << ", from " << start);
      size_t from = start;
      for (uint8_t n : nodes) {
        SCOPED_TRACE(int{n});
        ASSERT_EQ(c.position(nid(n), from), c.position(nid(n)));
        const auto key = nid(n).halves();
        ASSERT_EQ(from, static_cast<size_t>(std::ranges::lower_bound(c.node_ids, key, {}, &core::NodeId::halves) -
                                            c.node_ids.begin()));
      }
    }
  }
  size_t from = 0;
  EXPECT_FALSE(Csr{}.position(nid(1), from));
}

TEST(AdjacencyCache, EvictsSmallestVersionThenTypeAndKeepsOversizedEntries) {
  const uint64_t w = csr_of(0, "A", 4).weight();
  AdjacencyCache cache(2 * w);
  auto build = [](uint64_t v, std::string t) {
    return [v, t] { return std::expected<Csr, StorageError>(csr_of(v, t, 4)); };
  };
  ASSERT_TRUE(cache.get_or_build({5, "A", 0}, source_of(), build(5, "A")).has_value());
  ASSERT_TRUE(cache.get_or_build({3, "B", 0}, source_of(), build(3, "B")).has_value());
  ASSERT_TRUE(cache.get_or_build({5, "B", 1}, source_of(), build(5, "B")).has_value());  // evicts (3, B)
  EXPECT_EQ(cache.get({3, "B", 0}), nullptr);
  EXPECT_NE(cache.get({5, "A", 0}), nullptr);
  EXPECT_EQ(cache.counters().evictions, 1u);
  auto big = cache.get_or_build({6, "C", 0}, source_of(), build(6, std::string(3 * w, 'C')));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GT(cache.usage(), cache.budget());
  // A failed build caches nothing.
  auto failed = cache.get_or_build({7, "D", 0}, source_of(), [] { return std::expected<Csr, StorageError>(std::unexpected(StorageError::invariant("x"))); });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(cache.get({7, "D", 0}), nullptr);
}

// Columns are built once per (key, property), share the Csrs' budget and leave in the same
// order: the smallest (version, edge type) first, whichever kind it is. A failed build caches
// nothing.
TEST(AdjacencyCache, ColumnsShareTheBudgetAndTheEvictionOrder) {
  auto column = [](std::string text) {
    EdgeColumn c;
    c.values = {core::PropertyValue(std::move(text)), std::nullopt};
    return c;
  };
  const uint64_t cw = column(std::string(100, 'x')).weight();
  const uint64_t w = csr_of(0, "A", 40).weight();
  ASSERT_GT(w, cw);
  AdjacencyCache cache(w + 2 * cw);
  int builds = 0;
  auto build = [&](std::string text) {
    return [&builds, text] {
      ++builds;
      EdgeColumn c;
      c.values = {core::PropertyValue(text), std::nullopt};
      return std::expected<EdgeColumn, StorageError>(std::move(c));
    };
  };
  ASSERT_TRUE(cache.get_or_build({5, "A", 0}, source_of(), [] { return std::expected<Csr, StorageError>(csr_of(5, "A", 40)); }));
  auto first = cache.column_or_build({4, "A", 0}, "p", build(std::string(100, 'a')));
  ASSERT_TRUE(first.has_value());
  auto again = cache.column_or_build({4, "A", 0}, "p", build(std::string(100, 'b')));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);  // kept: built once
  EXPECT_EQ(builds, 1);
  ASSERT_TRUE(cache.column_or_build({6, "A", 0}, "p", build(std::string(100, 'c'))));
  EXPECT_EQ(cache.usage(), w + 2 * cw);
  // Full: the next entry evicts the column of version 4, then the Csr of version 5.
  ASSERT_TRUE(cache.column_or_build({6, "A", 0}, "q", build(std::string(100, 'd'))));
  EXPECT_EQ(cache.counters().evictions, 1u);
  EXPECT_NE(cache.get({5, "A", 0}), nullptr);
  ASSERT_TRUE(cache.column_or_build({7, "A", 0}, "p", build(std::string(100, 'e'))));
  EXPECT_EQ(cache.counters().evictions, 2u);
  EXPECT_EQ(cache.get({5, "A", 0}), nullptr);
  EXPECT_EQ(builds, 4);
  ASSERT_TRUE(cache.column_or_build({4, "A", 0}, "p", build(std::string(100, 'f'))));  // gone: built again
  EXPECT_EQ(builds, 5);
  auto failed = cache.column_or_build({8, "A", 0}, "p", [&] {
    ++builds;
    return std::expected<EdgeColumn, StorageError>(std::unexpected(StorageError::invariant("x")));
  });
  EXPECT_FALSE(failed.has_value());
  ASSERT_TRUE(cache.column_or_build({8, "A", 0}, "p", build("g")));
  EXPECT_EQ(builds, 7);  // the failure was not kept
}

// Rent or buy: no build until the lookups through the tables have been charged the rows a
// build decodes; a failed build keeps the charges (the next lookup tries again), a built key
// drops them, and the charges of at most kChargedKeys keys are kept, the smallest dropped.
TEST(AdjacencyCache, BuildsOnceTheChargedLookupsReachTheBuildRows) {
  AdjacencyCache cache(1 << 20);
  const AdjacencyKey key{1, "T", 0};
  int builds = 0;
  auto build = [&]() -> std::expected<Csr, StorageError> {
    ++builds;
    return csr_of(1, "T", 3);
  };
  const uint64_t rows = 2 * AdjacencyCache::kLookupCharge + 10;
  ASSERT_EQ(cache.get_when_due(key, source_of(rows), build).value(), nullptr);
  cache.charge(key, 4);
  cache.charge(key, 5);
  EXPECT_EQ(cache.charged(key), rows - 1);
  ASSERT_EQ(cache.get_when_due(key, source_of(rows), build).value(), nullptr);
  EXPECT_EQ(builds, 0);
  cache.charge(key, 0);
  auto failed = cache.get_when_due(key, source_of(rows), [] { return std::expected<Csr, StorageError>(std::unexpected(StorageError::invariant("x"))); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(cache.charged(key), rows - 1 + AdjacencyCache::kLookupCharge);
  auto built = cache.get_when_due(key, source_of(rows), build);
  ASSERT_TRUE(built.has_value());
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ(cache.charged(key), 0u);
  EXPECT_EQ(cache.get_when_due(key, source_of(rows), build).value(), *built);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(cache.counters().builds, 1u);
  // A type without rows is built at its first lookup.
  EXPECT_NE(cache.get_when_due({1, "EMPTY", 0}, source_of(0), build).value(), nullptr);

  AdjacencyCache many(1 << 20);
  for (uint64_t v = 1; v <= AdjacencyCache::kChargedKeys + 1; ++v) many.charge({v, "T", 0}, 1);
  EXPECT_EQ(many.charged({1, "T", 0}), 0u);
  EXPECT_EQ(many.charged({2, "T", 0}), AdjacencyCache::kLookupCharge + 1);
  EXPECT_EQ(many.charged({AdjacencyCache::kChargedKeys + 1, "T", 0}), AdjacencyCache::kLookupCharge + 1);
}

// A version not cached takes the Csr of another version of its type and direction built from the
// same tables instead of building: an older one is moved under it with its columns (so it leaves
// after older versions), a newer one is shared where it is. Other tables, another direction or
// another type build their own.
TEST(AdjacencyCache, AVersionTakesTheCsrOfTheSameTables) {
  AdjacencyCache cache(1 << 20);
  int builds = 0;
  auto build = [&](uint64_t v, std::string tables) {
    return [&builds, v, tables]() -> std::expected<Csr, StorageError> {
      ++builds;
      Csr c = csr_of(v, "T", 4);
      c.tables = tables;
      return c;
    };
  };
  auto column = [] { return std::expected<EdgeColumn, StorageError>(EdgeColumn{{std::nullopt}}); };
  auto first = cache.get_or_build({2, "T", 0}, source_of(0, "a"), build(2, "a")).value();
  auto first_column = cache.column_or_build({2, "T", 0}, "p", column).value();
  const uint64_t usage = cache.usage();

  EXPECT_EQ(cache.get_when_due({3, "T", 0}, source_of(1000, "a"), build(3, "a")).value(), first);
  EXPECT_EQ(cache.get({2, "T", 0}), nullptr);
  EXPECT_EQ(cache.get({3, "T", 0}), first);
  EXPECT_EQ(cache.column_or_build({3, "T", 0}, "p", column).value(), first_column);
  EXPECT_EQ(cache.get_or_build({1, "T", 0}, source_of(0, "a"), build(1, "a")).value(), first);
  EXPECT_EQ(cache.get({3, "T", 0}), first);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(cache.usage(), usage);

  EXPECT_NE(cache.get_or_build({4, "T", 0}, source_of(0, "b"), build(4, "b")).value(), first);
  EXPECT_NE(cache.get_or_build({4, "T", 1}, source_of(0, "a"), build(4, "a")).value(), first);
  EXPECT_EQ(cache.get_when_due({4, "U", 0}, source_of(1000, "a"), build(4, "a")).value(), nullptr);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(AdjacencyCache, ConcurrentBuildsKeepTheFirstInsertedEntry) {
  AdjacencyCache cache(1 << 20);
  std::atomic<int> started{0};
  std::vector<std::shared_ptr<const Csr>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      auto r = cache.get_or_build({1, "T", 0}, source_of(), [&] {
        started.fetch_add(1);
        while (started.load() < 2) std::this_thread::yield();  // at least two builds overlap
        return std::expected<Csr, StorageError>(csr_of(1, "T", 3));
      });
      got[t] = r.value();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.get({1, "T", 0}), got[0]);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GE(cache.counters().builds, 2u);
}

TEST(SidecarIndexCache, InsertReplaceAndClear) {
  SidecarIndexCache cache;
  auto index = std::make_shared<ValueIndex>(ValueIndex{{"x", nid(1)}});
  cache.insert("L", "p", index);
  EXPECT_EQ(cache.get("L", "p"), index);
  EXPECT_EQ(cache.get("L", "q"), nullptr);
  cache.insert("L", "p", std::make_shared<ValueIndex>());
  EXPECT_TRUE(cache.get("L", "p")->empty());
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace velkor::storage
