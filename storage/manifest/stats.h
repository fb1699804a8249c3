// Table statistics carried by every sorted-table descriptor: per-column and per-(label,
// property) null counts, minimums, maximums and distinct-value sketches, and the statistics
// by table kind (tombstones; key count and degree histogram of edge tables).
//
// JSON form (compact, members in field order, all always present; absent values as null):
//   StatScalar            {"type":"<variant>","value":<payload>}
//   PropertyColumnStats   {"name","null_count","min","max","ndv_estimate"}
//   PerLabelPropertyStat  {"label_id","property","null_count","min","max","ndv_estimate"}
//   KindSpecificStats     {"kind":"Nodes","tombstone_count"} or
//                         {"kind":"Edges","key_count","tombstone_count","degree_histogram"}
//   DegreeHistogram       {"counts":[64 entries],"max_degree","sum_degree"}
// Byte strings (Binary payloads, sketches) are arrays of integers 0 to 255. Readers accept
// members in any order, skip unknown members, and take the positional array form too.
//
// Minimums and maximums are bounds, not necessarily values of the table: a text or byte string
// longer than `StatScalar::kMaxBoundBytes` is kept as a short bound (`lower_bound`,
// `upper_bound`), so a descriptor's size depends on its tables and properties, never on the
// size of the values. A reader treats an absent bound as unknown.
//
// Floating-point minimums and maximums are finite by construction: a NaN or an infinity has
// no JSON number, so a statistic holding one could be written but never read back. The float
// factories refuse such values and the statistic stays absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::storage {

class StatScalar {
 public:
  // The variants in their stored order; the names are the JSON names.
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
  // The number of kinds: the variant's alternatives and the JSON names have exactly this many.
  static constexpr size_t kKindCount = static_cast<size_t>(Kind::TimestampMicrosUtc) + 1;

  static StatScalar boolean(bool v);
  static StatScalar int32(int32_t v);
  static StatScalar int64(int64_t v);
  // None for a NaN or an infinity.
  static std::optional<StatScalar> float32(float v);
  static std::optional<StatScalar> float64(double v);
  static StatScalar utf8(std::string v);
  static StatScalar large_utf8(std::string v);
  static StatScalar binary(std::vector<uint8_t> v);
  static StatScalar date32(int32_t days);
  static StatScalar timestamp_micros_utc(int64_t micros);

  // The longest text or byte string a statistic keeps as it is.
  static constexpr size_t kMaxBoundBytes = 64;
  // A value no greater than `v` that fits the statistics: a longer text or byte string cut to
  // a prefix of at most kMaxBoundBytes bytes (texts at a character boundary); anything else
  // unchanged.
  static StatScalar lower_bound(StatScalar v);
  // A value no smaller than `v` that fits the statistics: a longer text or byte string becomes
  // a prefix whose last character (byte) that can grow is raised by one, the rest dropped, so
  // it orders after every string starting with that prefix. None when no such bound exists
  // (a prefix of bytes 0xFF only, or of characters U+10FFFF only). Anything else unchanged.
  static std::optional<StatScalar> upper_bound(StatScalar v);
  // The same two bounds of a text (`kind` Utf8 or LargeUtf8) or byte string (Binary) seen
  // through a view: only the bound is copied, never a long value whole.
  static StatScalar lower_bound(Kind kind, std::string_view bytes);
  static std::optional<StatScalar> upper_bound(Kind kind, std::string_view bytes);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const;
  // Int32 and Date32.
  int32_t as_i32() const;
  // Int64 and TimestampMicrosUtc.
  int64_t as_i64() const;
  float as_f32() const;
  double as_f64() const;
  // Utf8, LargeUtf8 (the text) and Binary (the bytes).
  std::string_view as_bytes() const;

  // Strict order between two values of one variant: false for different variants, false
  // when either float is NaN, -0.0 equal to 0.0, texts and bytes as unsigned byte strings.
  static bool less_than(const StatScalar& a, const StatScalar& b);

  // Writes the value, or null for none.
  static void write_json(const std::optional<StatScalar>& value, platform::json::Writer& w);
  // Null gives none.
  static platform::json::Result<std::optional<StatScalar>> read_json(platform::json::Reader& r);

  friend bool operator==(const StatScalar&, const StatScalar&) = default;

  template <Kind K, typename T>
  struct Tagged {
    static constexpr Kind kKind = K;
    T value;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };

 private:
  using Variant = std::variant<Tagged<Kind::Bool, bool>, Tagged<Kind::Int32, int32_t>, Tagged<Kind::Int64, int64_t>,
                               Tagged<Kind::Float32, float>, Tagged<Kind::Float64, double>,
                               Tagged<Kind::Utf8, std::string>, Tagged<Kind::LargeUtf8, std::string>,
                               Tagged<Kind::Binary, std::vector<uint8_t>>, Tagged<Kind::Date32, int32_t>,
                               Tagged<Kind::TimestampMicrosUtc, int64_t>>;
  explicit StatScalar(Variant v) : v_(std::move(v)) {}
  Variant v_;

  // kind() is the variant's index: alternative i must be tagged with the i-th kind.
  static_assert(std::variant_size_v<Variant> == kKindCount, "one variant alternative per StatScalar::Kind");
  static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, Variant>::kKind == static_cast<Kind>(I)) && ...);
  }(std::make_index_sequence<kKindCount>{}), "StatScalar's alternatives must be in the order of StatScalar::Kind");
};

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;  // an encoded sketch, opaque here

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<PropertyColumnStats> read_json(platform::json::Reader& r);
  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

struct PerLabelPropertyStat {
  uint32_t label_id = 0;
  std::string property;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<PerLabelPropertyStat> read_json(platform::json::Reader& r);
  friend bool operator==(const PerLabelPropertyStat&, const PerLabelPropertyStat&) = default;
};

struct DegreeHistogram {
  static constexpr size_t kBuckets = 64;
  // Entry i counts the keys whose degree d (>= 1) has floor(log2(d)) == i; saturating.
  std::array<uint32_t, kBuckets> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;  // saturating

  // Counts one key of the given degree (at least 1), saturating every total.
  void add_key(uint64_t degree);

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<DegreeHistogram> read_json(platform::json::Reader& r);
  // Reads the "counts" array in full, then requires exactly 64 entries.
  static platform::json::Result<std::array<uint32_t, kBuckets>> deserialize_counts(platform::json::Reader& r);
  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

struct KindSpecificNodes {
  uint64_t tombstone_count = 0;
  friend bool operator==(const KindSpecificNodes&, const KindSpecificNodes&) = default;
};

struct KindSpecificEdges {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  friend bool operator==(const KindSpecificEdges&, const KindSpecificEdges&) = default;
};

struct KindSpecificStats {
  using Nodes = KindSpecificNodes;  // node tables
  using Edges = KindSpecificEdges;  // forward and inverse edge tables
  std::variant<Nodes, Edges> value;

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<KindSpecificStats> read_json(platform::json::Reader& r);
  friend bool operator==(const KindSpecificStats&, const KindSpecificStats&) = default;
};

}  // namespace velkor::storage
