#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "platform/columnar/builder.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/statistics.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {
namespace {

template <typename T>
Values fixed_values(PhysicalType type, std::initializer_list<T> in) {
  Values v(type, 0);
  for (T x : in) v.push(std::string_view(reinterpret_cast<const char*>(&x), sizeof(T)));
  return v;
}

template <typename T>
T as(const std::optional<std::string>& s) {
  T v;
  std::memcpy(&v, s->data(), sizeof(T));
  return v;
}

TEST(ParquetStatistics, OrdersFollowTheColumnType) {
  // Signed and unsigned readings of the same 32-bit values.
  Values ints = fixed_values<int32_t>(PhysicalType::Int32, {5, -1, 7});
  MinMax s = compute_min_max(ints, false);
  EXPECT_EQ(as<int32_t>(s.min), -1);
  EXPECT_EQ(as<int32_t>(s.max), 7);
  MinMax u = compute_min_max(ints, true);
  EXPECT_EQ(as<int32_t>(u.min), 5);
  EXPECT_EQ(as<int32_t>(u.max), -1);  // 0xFFFFFFFF

  Values u64 = fixed_values<uint64_t>(PhysicalType::Int64, {uint64_t{1} << 63, 3});
  MinMax w = compute_min_max(u64, true);
  EXPECT_EQ(as<uint64_t>(w.min), 3u);
  EXPECT_EQ(as<uint64_t>(w.max), uint64_t{1} << 63);

  // NaN is ignored; zero bounds carry the sign that keeps them inclusive.
  Values f = fixed_values<float>(PhysicalType::Float, {NAN, 0.0f, 2.5f});
  MinMax fm = compute_min_max(f, false);
  EXPECT_TRUE(std::signbit(as<float>(fm.min)));
  EXPECT_EQ(as<float>(fm.min), 0.0f);
  EXPECT_EQ(as<float>(fm.max), 2.5f);
  Values d = fixed_values<double>(PhysicalType::Double, {-0.0, -3.0});
  MinMax dm = compute_min_max(d, false);
  EXPECT_EQ(as<double>(dm.min), -3.0);
  EXPECT_FALSE(std::signbit(as<double>(dm.max)));
  EXPECT_FALSE(compute_min_max(fixed_values<double>(PhysicalType::Double, {NAN}), false).min.has_value());

  // Byte arrays compare as unsigned bytes, a prefix first; the long minimum is picked by its
  // whole value and only then cut to its bound.
  Values text(PhysicalType::ByteArray, 0);
  std::string long_value(300, 'm');
  for (std::string_view x : {std::string_view("z"), std::string_view("\xc3\xa9"), std::string_view("zz"),
                             std::string_view(long_value)}) {
    text.push(x);
  }
  MinMax t = compute_min_max(text, false, 64, true);
  EXPECT_EQ(*t.min, std::string(64, 'm'));
  EXPECT_FALSE(t.min_exact);
  EXPECT_EQ(*t.max, "\xc3\xa9");
  EXPECT_TRUE(t.max_exact);
}

// A byte array longer than the bound is kept as a short bound: a prefix below it, a raised prefix
// above it (or no maximum), each marked inexact; a text column cuts at character boundaries so
// that its bounds stay text.
TEST(ParquetStatistics, LongByteArraysKeepShortBounds) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e_acute = "\xc3\xa9", e_circ = "\xc3\xaa";
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool text;
    std::string min;
    std::optional<std::string> max;
    bool min_exact, max_exact;
  };
  const std::vector<Case> cases = {
      {"values within the bound stay whole", {std::string(64, 'b'), "a"}, false, "a", std::string(64, 'b'), true, true},
      {"a long value is cut and raised", {std::string(100, 'a')}, false, std::string(64, 'a'),
       std::string(63, 'a') + "b", false, false},
      {"the raise skips trailing 0xFF bytes", {std::string(63, 'x') + std::string(10, '\xff')}, false,
       std::string(63, 'x') + "\xff", std::string(62, 'x') + "y", false, false},
      {"no short bound above 0xFF bytes", {std::string(100, '\xff')}, false, std::string(64, '\xff'), std::nullopt,
       false, false},
      {"bytes cut inside a character", {"a" + repeat(e_acute, 40)}, false, "a" + repeat(e_acute, 31) + "\xc3",
       "a" + repeat(e_acute, 31) + "\xc4", false, false},
      {"text cut at a character boundary", {"a" + repeat(e_acute, 40)}, true, "a" + repeat(e_acute, 31),
       "a" + repeat(e_acute, 29) + e_circ, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v(PhysicalType::ByteArray, 0);
    for (const std::string& x : c.values) v.push(x);
    MinMax m = compute_min_max(v, false, 64, c.text);
    EXPECT_EQ(m.min, c.min);
    EXPECT_EQ(m.max, c.max);
    EXPECT_EQ(m.min_exact, c.min_exact);
    EXPECT_EQ(m.max_exact, c.max_exact);
    for (const std::string& x : c.values) {
      EXPECT_FALSE(stat_less(PhysicalType::ByteArray, false, x, *m.min));
      if (m.max) {
        EXPECT_FALSE(stat_less(PhysicalType::ByteArray, false, *m.max, x));
      }
    }
  }
}

