// Committing a bulk load's batches into the writer's memtable: 600,000 node upserts and then
// 1,400,000 edge upserts (edges listed by source, to targets all over the key space) in batches
// of 50,000 against an in-memory store. Staging is outside the timing. BM_CommitBatches times the
// commits (log segment, its put into memory, and applying the batch to the memtable, which is
// most of it). Counters: committed rows per second, and resident bytes per committed row (the
// memtable and the logged segments).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/objstore/memory_store.h"
#include "storage/ingest/writer_session.h"

namespace {

using namespace velkor;

constexpr uint64_t kNodes = 600'000;
constexpr uint64_t kEdges = 1'400'000;
constexpr uint64_t kBatch = 50'000;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

core::NodeId node_id(uint64_t n) {  // hashed, as generated ids are
  std::array<uint8_t, 16> b{};
  const uint64_t hi = mix(n), lo = mix(n + 0x9e3779b97f4a7c15ULL);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return core::NodeId(b);
}

size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Stages and commits every row; only the commits are timed.
std::unique_ptr<storage::WriterSession> load(benchmark::State& state) {
  auto opened = storage::WriterSession::open("", "bench", std::make_shared<platform::objstore::InMemoryObjectStore>());
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return nullptr;
  }
  auto session = std::make_unique<storage::WriterSession>(std::move(*opened));
  uint64_t staged = 0;
  auto stage = [&](const std::expected<uint64_t, storage::StorageError>& lsn) {
    if (!lsn) state.SkipWithError(lsn.error().to_string().c_str());
    if (++staged % kBatch != 0 && staged != kNodes + kEdges) return;
    state.ResumeTiming();
    auto receipt = session->commit_batch();
    state.PauseTiming();
    if (!receipt) state.SkipWithError(receipt.error().to_string().c_str());
  };
  for (uint64_t n = 0; n < kNodes; ++n) {
    storage::NodeWriteRecord rec{{{"name", "person-" + std::to_string(n)}, {"rank", static_cast<int64_t>(n)}}, 1, {}};
    stage(session->upsert_node("Person", node_id(n), std::move(rec)));
  }
  const storage::EdgeWriteRecord rec{{{"weight", int64_t{1}}}, 1};
  for (uint64_t e = 0; e < kEdges; ++e) {
    stage(session->upsert_edge(e < kEdges / 2 ? "KNOWS" : "HAS_TAG", node_id(e / 4), node_id(mix(e) % kNodes), rec));
  }
  return session;
}

void BM_CommitBatches(benchmark::State& state) {
  size_t per_row = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = resident_bytes();
    auto session = load(state);
    per_row = (resident_bytes() - before) / (kNodes + kEdges);
    session.reset();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(kNodes + kEdges, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["resident_per_row"] = static_cast<double>(per_row);
}

BENCHMARK(BM_CommitBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
