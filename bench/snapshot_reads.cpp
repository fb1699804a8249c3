// Snapshot reads against flushed tables, warm and cold: edge lookups of one node through the
// edge tables (with properties) and through the CSR adjacency (topology), 1-hop expansion over
// the CSR, node lookups by id, the label scan of 1,000,000 nodes, and the selective scan of a
// small label (10,000 P nodes flushed into the same table) by an equality on one property, each
// on a new snapshot as every query takes one. Goals: at least 200,000 table-path and 1,000,000
// CSR-path lookups per second on a 1,000,000-edge table, a label scan of at least 1,000,000 rows
// per second, warm, and the selective scan within 1 ms once the table's label rows and the
// property's column are cached. A topology lookup on a new session reads the node's rows from
// the table, not the whole type: the cold CSR-path lookup within a fifth of the type's Csr
// build (BM_AdjacencyBuild). Throughput is reported as items/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/snapshot.h"

namespace {

using velkor::core::NodeId;
using namespace velkor::storage;

constexpr uint64_t kSources = 100000;  // x 10 partners = 1,000,000 edges
constexpr uint64_t kDegree = 10;
constexpr uint64_t kNodes = 1000000;
constexpr uint64_t kSmall = 10000;  // P nodes beside the N nodes

NodeId make_id(uint64_t hi, uint64_t lo) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    b[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return NodeId(b);
}
NodeId source(uint64_t i) { return make_id(i * 0x9E3779B97F4A7C15ull, i); }
NodeId node(uint64_t i) { return make_id(i * 0xC2B2AE3D27D4EB4Full, i); }

// One namespace, flushed once: 1,000,000 LINKS edges with a property each, 1,000,000 N nodes.
struct Graph {
  std::shared_ptr<velkor::platform::objstore::InMemoryObjectStore> store =
      std::make_shared<velkor::platform::objstore::InMemoryObjectStore>();
  std::optional<WriterSession> session;

