// Write queries through the whole pipeline on memory:// namespaces (parse, plan, write executor,
// commit of the batch). Reported: rows/s = rows written per second.
//   - CREATE of 100,000 nodes from UNWIND;
//   - the same with `id` declared unique on P (every row probes the pending-inclusive state);
//     run at smaller sizes too, since each probe reads every node of the label;
//   - MATCH ... MERGE of 10,000 relationships between stored nodes, first creating them, then
//     matching them again.
//
//   build/bench/bench_query_writes --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/schema.h"
#include "query/exec/pipeline.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace {

using namespace velkor;

std::atomic<int> namespaces{0};

storage::GraphStore fresh_session() {
  auto opened = storage::open_store_uri("memory://bench-writes-" + std::to_string(namespaces++));
  auto s = storage::GraphStore::open(
      {.store = opened->store, .prefix = opened->paths.prefix, .namespace_name = opened->paths.namespace_});
  if (!s) std::abort();
  return std::move(*s);
}

// Declares P.id unique: the flush is the step that writes a manifest with a schema, and a flush
// of an empty memtable publishes nothing, so one placeholder node goes first.
void declare_unique_id(storage::GraphStore& s) {
  core::Schema schema;
  core::LabelDef p{"P", {}};
  p.properties.push_back(*core::PropertyDef::from_repr(
      core::PropertyDefRepr{"id", core::DataType{core::DataType::Kind::Int64, 0}, true, true, false}));
  schema.labels.emplace("P", std::move(p));
  std::array<std::uint8_t, 16> seed{};
  seed[0] = 0xff;
  const std::string seed_label[] = {"Seed"};
  if (!s.put_node(core::NodeId(seed), seed_label, {}, storage::kClientSchemaVersion) || !s.commit() ||
      !s.flush(std::move(schema))) {
    std::abort();
  }
}

void run(storage::GraphStore& s, const std::string& q, benchmark::State& state) {
  auto out = query::run_cypher(s, q, {});
  if (!out) state.SkipWithError(out.error().message.c_str());
}

void BM_CreateNodes(benchmark::State& state) {
  const auto n = state.range(0);
  const std::string q = "UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (:P {id: i})";
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_session();
    state.ResumeTiming();
    run(s, q, state);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateNodes)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CreateNodesUnique(benchmark::State& state) {
  const auto n = state.range(0);
  const std::string q = "UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (:P {id: i})";
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_session();
    declare_unique_id(s);
    state.ResumeTiming();
    run(s, q, state);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateNodesUnique)->Arg(1'000)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 relationships (a)-[:R]->(b) between 10,000 stored A nodes and 10,000 stored B nodes,
// paired by `id`. Arg 0: the MERGE creates them; arg 1: they exist and the MERGE matches them.
void BM_MatchMergeRelationships(benchmark::State& state) {
  constexpr int kRels = 10'000;
  const std::string merge = "MATCH (a:A), (b:B) WHERE a.id = b.id MERGE (a)-[:R]->(b)";
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_session();
    const std::string make = "UNWIND range(1, " + std::to_string(kRels) + ") AS i CREATE (:A {id: i}), (:B {id: i})";
    run(s, make, state);
    if (state.range(0) == 1) run(s, merge, state);
    state.ResumeTiming();
    run(s, merge, state);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRels) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchMergeRelationships)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
