// Flushing a memtable of 100,000 nodes (five properties each, one label) and 300,000 edges
// (three edges per node over two edge types, one property each) to an in-memory store and a
// local directory (file://). Staging and committing the data is outside the timing; each
// iteration times one WriterSession::flush. Counters: rows per second over wall time, bytes
// written (table bodies and side-cars), the resident set size just before the flush and the
// process's peak resident set size (the flush's own need is the difference when positive).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/objstore/local/local_store.h"
#include "platform/objstore/memory_store.h"
#include "storage/ingest/writer_session.h"

namespace {

using namespace velkor;

// Each iteration opens a writer session on a new store, stages and commits the same generated
// graph, and then flushes it with the clock running. Ids, properties and edge targets all come
// from counters, so both kinds of store get identical input. The benchmarks differ just in the
// factory they hand to the shared driver, which calls it once per iteration. Sizes are read
// afterwards from the manifest that the flush returns.
constexpr uint64_t kNodes = 100000;
constexpr uint64_t kEdgesPerNode = 3;
constexpr uint64_t kBatch = 50000;

// The whole of n sits big-endian in bytes 8 to 15, so ids stay unique whatever byte 0 holds. Byte
// 0 takes bits 24 to 31 of the product: n = 1 gives 0x9E and n = 2 gives 0x3C, so consecutive
// nodes land far apart in id order.
core::NodeId node_id(uint64_t n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[0] = static_cast<uint8_t>(n * 2654435761u >> 24);  // ids spread over the key space
  return core::NodeId(b);
}

// Declares just the indexed `name`; the other four node properties and both edge types that fill()
// writes have no entry here. The result of from_repr is dereferenced unchecked, so each definition
// must be a valid one.
core::Schema schema() {
  core::Schema s;
  auto def = [](std::string name, core::DataType::Kind k, bool indexed) {
    return *core::PropertyDef::from_repr({std::move(name), {k, 0}, true, false, indexed});
  };
  s.labels["Person"] = core::LabelDef{"Person", {def("name", core::DataType::Kind::Utf8, true)}};
  return s;
}

void fill(benchmark::State& state, storage::WriterSession& session) {
  uint64_t staged = 0;
  // The counter runs on across the node and edge loops, so a batch boundary depends on total rows,
  // not on the kind of row.
  auto commit_every = [&] {
    if (++staged % kBatch != 0) return;
    if (auto r = session.commit_batch(); !r) state.SkipWithError(r.error().to_string().c_str());
  };
  for (uint64_t n = 0; n < kNodes; ++n) {
    storage::NodeWriteRecord rec{{{"name", "person-" + std::to_string(n)},
                                  {"rank", static_cast<int64_t>(n)},
                                  {"score", static_cast<double>(n) / 7.0},
                                  {"city", "city-" + std::to_string(n % 1000)},
                                  {"active", n % 3 == 0}},
                                 1,
                                 {}};
    if (auto lsn = session.upsert_node("Person", node_id(n), rec); !lsn) state.SkipWithError(lsn.error().to_string().c_str());
    commit_every();
  }
  for (uint64_t n = 0; n < kNodes; ++n) {
    for (uint64_t k = 1; k <= kEdgesPerNode; ++k) {
      storage::EdgeWriteRecord rec{{{"weight", static_cast<int64_t>(k)}}, 1};
      // k = 1 gives FOLLOWS and k = 2 or 3 gives KNOWS, so 100,000 and 200,000 edges. The modulo
      // keeps each target an existing node, and the k term keeps a node's three targets apart:
      // node 0 points to 7919, 15838 and 23757.
      auto lsn = session.upsert_edge(k == 1 ? "FOLLOWS" : "KNOWS", node_id(n), node_id((n * 31 + k * 7919) % kNodes), rec);
      if (!lsn) state.SkipWithError(lsn.error().to_string().c_str());
      commit_every();
    }
  }
  // Commits any remainder. With the present constants 400,000 rows make exactly eight full
  // batches, so this matters once the counts stop dividing evenly.
  if (auto r = session.commit_batch(); !r) state.SkipWithError(r.error().to_string().c_str());
}

// Sums over the whole manifest, which equals one flush's output because the session started on a
// new store. The bloom filter and label index are optional for a table and count only when
// present.
uint64_t bytes_written(const storage::Manifest& m) {
  uint64_t total = 0;
  for (const auto& d : m.ssts) {
    total += d.size_bytes;
    if (d.bloom) total += d.bloom->size_bytes;
    if (d.label_index) total += d.label_index->size_bytes;
    for (const auto& e : d.equality_property_indices) total += e.size_bytes;
  }
  return total;
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first two fields are total and resident size in pages. A partial parse resets the count,
    // so failure reads as 0 MiB.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void run(benchmark::State& state, const std::function<platform::objstore::ObjectStorePtr()>& make_store) {
  uint64_t written = 0;
  uint64_t rows = 0;
  double before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = storage::WriterSession::open("", "bench", make_store());
    if (!session) {
      state.SkipWithError(session.error().to_string().c_str());
      return;
    }
    fill(state, *session);
    // Taken before the flush, so the rate is based on what was handed to it.
    rows = session->memtable().size();
    before = resident_mib();
    state.ResumeTiming();
    auto out = session->flush(schema());
    state.PauseTiming();
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    written = bytes_written(out->manifest.manifest);
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The invariant rate multiplies rows by the iteration count before dividing by the time, so
  // `rows` must stay the figure for one iteration.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes_written"] = static_cast<double>(written);
  state.counters["rss_before_flush_MiB"] = before;
  // Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process and never falls,
  // so a benchmark run later in the same process also carries the peak of earlier ones.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FlushMemory(benchmark::State& state) {
  run(state, [] { return std::make_shared<platform::objstore::InMemoryObjectStore>(); });
}

void BM_FlushLocal(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("velkor-bench-flush-" + std::to_string(::getpid()));
  run(state, [&]() -> platform::objstore::ObjectStorePtr {
    // Clears the previous iteration's tables so that the next session starts on an empty
    // directory; the process id in the name keeps concurrent runs apart.
    std::filesystem::remove_all(root);
    return *platform::objstore::LocalFileObjectStore::open(root.string());
  });
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_FlushMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FlushLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
