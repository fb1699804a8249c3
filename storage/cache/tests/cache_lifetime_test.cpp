// A decoded artefact handed out by a cache hit stays alive for its holder after the cache
// evicts it: the hit must share ownership, not lend a pointer into the cache's entry.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "storage/cache/adjacency.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/sst/edges/writer.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

using test_ids::nid;

// One cache and one kind of artefact: `insert(i)` caches artefact i (0 is the one held) and
// returns an owning handle to it; `hit(i)` is the cache's lookup; `read` touches every part of
// an artefact, so that a freed one shows under AddressSanitizer.
struct Kind {
  const char* name;
  // Each handle is erased to `const void` but keeps its control block, so ownership still counts
  // and the last release destroys the object as its real type.
  std::function<std::shared_ptr<const void>(int)> insert;
  // Null means a miss; the node cache's empty optional is turned into null to match.
  std::function<std::shared_ptr<const void>(int)> hit;
  // The pointer must come from the same Kind, since each lambda casts it back to its own type
  // unchecked.
  std::function<size_t(const void*)> read;
};

// A reader over a freshly written one-row table. `to_vector` copies the bytes, so the reader does
// not lean on the writer's result, which dies on return.
std::shared_ptr<const EdgeSstReader> edge_reader() {
  std::vector<EdgeSstRecord> rows(1);
  rows[0].key = nid(1);
  rows[0].partner = nid(2);
  rows[0].lsn = 1;
  auto table = EdgeSstWriter::write("T", nullptr, rows, SstKind::EdgesFwd);
  EXPECT_TRUE(table.has_value());
  return std::make_shared<const EdgeSstReader>(*EdgeSstReader::open(platform::Bytes(table->bytes.to_vector())));
}

// Eight nodes with one row each, n to n + 1. Only the version depends on i, so a budget of
// `csr(0).weight()` has room for one of them; `neighbors(nid(3))` gives one partner.
Csr csr(int i) {
  Csr c;
  c.edge_type = "T";
  c.version = static_cast<uint64_t>(i);
  for (uint8_t n = 0; n < 8; ++n) c.append(nid(n), nid(static_cast<uint8_t>(n + 1)), 1, false);
  return c;
}

