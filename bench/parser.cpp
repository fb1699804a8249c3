// Parsing speed of the query front end over a corpus of typical queries (lexing and parsing of
// whole statements), and of the lexer alone.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace {

// Times three stages over one fixed set of statements: full parsing, tokenizing alone, and turning
// parsed expressions back into text. The statements live in a function-local static, built on
// first use and shared by reference, so the stages see the same input. The parse and tokenize
// loops report statements and bytes per second on the same basis, which makes their rates directly
// comparable. Rendering parses everything before its loop and reports time only.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> queries = {
      "MATCH (n) RETURN n",
      "MATCH (n:Person {name: 'Alice'})-[:KNOWS]->(m:Person) RETURN m.name AS friend "
      "ORDER BY friend LIMIT 10",
      "MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE a.age > 30 AND b.city = $city "
      "RETURN DISTINCT b.name, count(*) AS paths",
      "OPTIONAL MATCH (u:User)-[r:FOLLOWS|LIKES]-(v) WHERE r.since >= 2020 RETURN u, collect(v)",
      "MATCH (n:Note) WHERE n.title STARTS WITH 'Daily' OR n.tags CONTAINS 'todo' "
      "RETURN n.title, size(n.body) ORDER BY n.updated DESC SKIP 20 LIMIT 20",
      "UNWIND $rows AS row MERGE (n:Item {id: row.id}) ON CREATE SET n.created = timestamp() "
      "ON MATCH SET n.seen = n.seen + 1 SET n += row.props",
      "MATCH (a {id: $a}), (b {id: $b}) CREATE (a)-[:LINKS_TO {weight: 1.5}]->(b)",
      "MATCH (n:Tag) WITH n, size([(n)<-[:TAGGED]-(m) | m]) AS uses WHERE uses > 5 "
      "RETURN n.name, uses ORDER BY uses DESC",
      "MATCH (n) WHERE n.x IN [1, 2, 3] AND NOT exists((n)-[:BLOCKED]->()) "
      "RETURN CASE WHEN n.x = 1 THEN 'one' ELSE 'many' END AS kind, [x IN n.list WHERE x > 0 | x * 2]",
      "MATCH p = shortestPath((a:Station {name: 'A'})-[:LINE*1..10]-(b:Station {name: 'B'})) "
      "RETURN p",
      "MATCH (n:Temp) DETACH DELETE n",
      "MATCH (a) RETURN a.name AS name UNION MATCH (b) RETURN b.title AS name",
  };
  return queries;
}

void BM_ParseCorpus(benchmark::State& state) {
  std::size_t bytes = 0;
  // One pass over the corpus, summed before timing; it is multiplied by the iteration count at the
  // end. This first call also builds the static list outside the loop.
  for (const auto& q : corpus()) bytes += q.size();
  for (auto _ : state) {
    for (const auto& q : corpus()) {
      auto r = velkor::query::parse_statement(q);
      // Keeps the otherwise unused result alive, so the optimizer can't drop the work. Success is
      // not checked, so a statement that failed to parse would still count as an item.
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseCorpus);

void BM_TokenizeCorpus(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& q : corpus()) bytes += q.size();
  for (auto _ : state) {
    for (const auto& q : corpus()) {
      auto r = velkor::query::lexer::tokenize(q);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TokenizeCorpus);

// Covers RETURN items in the first part of each statement. The second half of the UNION, ORDER BY
// keys and WITH items are not rendered, and the three statements without a RETURN add only the
// clause scan.
void BM_RenderCorpus(benchmark::State& state) {
  std::vector<velkor::query::Query> parsed;
  // The parse result is dereferenced unchecked, so every corpus entry must be valid for this
  // benchmark.
  for (const auto& q : corpus()) parsed.push_back(*velkor::query::parse_statement(q));
  for (auto _ : state) {
    for (const auto& q : parsed) {
      for (const auto& c : q.first.clauses) {
        if (const auto* r = std::get_if<velkor::query::ReturnClause>(&c)) {
          for (const auto& item : r->items) benchmark::DoNotOptimize(item.expr.fmt());
        }
      }
    }
  }
}
BENCHMARK(BM_RenderCorpus);

}  // namespace

BENCHMARK_MAIN();