  Graph() {
    setenv("VELKOR_NODE_CACHE", "0", 1);  // lookups measure the table path, not the node cache
    open();
    std::mt19937_64 rng(1);
    for (uint64_t s = 0; s < kSources; ++s) {
      for (uint64_t j = 0; j < kDegree; ++j) {
        EdgeWriteRecord r{{{"w", static_cast<int64_t>(j)}}, 1};
        (void)session->upsert_edge("LINKS", source(s), make_id(rng(), rng()), r);
      }
    }
    for (uint64_t n = 0; n < kNodes; ++n) {
      NodeWriteRecord r{{{"v", static_cast<int64_t>(n)}, {"name", "node"}}, 1, {}};
      (void)session->upsert_node(std::string("N"), node(n), r);
    }
    for (uint64_t n = 0; n < kSmall; ++n) {
      NodeWriteRecord r{{{"num", static_cast<int64_t>(n)}, {"name", "person"}}, 1, {}};
      (void)session->upsert_node(std::string("P"), make_id(n, 0x5050), r);
    }
    auto f = session->flush({});
    if (!f) std::abort();
    open();
  }
  void open() {
    session.reset();
    session.emplace(std::move(*WriterSession::open("", "bench", store)));
  }
};

Graph& graph() {
  static Graph g;
  return g;
}

// Topology lookups until the snapshot's session has built the LINKS Csr: the lookups of a type
// read its tables until they have paid for the build.
void build_links_adjacency(const Snapshot& snap) {
  for (uint64_t s = 0; snap.adjacency()->counters().builds == 0 && s < kSources; ++s) {
    (void)snap.sorted_partners("LINKS", source(s), EdgeDirection::Outgoing);
  }
  if (snap.adjacency()->counters().builds == 0) std::abort();
}

void BM_EdgeLookupTablePathWarm(benchmark::State& state) {
  auto snap = graph().session->snapshot();
  std::mt19937_64 rng(2);
  (void)snap.out_edges("LINKS", source(0));
  for (auto _ : state) {
    auto e = snap.out_edges("LINKS", source(rng() % kSources));
    if (!e || e->size() != kDegree) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeLookupTablePathWarm);

void BM_EdgeLookupTablePathCold(benchmark::State& state) {
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto snap = graph().session->snapshot();
    snap.set_sst_cache(SstCache::create(256 << 20));  // nothing fetched or opened yet
    auto e = snap.out_edges("LINKS", source(rng() % kSources));
    if (!e) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeLookupTablePathCold)->Unit(benchmark::kMillisecond);

void BM_EdgeLookupCsrPathWarm(benchmark::State& state) {
  auto snap = graph().session->snapshot();
  std::mt19937_64 rng(4);
  build_links_adjacency(snap);
  for (auto _ : state) {
    auto e = snap.edge_topology("LINKS", source(rng() % kSources), EdgeDirection::Outgoing);
    if (!e || e->size() != kDegree) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeLookupCsrPathWarm);

void BM_EdgeLookupCsrPathCold(benchmark::State& state) {
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    state.PauseTiming();
    graph().open();  // a new session: an empty adjacency cache, table bytes not fetched
    auto snap = graph().session->snapshot();
    state.ResumeTiming();
    auto e = snap.edge_topology("LINKS", source(rng() % kSources), EdgeDirection::Outgoing);
    if (!e) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeLookupCsrPathCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the cold lookup used to pay, and a whole-type walk still pays on a new session: the
// fetch and the Csr build of the whole type.
void BM_AdjacencyBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    graph().open();
    auto snap = graph().session->snapshot();
    state.ResumeTiming();
    auto csr = snap.tables_only_adjacency("LINKS", EdgeDirection::Outgoing);
    if (!csr || !*csr) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneHopExpansionCsr(benchmark::State& state) {
  auto snap = graph().session->snapshot();
  build_links_adjacency(snap);
  uint64_t edges = 0;
  for (auto _ : state) {
    for (uint64_t s = 0; s < kSources; ++s) {
      auto p = snap.sorted_partners("LINKS", source(s), EdgeDirection::Outgoing);
      edges += p ? p->size() : 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(edges));
}
BENCHMARK(BM_OneHopExpansionCsr)->Unit(benchmark::kMillisecond);

void BM_LookupNodeByIdWarm(benchmark::State& state) {
  std::mt19937_64 rng(6);
  auto snap = graph().session->snapshot();
  (void)snap.lookup_node("N", node(0));
  for (auto _ : state) {
    auto n = snap.lookup_node("N", node(rng() % kNodes));
    if (!n || !n->has_value()) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeByIdWarm);

void BM_LookupNodeByIdCold(benchmark::State& state) {
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto snap = graph().session->snapshot();
    snap.set_sst_cache(SstCache::create(1 << 30));
    auto n = snap.lookup_node("N", node(rng() % kNodes));
    if (!n || !n->has_value()) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeByIdCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LabelScanWarm(benchmark::State& state) {
  auto snap = graph().session->snapshot();
  (void)snap.scan_label("N");
  uint64_t rows = 0;
  for (auto _ : state) {
    auto nodes = snap.scan_label("N");
    if (!nodes || nodes->size() != kNodes) state.SkipWithError("scan failed");
    rows += nodes ? nodes->size() : 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_LabelScanWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelectiveLabelScanNewSnapshot(benchmark::State& state) {
  std::mt19937_64 rng(8);
  (void)graph().session->snapshot().scan_label("P", std::vector{PropertyPredicate::eq("num", StatScalar::int64(0))});
  for (auto _ : state) {
    auto snap = graph().session->snapshot();
    const std::vector predicate{PropertyPredicate::eq("num", StatScalar::int64(static_cast<int64_t>(rng() % kSmall)))};
    auto nodes = snap.scan_label("P", predicate);
    if (!nodes || nodes->size() != 1) state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectiveLabelScanNewSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
