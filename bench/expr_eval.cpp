// Expression evaluation speed over a million binding rows, each binding `n` to a node with an
// integer `age` and a text `name`:
//   - the filter `n.age > 30 AND n.name STARTS WITH 'A'` (evaluations per second);
//   - the match `n.name =~ 'A[a-z]+ [0-9]{2}'` with the compiled pattern reused across the
//     query's rows (one execution context), and, for comparison, compiled anew for every row.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "query/exec/expr/evaluate.h"
#include "query/parser/parser.h"

namespace {

using namespace velkor::query;

constexpr std::size_t kRows = 1'000'000;

const Rows& rows() {
  static const Rows all = [] {
    Rows out;
    out.reserve(kRows);
    std::uint64_t seed = 42;
    for (std::size_t i = 0; i < kRows; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      std::array<std::uint8_t, 16> id{};
      for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      std::string name(1, static_cast<char>('A' + (seed >> 60) % 4));
      name += "lice " + std::to_string((seed >> 40) % 100);
      NodeValue node{velkor::core::NodeId(id), {"Person"},
                     {{"age", RuntimeValue(static_cast<std::int64_t>((seed >> 20) % 80))},
                      {"name", RuntimeValue(std::move(name))}}};
      Row row;
      row.bind("n", RuntimeValue(std::move(node)));
      out.push_back(std::move(row));
    }
    return out;
  }();
  return all;
}

Expr parse(const std::string& text) {
  auto q = parse_statement("RETURN " + text);
  return std::get<ReturnClause>(q->first.clauses.front()).items.front().expr;
}

void run(benchmark::State& state, const std::string& text, bool context_per_row) {
  const Rows& all = rows();
  const Expr e = parse(text);
  const Params params;
  std::size_t matched = 0;
  for (auto _ : state) {
    ExecContext query_ctx;
    for (const Row& row : all) {
      std::optional<ExecContext> own;
      if (context_per_row) own.emplace();
      auto v = expr::evaluate(e, row, params, context_per_row ? *own : query_ctx);
      matched += v && expr::is_true(*v);
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_FilterAgeAndNamePrefix(benchmark::State& state) {
  run(state, "n.age > 30 AND n.name STARTS WITH 'A'", false);
}
void BM_RegexMatchPatternReused(benchmark::State& state) {
  run(state, "n.name =~ 'A[a-z]+ [0-9]{2}'", false);
}
void BM_RegexMatchCompiledPerRow(benchmark::State& state) {
  run(state, "n.name =~ 'A[a-z]+ [0-9]{2}'", true);
}

BENCHMARK(BM_FilterAgeAndNamePrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexMatchPatternReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexMatchCompiledPerRow)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
