#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/parquet/statistics.h"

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

  // Byte arrays compare as unsigned bytes, a prefix first, and are never truncated.
  Values text(PhysicalType::ByteArray, 0);
  std::string long_value(300, 'm');
  for (std::string_view x : {std::string_view("z"), std::string_view("\xc3\xa9"), std::string_view("zz"),
                             std::string_view(long_value)}) {
    text.push(x);
  }
  MinMax t = compute_min_max(text, false);
  EXPECT_EQ(*t.min, long_value);
  EXPECT_EQ(*t.max, "\xc3\xa9");
}

}  // namespace
}  // namespace velkor::platform::parquet