// The footer of a file holding a large value costs a few bytes per column: the chunk's bounds are
// short and marked inexact, the values read back whole, and a column whose maximum has no short
// bound has no maximum at all.
TEST(ParquetStatistics, FooterHoldsShortBoundsOfLargeValues) {
  using columnar::DataType;
  auto schema = std::make_shared<const columnar::Schema>(std::vector<columnar::Field>{
      columnar::Field("text", DataType::utf8(), false), columnar::Field("bytes", DataType::binary(), false)});
  const std::string big_text = std::string(1 << 20, 'q') + "\xc3\xa9";
  const std::string big_bytes(1 << 20, '\xff');
  columnar::StringBuilder text(DataType::utf8()), bytes(DataType::binary());
  ASSERT_TRUE(text.append(big_text));
  ASSERT_TRUE(text.append("p"));
  ASSERT_TRUE(bytes.append(big_bytes));
  ASSERT_TRUE(bytes.append("\x01"));
  auto batch = columnar::RecordBatch::make(schema, 2, {*text.finish(), *bytes.finish()});
  ASSERT_TRUE(batch);
  auto writer = FileWriter::open(schema);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(*batch));
  auto file = writer->close();
  ASSERT_TRUE(file);

  auto md = read_metadata(file->span());
  ASSERT_TRUE(md);
  uint32_t footer = 0;
  std::memcpy(&footer, file->data() + file->size() - 8, 4);
  EXPECT_LT(footer, 4096u);
  const Statistics& t = *(*md)->thrift().row_groups[0].columns[0].meta_data->statistics;
  EXPECT_EQ(t.min_value, "p");
  EXPECT_EQ(t.is_min_value_exact, true);
  EXPECT_EQ(t.max_value, std::string(60, 'q') + "r");
  EXPECT_EQ(t.is_max_value_exact, false);
  const Statistics& b = *(*md)->thrift().row_groups[0].columns[1].meta_data->statistics;
  EXPECT_EQ(b.min_value, "\x01");
  EXPECT_FALSE(b.max_value);
  EXPECT_FALSE(b.is_max_value_exact);
  EXPECT_EQ(b.null_count, 0);

  auto read = read_batches(*file, *md);
  ASSERT_TRUE(read);
  auto texts = columnar::StringArray::from(read->at(0).column(0));
  auto blobs = columnar::BinaryArray::from(read->at(0).column(1));
  ASSERT_TRUE(texts && blobs);
  EXPECT_EQ(texts->value(0), big_text);
  EXPECT_EQ(blobs->value(0), big_bytes);
}

}  // namespace
}  // namespace velkor::platform::parquet
