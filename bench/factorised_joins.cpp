// Cyclic, two-hop and hash-join queries on the three execution paths: the walker, the factorised executor,
// and the factorised executor with the multiway join (VELKOR_FACTORIZE / VELKOR_WCOJ, read at
// each run). The graph: 10,000 Person nodes and power-law KNOWS edges (endpoints drawn as u^1.5 of a uniform u,
// so low ids are hubs), committed to a memory:// namespace and flushed to tables.
//
// Arguments: path (0 walker, 1 factorised, 2 factorised + multiway join), edge count. The
// 1,000,000-edge graph is built only with BENCH_LARGE=1 (it takes a while):
//
//   build/bench/bench_factorised_joins --benchmark_min_time=1x
//   BENCH_LARGE=1 build/bench/bench_factorised_joins --benchmark_filter=Triangle
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

#include "query/exec/pipeline.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace {

using namespace velkor;

constexpr int kNodes = 10'000;

const std::string kPerson[] = {"Person"};

core::NodeId node_id(std::uint32_t n) {
  std::array<std::uint8_t, 16> b{};
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return core::NodeId(b);
}

storage::GraphStore build_graph(std::int64_t edges) {
  auto opened = storage::open_store_uri("memory://bench-power-law-" + std::to_string(edges));
  if (!opened) std::abort();
  auto session = storage::GraphStore::open(
      {.store = opened->store, .prefix = opened->paths.prefix, .namespace_name = opened->paths.namespace_});
  if (!session) std::abort();
  for (int i = 0; i < kNodes; ++i) {
    core::PropertyMap props{{"name", core::PropertyValue("p" + std::to_string(i))},
                            {"age", core::PropertyValue(std::int64_t{18 + i % 60})}};
    if (!session->put_node(node_id(i), kPerson, std::move(props), storage::kClientSchemaVersion)) std::abort();
  }
  if (!session->commit()) std::abort();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&] { return static_cast<std::uint32_t>(kNodes * std::pow(u(rng), 1.5)) % kNodes; };
  for (std::int64_t i = 0; i < edges; ++i) {
    if (!session->put_edge("KNOWS", node_id(pick()), node_id(pick()), {}, storage::kClientSchemaVersion)) std::abort();
    if ((i + 1) % 50'000 == 0 && !session->commit()) std::abort();
  }
  if (!session->commit()) std::abort();
  // A graph of this size lives in tables: the runs read the flushed node and edge tables.
  if (!session->flush()) std::abort();
  return std::move(*session);
}

storage::GraphStore& graph(std::int64_t edges) {
  static std::map<std::int64_t, storage::GraphStore> graphs;
  auto it = graphs.find(edges);
  if (it == graphs.end()) it = graphs.emplace(edges, build_graph(edges)).first;
  return it->second;
}

void set_path(std::int64_t path) {
  setenv("VELKOR_FACTORIZE", path >= 1 ? "1" : "0", 1);
  setenv("VELKOR_WCOJ", path == 2 ? "1" : "0", 1);
}

void run(benchmark::State& state, std::string_view text) {
  const std::int64_t path = state.range(0), edges = state.range(1);
  if (edges > 100'000 && !std::getenv("BENCH_LARGE")) {
    state.SkipWithError("set BENCH_LARGE=1 for the 1,000,000-edge graph");
    return;
  }
  storage::GraphStore& session = graph(edges);
  set_path(path);
  std::int64_t answer = 0;
  for (auto _ : state) {
    auto out = query::run_cypher(session, text, {});
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    const query::RuntimeValue* n = out->rows.empty() ? nullptr : out->rows.front().get("n");
    answer = n && n->get_if<std::int64_t>() ? *n->get_if<std::int64_t>()
                                            : static_cast<std::int64_t>(out->rows.size());
  }
  state.counters["answer"] = static_cast<double>(answer);
  state.SetLabel(path == 0 ? "walker" : path == 1 ? "factorised" : "factorised+multiway");
}

void BM_TriangleCount(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS n");
}

void BM_FourCycleCount(benchmark::State& state) {
  run(state,
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)-[:KNOWS]->(a) "
      "RETURN count(*) AS n");
}

void BM_TwoHopTopTen(benchmark::State& state) {
  run(state,
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.age = 30 "
      "RETURN a.name AS a, c.name AS c ORDER BY c.age DESC, c.name, a.name LIMIT 10");
}

// A decorrelated pattern predicate: the semi join probes with a two-hop expansion's chunk.
void BM_HashSemiJoin(benchmark::State& state) {
  run(state,
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.age = 30 "
      "AND (c)-[:KNOWS]->(:Person) RETURN count(*) AS n");
}

// An equi-join of two patterns: one side's rows are hashed, the other side probes as a chunk.
void BM_HashJoin(benchmark::State& state) {
  run(state,
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (d:Person) "
      "WHERE a.age = 30 AND d.age < 40 AND d.name = c.name RETURN count(*) AS n");
}

void paths(benchmark::internal::Benchmark* b) {
  for (std::int64_t edges : {100'000, 1'000'000}) {
    for (std::int64_t path : {0, 1, 2}) b->Args({path, edges});
  }
  b->ArgNames({"path", "edges"})->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_TriangleCount)->Apply(paths);
BENCHMARK(BM_FourCycleCount)->Apply(paths);
BENCHMARK(BM_TwoHopTopTen)->Apply(paths);
BENCHMARK(BM_HashSemiJoin)->Apply(paths);
BENCHMARK(BM_HashJoin)->Apply(paths);

}  // namespace

BENCHMARK_MAIN();
