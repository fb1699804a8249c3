/*
 * Builds a reproducible record batch in which each value is computed from the absolute row number,
 * so the same row has the same contents whichever batch it falls in. The schema fixes the column
 * order, and the batch builder fills one builder per column row by row, then finishes them in that
 * order. Nested columns keep their elements in a separate child builder that has to advance in
 * step with the parent.
 */
#include "platform/parquet/tests/sample_table.h"

#include <cassert>
#include <string>

#include <fmt/format.h>

#include "platform/columnar/builder.h"

namespace velkor::platform::parquet::testing {

using namespace columnar;

// Order matters here: sample_batch fetches the list types by position, 3 and 14, and lists its
// finished columns in this same sequence.
SchemaPtr sample_schema() {
  return std::make_shared<const Schema>(std::vector<Field>{
      Field("node_id", DataType::fixed_size_binary(16), false),
      Field("tombstone", DataType::boolean(), false),
      Field("lsn", DataType::uint64(), false),
      Field("__labels", DataType::list(Field("item", DataType::uint32(), true)), false),
      Field("prop_b", DataType::boolean()),
      Field("prop_i32", DataType::int32()),
      Field("prop_i64", DataType::int64()),
      Field("prop_f32", DataType::float32()),
      Field("prop_f64", DataType::float64()),
      Field("prop_s", DataType::utf8()),
      Field("prop_ls", DataType::large_utf8()),
      Field("prop_bin", DataType::binary()),
      Field("prop_d", DataType::date32()),
      Field("prop_ts", DataType::timestamp(TimeUnit::Microsecond, "UTC")),
      Field("prop_vec", DataType::fixed_size_list(Field("item", DataType::float32(), false), 3)),
      Field("__overflow_json", DataType::utf8()),
      Field("__schema_version", DataType::uint64(), false),
  });
}

namespace {
// T appears in no parameter, so callers must spell it out, as in done<void>.
template <typename T>
ArrayPtr done(std::expected<ArrayPtr, ColumnarError> r) {
  assert(r.has_value());
  return *r;
}
}  // namespace

RecordBatch sample_batch(int64_t rows, int64_t first) {
  FixedSizeBinaryBuilder id(16);
  BooleanBuilder tomb, pb;
  NumericBuilder<uint64_t> lsn(DataType::uint64()), sv(DataType::uint64());
  ListBuilder labels(sample_schema()->field(3).type);
  NumericBuilder<uint32_t> label_values(DataType::uint32());
  NumericBuilder<int32_t> i32(DataType::int32()), date(DataType::date32());
  NumericBuilder<int64_t> i64(DataType::int64()), ts(DataType::timestamp(TimeUnit::Microsecond, "UTC"));
  NumericBuilder<float> f32(DataType::float32()), vec_values(DataType::float32());
  NumericBuilder<double> f64(DataType::float64());
  StringBuilder s(DataType::utf8()), bin(DataType::binary()), json(DataType::utf8());
  LargeStringBuilder ls(DataType::large_utf8());
  FixedSizeListBuilder vec(sample_schema()->field(14).type);
  for (int64_t k = 0; k < rows; ++k) {
    int64_t r = first + k;
    uint8_t raw[16] = {};
    // Big-endian in bytes 8 to 15, so for non-negative rows bytewise order equals row order; row
    // 258 ends in 01 02.
    for (int b = 0; b < 8; ++b) raw[15 - b] = static_cast<uint8_t>(static_cast<uint64_t>(r) >> (8 * b));
    raw[0] = 0x01;
    (void)id.append(raw);
    bool dead = r % 11 == 5;
    tomb.append(dead);
    // Every seventh row sets the top bit, giving values beyond the signed 64-bit range; row 7 gets
    // 2^63 + 1021.
    lsn.append(1000 + static_cast<uint64_t>(r) * 3 + (r % 7 == 0 ? (uint64_t{1} << 63) : 0));
    int nlabels = dead ? 0 : static_cast<int>(r % 4);
    for (int l = 0; l < nlabels; ++l) {
      // A null element needs at least two labels, so row 1 has none and row 14 is the first with
      // one.
      if (r % 13 == 1 && l == 1) label_values.append_null();
      else label_values.append(static_cast<uint32_t>((r + l) % 5 + (l == 2 ? 4000000000u : 0)));
    }
    (void)labels.append(nlabels);
    // Rows 3, 5, 9, 15 and 16 are the first with null properties.
    bool null_props = dead || r % 6 == 3;
    if (null_props) {
      pb.append_null(); i32.append_null(); i64.append_null(); f32.append_null(); f64.append_null();
      s.append_null(); ls.append_null(); bin.append_null(); date.append_null(); ts.append_null();
      vec.append_null();
      // A null vector still takes three child slots, and the element field is not nullable, so
      // zeros fill them.
      for (int e = 0; e < 3; ++e) vec_values.append(0.0f);
      json.append_null();
    } else {
      pb.append(r % 2 == 0);
      i32.append(static_cast<int32_t>(r * 7919 % 100000 - 50000));
      i64.append((r % 2 ? -1 : 1) * r * 1000003LL);
      f32.append(static_cast<float>(r) * 0.25f - 3.5f);
      f64.append(static_cast<double>(r) / 3.0);
      (void)s.append(fmt::format("name-{}", r % 50));
      (void)ls.append(fmt::format("large \u00e9 {}", r));
      // Length cycles from 0 to 4, so row 10 holds an empty value that is not null, and row 7
      // holds two bytes of 0x07.
      std::string b(static_cast<size_t>(r % 5), static_cast<char>(r % 256));
      (void)bin.append(b);
      date.append(static_cast<int32_t>(18000 + r % 400));
      ts.append(1600000000000000LL + r * 1000001LL);
      vec.append();
      for (int e = 0; e < 3; ++e) vec_values.append(static_cast<float>(r + e) * 0.5f);
      (void)json.append(fmt::format("{{\"k\":{{\"I64\":{}}}}}", r));
    }
    // The column is not nullable, so tombstones store 0, which live rows such as row 3 also have.
    sv.append(dead ? 0 : static_cast<uint64_t>(r % 3));
  }
  std::vector<ArrayPtr> cols = {
      done<void>(id.finish()), done<void>(tomb.finish()), done<void>(lsn.finish()),
      done<void>(labels.finish(done<void>(label_values.finish()))), done<void>(pb.finish()),
      done<void>(i32.finish()), done<void>(i64.finish()), done<void>(f32.finish()), done<void>(f64.finish()),
      done<void>(s.finish()), done<void>(ls.finish()), done<void>(bin.finish()), done<void>(date.finish()),
      done<void>(ts.finish()), done<void>(vec.finish(done<void>(vec_values.finish()))),
      done<void>(json.finish()), done<void>(sv.finish())};
  auto batch = RecordBatch::make(sample_schema(), rows, std::move(cols));
  assert(batch.has_value());
  return *batch;
}

}  // namespace velkor::platform::parquet::testing
