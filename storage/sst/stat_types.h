// Statistics values as the sorted-table formats and the predicates read them.
//
// `StatScalar` is a typed scalar (a column's minimum or maximum, or a pushed-down operand);
// `PropertyColumnStats` the statistics of one property column of one table. These are the
// fields the table writers fill and the predicates test; the manifest's JSON form of them is
// kept with the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::storage {

class StatScalar {
 public:
  // Variants in their stored order; never renumber.
  enum class Kind : uint8_t {
    Bool,
    Int32,
    Int64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Binary,
    Date32,
    TimestampMicrosUtc,
  };
  // Indexed by Kind: Int32/Date32, Int64/TimestampMicrosUtc and Utf8/LargeUtf8 share payload
  // types, so alternatives are always addressed by index.
  using Variant = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                               std::vector<uint8_t>, int32_t, int64_t>;

  template <Kind K, typename T>
  static StatScalar of(T&& value) {
    return StatScalar(Variant(std::in_place_index<static_cast<size_t>(K)>, std::forward<T>(value)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<size_t>(K)>(v_);
  }

  friend bool operator==(const StatScalar&, const StatScalar&) = default;

 private:
  explicit StatScalar(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;  // an encoded HllSketch
  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

// Keys of an edge table by logarithmic degree: counts[i] is the number of keys whose degree d
// has floor(log2 d) = i.
struct DegreeHistogram {
  std::array<uint32_t, 64> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;
  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

}  // namespace velkor::storage
