// Loading a generated vault: 10,000 notes of about 2 KiB, each with front matter, 10 wikilinks
// and 3 tags (one of them nested), into a fresh namespace on an in-memory store and on a local
// directory (file://), with the default batching (a commit every 1,000 writes) and the final
// commit. Reported: notes per second over wall time, and the process's peak resident memory
// after the run (`peak_rss_mib`; run one benchmark per process with --benchmark_filter for a
// figure of that load alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "markdown/load/load_vault.h"
#include "markdown/load/walk.h"
#include "platform/objstore/local/local_store.h"
#include "platform/objstore/memory_store.h"
#include "storage/graph_store.h"

namespace {

using namespace velkor;
namespace fs = std::filesystem;

constexpr int kNotes = 10000;
constexpr int kLinks = 10;

// Written once per process, removed at exit.
const std::string& vault() {
  static const std::string root = [] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("velkor-bench-vault-{}", ::getpid());
    fs::remove_all(dir);
    std::mt19937_64 rng(42);
    const std::string filler =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore. ";
    for (int i = 0; i < kNotes; ++i) {
      const fs::path sub = dir / fmt::format("area-{}", i % 20);
      fs::create_directories(sub);
      std::string text = fmt::format("---\ntitle: Note {0}\nrating: {1}\naliases: [alias-{0}]\n---\n# Note {0}\n\n", i,
                                     i % 5);
      for (int l = 0; l < kLinks; ++l) {
        text += fmt::format("See [[Note {}]] for more. ", rng() % kNotes);
        text += filler.substr(0, 80);
        text += '\n';
      }
      text += fmt::format("\n#topic-{} #area/{}/sub #status-{}\n\n", i % 50, i % 20, i % 3);
      while (text.size() < 2048) text += filler;
      std::ofstream(sub / fmt::format("Note {}.md", i)) << text;
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / fmt::format("velkor-bench-vault-{}", ::getpid())); });
    return dir.string();
  }();
  return root;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void load_and_commit(benchmark::State& state, storage::GraphStore& session) {
  auto report = markdown::load::load_vault(session, vault(), {});
  if (!report) {
    state.SkipWithError(report.error().text().c_str());
    return;
  }
  if (report->notes_loaded != kNotes) state.SkipWithError("wrong note count");
  if (auto c = session.commit(); !c) state.SkipWithError(c.error().to_string().c_str());
}

void BM_LoadVaultMemory(benchmark::State& state) {
  vault();
  for (auto _ : state) {
    state.PauseTiming();
    auto session = storage::GraphStore::open(
        {.store = std::make_shared<platform::objstore::InMemoryObjectStore>(), .namespace_name = "bench"});
    state.ResumeTiming();
    load_and_commit(state, *session);
  }
  state.counters["notes_per_s"] = benchmark::Counter(kNotes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_LoadVaultLocal(benchmark::State& state) {
  vault();
  const auto root = fs::temp_directory_path() / fmt::format("velkor-bench-vault-store-{}", ::getpid());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    auto store = platform::objstore::LocalFileObjectStore::open(root.string());
    auto session = storage::GraphStore::open({.store = *store, .namespace_name = "bench"});
    state.ResumeTiming();
    load_and_commit(state, *session);
  }
  fs::remove_all(root);
  state.counters["notes_per_s"] = benchmark::Counter(kNotes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The text layer alone: walk, sort and parse, no graph writes.
void BM_WalkAndParseVault(benchmark::State& state) {
  vault();
  for (auto _ : state) {
    std::vector<markdown::load::VaultFile> files;
    if (auto r = markdown::load::walk_vault(vault(), vault(), files); !r) state.SkipWithError(r.error().text().c_str());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
    std::vector<markdown::parse::ParsedNote> notes;
    notes.reserve(files.size());
    for (const auto& f : files) notes.push_back(markdown::parse::parse_note(f.rel_path, f.text));
    benchmark::DoNotOptimize(notes.data());
  }
  state.counters["notes_per_s"] = benchmark::Counter(kNotes, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WalkAndParseVault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadVaultMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadVaultLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