TEST(CacheLifetime, AHitKeepsItsArtefactAliveThroughEviction) {
  // Shared by the five table kinds below. The budget must hold at least one artefact of each, or
  // the first hit finds nothing, yet not 65 of them.
  auto sst = SstCache::create(2048);
  auto adjacency = AdjacencyCache::create(csr(0).weight());  // one entry at a time
  // Even an empty view weighs 128, so fewer than eight entries fit.
  auto nodes = NodeCache::create(1024);
  auto key = [](int i) { return "table-" + std::to_string(i); };
  // i is the version. The smallest version is evicted first, so artefact 0 goes before those
  // inserted after it.
  auto adjacency_key = [](int i) { return AdjacencyKey{static_cast<uint64_t>(i), "T", 0}; };
  const std::vector<Kind> kinds = {
      {"adjacency CSR",
       [&](int i) -> std::shared_ptr<const void> {
         // `csr` names no tables, so "unshared" matches no cached Csr. With a match, version 1
         // would take over the Csr of version 0 instead of building, and artefact 0 would never be
         // freed.
         return *adjacency->get_or_build(
             adjacency_key(i), [] { return AdjacencySource{"unshared", 0}; }, [&]() -> std::expected<Csr, StorageError> { return csr(i); });
       },
       [&](int i) -> std::shared_ptr<const void> { return adjacency->get(adjacency_key(i)); },
       [](const void* p) { return static_cast<const Csr*>(p)->neighbors(nid(3)).partners.size(); }},
      {"node cache view",
       [&](int i) -> std::shared_ptr<const void> {
         auto v = std::make_shared<const NodeView>(NodeView{nid(1), {"L"}, {{"p", core::PropertyValue(std::string(64, 'x'))}}, 1, 1});
         // i is the version here too, which puts artefact 0 first in the eviction order.
         nodes->insert_shared(NodeCacheKey{static_cast<uint64_t>(i), "L", nid(1)}, v);
         return v;
       },
       [&](int i) -> std::shared_ptr<const void> { return nodes->get_shared(static_cast<uint64_t>(i), "L", nid(1)).value_or(nullptr); },
       [](const void* p) { return static_cast<const NodeView*>(p)->properties.size(); }},
      {"edge table reader",
       [&](int i) -> std::shared_ptr<const void> {
         auto r = edge_reader();
         sst->insert_edge_reader(key(i), r);
         return r;
       },
       [&](int i) -> std::shared_ptr<const void> { return sst->get_edge_reader(key(i)); },
       [](const void* p) { return static_cast<const EdgeSstReader*>(p)->decode_all()->size(); }},
      {"bloom filter",
       [&](int i) -> std::shared_ptr<const void> {
         auto b = std::make_shared<const BloomFilter>(4);
         sst->insert_bloom(key(i), b);
         return b;
       },
       [&](int i) -> std::shared_ptr<const void> { return sst->get_bloom(key(i)); },
       [](const void* p) { return static_cast<const BloomFilter*>(p)->blocks().size(); }},
      {"decoded node table",
       [&](int i) -> std::shared_ptr<const void> {
         auto t = std::make_shared<DecodedNodeTable>();
         t->table.bytes = platform::Bytes(std::vector<uint8_t>(64, 1));
         // The table is filled through a mutable pointer, then moved into a const one, so `t` is
         // left owning nothing.
         std::shared_ptr<const DecodedNodeTable> shared = std::move(t);
         sst->insert_node_table(key(i), shared);
         return shared;
       },
       [&](int i) -> std::shared_ptr<const void> { return sst->get_node_table(key(i)); },
       [](const void* p) { return static_cast<const DecodedNodeTable*>(p)->table.bytes.size(); }},
      {"label rows",
       [&](int i) -> std::shared_ptr<const void> {
         auto r = std::make_shared<const NodeLabelRows>(NodeLabelRows{std::vector<NodeLabelRows::Row>(8), {{"L"}}});
         sst->insert_label_rows(key(i), "L", r);
         return r;
       },
       [&](int i) -> std::shared_ptr<const void> { return sst->get_label_rows(key(i), "L"); },
       [](const void* p) { return static_cast<const NodeLabelRows*>(p)->rows.size(); }},
      {"label column",
       [&](int i) -> std::shared_ptr<const void> {
         auto c = std::make_shared<const NodeLabelColumn>(
             NodeLabelColumn{std::vector<std::optional<core::PropertyValue>>(8, core::PropertyValue(std::string(32, 'c')))});
         sst->insert_label_column(key(i), "L", "p", c);
         return c;
       },
       [&](int i) -> std::shared_ptr<const void> { return sst->get_label_column(key(i), "L", "p"); },
       [](const void* p) { return static_cast<const NodeLabelColumn*>(p)->values.size(); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Watches without owning, so it expires as soon as the last real owner is gone.
    std::weak_ptr<const void> watch;
    size_t want = 0;
    {
      // This handle must end with the block: if it lived on, it would keep the artefact alive by
      // itself and the check on `watch` would prove nothing about the hit.
      auto inserted = k.insert(0);
      watch = inserted;
      want = k.read(inserted.get());
    }  // from here on only the cache owns artefact 0, until the hit below shares it
    std::shared_ptr<const void> held = k.hit(0);
    ASSERT_NE(held, nullptr);
    for (int i = 1; i <= 64; ++i) k.insert(i);  // newer, heavier than the budget together
    // Must hold before `watch` is checked, since a cache still owning artefact 0 would keep it
    // alive whatever the hit returned.
    ASSERT_EQ(k.hit(0), nullptr) << "artefact 0 was not evicted";
    EXPECT_FALSE(watch.expired()) << "the hit's handle does not keep the artefact alive";
    // Reads through the held handle after eviction; the size must match the one taken before, for
    // example 64 for the decoded node table.
    EXPECT_EQ(k.read(held.get()), want);
  }
}

}  // namespace
}  // namespace velkor::storage
