// Read queries through the whole pipeline (parse, plan, optimise, walk) on a generated social
// graph of 10,000 persons and 100,000 KNOWS friendships, committed to a memory:// namespace;
// argument 0 reads it from the memtable, 1 from the tables a flush wrote.
//
// Reported per benchmark: items_per_second = queries per second; rows/s = result rows per second
// (for counting queries, the rows counted).
//
//   build/bench/bench_query_walker --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "query/exec/pipeline.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace {

using namespace velkor;

constexpr int kPersons = 10'000;
// Draws average 100,000 / 10,000 = 10 outgoing friendships per person, so a two-hop count meets
// roughly 10 x 10 = 100 matches. Changing either constant changes the work per query as well as
// the size of the graph.
constexpr int kFriendships = 100'000;

const std::string kPerson[] = {"Person"};

// Packs n big-endian into the last four bytes and leaves the first twelve zero: n = 258 gives
// b[14] = 1 and b[15] = 2. Different n give different ids, so the queries can name a stored person
// from its number alone.
core::NodeId person_id(std::uint32_t n) {
  std::array<std::uint8_t, 16> b{};
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return core::NodeId(b);
}

storage::GraphStore build_graph(bool flushed) {
  // Two URIs give the two graphs separate namespaces.
  auto opened = storage::open_store_uri(flushed ? "memory://bench-social-flushed" : "memory://bench-social");
  if (!opened) std::abort();
  auto session = storage::GraphStore::open(
      {.store = opened->store, .prefix = opened->paths.prefix, .namespace_name = opened->paths.namespace_});
  if (!session) std::abort();
  // The fixed seed makes both graphs draw the same friendships, so arguments 0 and 1 compare the
  // same data.
  std::mt19937_64 rng(42);
  for (int i = 0; i < kPersons; ++i) {
    // Ages run from 18 to 77. The filter age > 60 keeps the 17 ages from 61 to 77, each held by
    // 166 persons, so that scan returns 2,822 rows.
    core::PropertyMap props{{"name", core::PropertyValue("p" + std::to_string(i))},
                            {"age", core::PropertyValue(std::int64_t{18 + i % 60})}};
    if (!session->put_node(person_id(i), kPerson, std::move(props), storage::kClientSchemaVersion)) std::abort();
  }
  if (!session->commit()) std::abort();
  for (int i = 0; i < kFriendships; ++i) {
    // Draws are independent: a pair may repeat, and a may equal b.
    auto a = static_cast<std::uint32_t>(rng() % kPersons);
    auto b = static_cast<std::uint32_t>(rng() % kPersons);
    core::PropertyMap props{{"since", core::PropertyValue(std::int64_t{2000 + i % 20})}};
    if (!session->put_edge("KNOWS", person_id(a), person_id(b), std::move(props), storage::kClientSchemaVersion)) {
      std::abort();
    }
    // The last commit falls on i = 99,999 because kFriendships is a multiple of 20,000. With
    // another count, the remaining edges would need a commit of their own before the flush.
    if ((i + 1) % 20'000 == 0 && !session->commit()) std::abort();
  }
  if (flushed && !session->flush()) std::abort();
  return std::move(*session);
}

// Argument 0: the graph held in the memtable; 1: the graph flushed to tables.
storage::GraphStore& graph(bool flushed) {
  // The first call builds both graphs, whichever one it asks for. run() calls graph() ahead of its
  // timed loop, so this cost stays out of the measurements.
  static storage::GraphStore in_memtable = build_graph(false);
  static storage::GraphStore in_tables = build_graph(true);
  return flushed ? in_tables : in_memtable;
}

query::RuntimeValue id_text(std::uint32_t n) { return query::RuntimeValue(person_id(n).to_string()); }

// Times params_for together with the query. The index passed to it restarts at 0 on each call of
// run(), so every run steps through the same sequence of parameters.
void run(benchmark::State& state, std::string_view text, auto&& params_for) {
  storage::GraphStore& session = graph(state.range(0) != 0);
  std::uint64_t rows = 0;
  std::uint32_t i = 0;
  for (auto _ : state) {
    query::Params params = params_for(i++);
    auto out = query::run_cypher(session, text, params);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    // A counting query returns a single row whose n holds the count: n = 230 adds 230 rows, not 1.
    // The name n is therefore reserved for counts; an integer column called n in an ordinary
    // result would have its first value added in place of the number of rows.
    const query::RuntimeValue* n = out->rows.empty() ? nullptr : out->rows.front().get("n");
    if (n && n->get_if<std::int64_t>()) {
      rows += static_cast<std::uint64_t>(*n->get_if<std::int64_t>());
    } else {
      rows += out->rows.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

query::Params no_params(std::uint32_t) { return {}; }

void BM_ReturnOne(benchmark::State& state) { run(state, "RETURN 1 AS one", no_params); }

void BM_LabelScanWithFilter(benchmark::State& state) {
  run(state, "MATCH (p:Person) WHERE p.age > 60 RETURN p.name AS name", no_params);
}

void BM_TwoHopCount(benchmark::State& state) {
  // 7919 shares no factor with 10,000, so successive queries start from different persons (0,
  // 7919, 5838, ...) and visit all of them before repeating. Once the 32-bit product wraps, the
  // order changes but the modulo keeps ids in range.
  run(state, "MATCH (a:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS n",
      [](std::uint32_t i) { return query::Params{{"id", id_text((i * 7919) % kPersons)}}; });
}

void BM_ShortestPath(benchmark::State& state) {
  run(state,
      "MATCH (a:Person {_id: $a}), (b:Person {_id: $b}) "
      "MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN length(p) AS len",
      [](std::uint32_t i) {
        // The + 1 gives b the opposite parity to a, so the two ends never coincide: i = 0 gives 0
        // and 1, i = 1 gives 7919 and 4730.
        return query::Params{{"a", id_text((i * 7919) % kPersons)}, {"b", id_text((i * 104729 + 1) % kPersons)}};
      });
}

// This query reads nothing from the graph, so the flushed variant would add no information.
BENCHMARK(BM_ReturnOne)->Arg(0);
BENCHMARK(BM_LabelScanWithFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHopCount)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShortestPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
