// Sorted-table formats: edge lookups on a 1,000,000-edge table, the bloom filter's false-positive
// rate at the writers' sizing (10 bits per key), and the HyperLogLog sketch's error against
// exact distinct counts. Figures are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "storage/sst/bloom.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/hll.h"

namespace {

using velkor::core::NodeId;
using namespace velkor::storage;

// Writes hi big-endian into bytes 0 to 7 and lo into bytes 8 to 15, so byte order follows hi
// first, then lo: make_id(1, 2) sets b[7] = 1 and b[15] = 2.
NodeId make_id(uint64_t hi, uint64_t lo) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    b[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return NodeId(b);
}

// 1,000,000 edges: `keys` keys with 1e6 / keys random partners each.
const EdgeSstReader& table(uint64_t keys) {
  // Tables are kept for the whole process, so benchmarks with the same key count share one.
  // References to std::map elements survive later insertions, which keeps earlier returned readers
  // valid.
  static std::map<uint64_t, EdgeSstReader> cache;
  auto it = cache.find(keys);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(1);
  std::vector<EdgeSstRecord> recs;
  // Integer division: a key count that does not divide 1,000,000 gives fewer edges (3 keys give
  // 999,999), and one above 1,000,000 gives none. Zero is not allowed.
  uint64_t per_key = 1000000 / keys;
  recs.reserve(1000000);
  for (uint64_t k = 0; k < keys; ++k) {
    std::vector<NodeId> partners;
    for (uint64_t j = 0; j < per_key; ++j) partners.push_back(make_id(rng(), rng()));
    // The key's high word k * 7919 rises with k, so sorting the partners within each key is enough
    // to put recs in key, then partner order.
    std::sort(partners.begin(), partners.end());
    for (const auto& p : partners) {
      EdgeSstRecord r;
      // BM_EdgeLookup rebuilds keys with this same formula; change both together, or its lookups
      // will ask for keys the table does not hold.
      r.key = make_id(k * 7919, k);
      r.partner = p;
      r.lsn = rng() % 1000000;
      recs.push_back(std::move(r));
    }
  }
  auto out = EdgeSstWriter::write("LINKS", nullptr, recs, SstKind::EdgesFwd);
  auto reader = EdgeSstReader::open(out->bytes);
  return cache.emplace(keys, std::move(*reader)).first->second;
}

void BM_EdgeLookup(benchmark::State& state) {
  uint64_t keys = static_cast<uint64_t>(state.range(0));
  // Builds or fetches the table before the timed loop starts.
  const auto& r = table(keys);
  std::mt19937_64 rng(2);
  uint64_t found = 0;
  for (auto _ : state) {
    uint64_t k = rng() % keys;
    auto l = r.lookup(make_id(k * 7919, k));
    // A failed lookup and an absent key both add 0, and neither stops the run.
    found += l && *l ? (*l)->partners.size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["edges"] = static_cast<double>(r.edge_count());
  state.counters["table_MB"] = static_cast<double>(r.object_size()) / 1e6;
}
// The edge total stays the same while partners per key fall from 1,000 to 10 to 1, which separates
// the cost of finding a key from that of returning its partners.
BENCHMARK(BM_EdgeLookup)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_EdgeDecodeAll(benchmark::State& state) {
  const auto& r = table(100000);
  for (auto _ : state) benchmark::DoNotOptimize(r.decode_all()->size());
  // An item here is one decoded edge, whereas BM_EdgeLookup counts one lookup.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.edge_count()));
}
BENCHMARK(BM_EdgeDecodeAll)->Unit(benchmark::kMillisecond);

void BM_BloomFalsePositiveRate(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 rng(3);
  double fpr = 0;
  for (auto _ : state) {
    auto f = BloomFilter::for_keys(n);
    // The low word i keeps the n keys distinct whatever the generator returns for the high word.
    for (uint64_t i = 0; i < n; ++i) f.insert(make_id(rng(), i).bytes());
    uint64_t probes = 1000000, hits = 0;
    // Absent keys: low words at or above n were never inserted.
    for (uint64_t i = 0; i < probes; ++i) hits += f.might_contain(make_id(rng(), n + i).bytes());
    // The probed keys are all absent, so each hit is a false positive: 8,000 hits in 1,000,000
    // probes is 0.008, reported as 0.8 percent.
    fpr = static_cast<double>(hits) / static_cast<double>(probes);
  }
  state.counters["keys"] = static_cast<double>(n);
  state.counters["fpr_percent"] = fpr * 100;
}
BENCHMARK(BM_BloomFalsePositiveRate)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The standard HyperLogLog estimate with linear counting for small cardinalities.
double estimate(const HllSketch& s) {
  double m = static_cast<double>(s.registers().size());
  double alpha = 0.7213 / (1 + 1.079 / m);
  double sum = 0;
  uint64_t zeros = 0;
  for (uint8_t r : s.registers()) {
    // A register r contributes 2^-r, so an untouched one contributes 1. The uint8_t is promoted to
    // int before the minus sign, so the exponent really is negative.
    sum += std::ldexp(1.0, -r);
    zeros += r == 0;
  }
  double e = alpha * m * m / sum;
  // Linear counting works from the share of untouched registers: 1,024 registers with 512 zeros
  // give 1,024 x ln 2, about 710. The zeros > 0 test also prevents a division by zero.
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  return e;
}

void BM_HllError(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  double err = 0;
  for (auto _ : state) {
    // Averaged over several value sets so one lucky set does not hide the typical error.
    double total = 0;
    const int trials = 5;
    for (int t = 0; t < trials; ++t) {
      HllSketch s;
      for (uint64_t i = 0; i < n; ++i) {
        // The offset exceeds the largest n, so the trials use disjoint ranges of values, and each
        // trial inserts exactly n distinct ones.
        s.insert(StatScalar::int64(static_cast<int64_t>(i + uint64_t(t) * 1000000007ull)));
      }
      // The absolute value stops opposite errors from cancelling: estimates of 980 and 1,020 for n
      // = 1,000 average to 2 percent, not 0.
      total += std::abs(estimate(s) - static_cast<double>(n)) / static_cast<double>(n);
    }
    err = total / trials;
  }
  state.counters["distinct"] = static_cast<double>(n);
  state.counters["mean_rel_error_percent"] = err * 100;
}
BENCHMARK(BM_HllError)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
