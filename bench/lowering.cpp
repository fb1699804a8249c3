// Lowering speed of long boolean chains: a 990-term AND lowered in WHERE and in RETURN must take
// time linear in the chain (each sub-expression visited a bounded number of times).
#include <string>

#include <benchmark/benchmark.h>

#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace {

std::string chain(std::size_t terms) {
  std::string s = "n.p0 = 0";
  for (std::size_t i = 1; i < terms; ++i) s += " AND n.p" + std::to_string(i) + " = " + std::to_string(i);
  return s;
}

void lower_text(benchmark::State& state, const std::string& text) {
  auto parsed = velkor::query::parse_statement(text);
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto r = velkor::query::lower::lower_query(*parsed);
    if (!r) {
      state.SkipWithError("lowering failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_LowerAndChainInWhere(benchmark::State& state) {
  lower_text(state, "MATCH (n) WHERE " + chain(static_cast<std::size_t>(state.range(0))) + " RETURN n");
}
BENCHMARK(BM_LowerAndChainInWhere)->Arg(990)->Unit(benchmark::kMicrosecond);

void BM_LowerAndChainInReturn(benchmark::State& state) {
  lower_text(state, "MATCH (n) RETURN " + chain(static_cast<std::size_t>(state.range(0))) + " AS ok");
}
BENCHMARK(BM_LowerAndChainInReturn)->Arg(990)->Arg(495)->Unit(benchmark::kMicrosecond);

void BM_LowerAndChainInOrderBy(benchmark::State& state) {
  lower_text(state, "MATCH (n) RETURN n, count(*) AS c ORDER BY " +
                        chain(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_LowerAndChainInOrderBy)->Arg(990)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
