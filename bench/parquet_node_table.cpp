// Writes and reads back 1,000,000 rows of the node-table shape (16-byte id, tombstone, lsn,
// label list, JSON text, schema version) with the table's writer settings (ZSTD level 6,
// dictionary where it pays, row groups of 131072 rows). The same rows through DuckDB:
// bench/parquet_node_table_duckdb.mjs.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "platform/columnar/builder.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

using namespace velkor::platform;
using namespace velkor::platform::columnar;

namespace {

// One generated batch feeds both directions: the write benchmark encodes it to an in-memory file,
// and the read benchmark decodes a file made once by the same writer path. The batch is built on
// first use and then shared, so each benchmark must trigger that build before its timed loop.
// Values are computed from the row number, which makes the file repeatable.
constexpr int64_t kRows = 1'000'000;

// The order here must match the column vector in node_rows(), which also looks up the label type
// by index 3.
SchemaPtr node_schema() {
  return std::make_shared<const Schema>(std::vector<Field>{
      Field("node_id", DataType::fixed_size_binary(16), false),
      Field("tombstone", DataType::boolean(), false),
      Field("lsn", DataType::uint64(), false),
      Field("__labels", DataType::list(Field("item", DataType::uint32(), true)), false),
      Field("__overflow_json", DataType::utf8()),
      Field("__schema_version", DataType::uint64(), false),
  });
}

const RecordBatch& node_rows() {
  static const RecordBatch batch = [] {
    auto schema = node_schema();
    FixedSizeBinaryBuilder id(16);
    BooleanBuilder tomb;
    NumericBuilder<uint64_t> lsn(DataType::uint64()), sv(DataType::uint64());
    ListBuilder labels(schema->field(3).type);
    NumericBuilder<uint32_t> label_ids(DataType::uint32());
    StringBuilder json(DataType::utf8());
    id.reserve(kRows);
    // 48 bytes a row is enough: the longest text, with a two-digit age and a six-digit row number,
    // takes 47.
    json.reserve(kRows, kRows * 48);
    for (int64_t r = 0; r < kRows; ++r) {
      uint8_t key[16] = {0x01, 0x93};
      // Big-endian row numbers in the last eight bytes make the ids ascend with the row.
      for (int b = 0; b < 8; ++b) key[15 - b] = static_cast<uint8_t>(static_cast<uint64_t>(r) >> (8 * b));
      (void)id.append(key);
      // Rows 7, 57, 107 and so on are tombstones, 2% of the table; they get no labels, null JSON
      // and schema version 0.
      bool dead = r % 50 == 7;
      tomb.append(dead);
      lsn.append(static_cast<uint64_t>(r) + 1);
      // Live rows get one to three labels. Row 8 gets 1 + 8 % 3 = 3, with ids 0, 1 and 2. The ids
      // go to a separate child builder, and labels.append(n) then closes a list over the last n of
      // them, so a tombstone gets an empty list rather than a null.
      int n = dead ? 0 : 1 + static_cast<int>(r % 3);
      for (int k = 0; k < n; ++k) label_ids.append(static_cast<uint32_t>((r + k) % 8));
      (void)labels.append(n);
      if (dead) json.append_null();
      else (void)json.append(fmt::format("{{\"age\":{{\"I64\":{}}},\"name\":{{\"Str\":\"node-{}\"}}}}", r % 90, r));
      sv.append(dead ? 0 : 1);
    }
    std::vector<ArrayPtr> cols = {*id.finish(), *tomb.finish(), *lsn.finish(), *labels.finish(*label_ids.finish()),
                                  *json.finish(), *sv.finish()};
    return *RecordBatch::make(schema, kRows, std::move(cols));
  }();
  return batch;
}

// Errors are not reported: the write status is dropped and the results of open and close are
// dereferenced directly.
Bytes write_table() {
  auto w = parquet::FileWriter::open(node_schema());
  (void)w->write(node_rows());
  return *w->close();
}

void BM_WriteNodeTable(benchmark::State& state) {
  // Forces the shared batch to be built here; otherwise the first timed write would include
  // generating a million rows.
  node_rows();
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes file = write_table();
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteNodeTable)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadNodeTable(benchmark::State& state) {
  Bytes file = write_table();
  for (auto _ : state) {
    // Footer parsing is timed along with decoding, while writing the file stays outside the loop.
    auto md = parquet::read_metadata(file.span());
    auto batches = parquet::read_batches(file, *md);
    benchmark::DoNotOptimize(batches->size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadNodeTable)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
