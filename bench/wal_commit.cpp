// Staging and committing node upserts through the writer session: 100,000 upserts in batches of
// 1,000 (one WAL segment and one manifest per batch) against an in-memory store and a local
// directory (file://, with its flushes to disk). Each iteration starts from an empty namespace;
// the rate counter is over wall time, which is what a writer waits for.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/objstore/local/local_store.h"
#include "platform/objstore/memory_store.h"
#include "storage/ingest/writer_session.h"

namespace {

using namespace velkor;

constexpr int kUpserts = 100000;
constexpr int kBatch = 1000;

core::NodeId node_id(uint64_t n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return core::NodeId(b);
}

void stage_and_commit(benchmark::State& state, storage::WriterSession& session) {
  for (int done = 0; done < kUpserts; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      const int n = done + i;
      storage::NodeWriteRecord rec{{{"name", "node-" + std::to_string(n)}, {"rank", int64_t{n}}}, 1, {}};
      auto lsn = session.upsert_node("Person", node_id(static_cast<uint64_t>(n)), rec);
      if (!lsn) state.SkipWithError(lsn.error().to_string().c_str());
    }
    auto receipt = session.commit_batch();
    if (!receipt) state.SkipWithError(receipt.error().to_string().c_str());
  }
}

void BM_CommitNodeUpsertsMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = storage::WriterSession::open("", "bench", std::make_shared<platform::objstore::InMemoryObjectStore>());
    state.ResumeTiming();
    stage_and_commit(state, *session);
  }
  state.counters["upserts_per_s"] = benchmark::Counter(kUpserts, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CommitNodeUpsertsLocal(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("velkor-bench-wal-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    auto store = platform::objstore::LocalFileObjectStore::open(root.string());
    auto session = storage::WriterSession::open("", "bench", *store);
    state.ResumeTiming();
    stage_and_commit(state, *session);
  }
  std::filesystem::remove_all(root);
  state.counters["upserts_per_s"] = benchmark::Counter(kUpserts, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CommitNodeUpsertsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitNodeUpsertsLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
