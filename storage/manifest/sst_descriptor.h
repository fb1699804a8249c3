// SstDescriptor: one sorted table in a namespace's catalogue, with the catalogue entries of
// its side-car objects.
//
// JSON form: one compact object per descriptor, the 21 members in declared order, all always
// present (optional side-cars as null, empty lists as []):
//   "id" (UUID text), "kind" ("Nodes" | "EdgesFwd" | "EdgesInv"), "scope", "level", "path",
//   "size_bytes", "row_count", "created_at" (RFC 3339), "min_key", "max_key" (base64 of 16
//   bytes), "min_lsn", "max_lsn", "schema_version_min", "schema_version_max",
//   "property_stats", "kind_specific", "bloom", "unique_property_indices",
//   "equality_property_indices", "label_index", "per_label_property_stats".
// Side-car records are objects in their declared order; "per_label_counts" is an array of
// [label id, count] pairs. Readers also take the positional array form of every record,
// skip unknown members, and leave the fields marked "default" below absent-able.
//
// Reading checks forms only: it never compares fields with one another nor looks at objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/rfc3339.h"
#include "platform/text/uuid.h"
#include "storage/codec/json_values.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {

// Stored values; never renumber. Edge tables are 1 + direction (0 forward, 1 inverse).
enum class SstKind : uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2 };

struct BloomDescriptor {
  std::string path;  // relative to the namespace root
  uint32_t size_bytes = 0;
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<BloomDescriptor> read_json(platform::json::Reader& r);
  friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct LabelIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;  // (label id, node count); default []

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<LabelIndexDescriptor> read_json(platform::json::Reader& r);
  friend bool operator==(const LabelIndexDescriptor&, const LabelIndexDescriptor&) = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<UniquePropertyIndexDescriptor> read_json(platform::json::Reader& r);
  friend bool operator==(const UniquePropertyIndexDescriptor&, const UniquePropertyIndexDescriptor&) = default;
};

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<EqualityIndexDescriptor> read_json(platform::json::Reader& r);
  friend bool operator==(const EqualityIndexDescriptor&, const EqualityIndexDescriptor&) = default;
};

struct SstDescriptor {
  platform::text::UuidBytes id{};
  SstKind kind = SstKind::Nodes;
  std::string scope;  // edge type name for edge tables, empty for node tables
  uint32_t level = 0;
  std::string path;  // "sst/level{}/{}", relative to the namespace root
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  platform::text::UtcTimestamp created_at;
  SstKey min_key{};  // inclusive; compared as big-endian bytes
  SstKey max_key{};  // inclusive
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;                        // default []
  KindSpecificStats kind_specific;                                        // required
  std::optional<BloomDescriptor> bloom;                                   // default none
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;     // default []
  std::vector<EqualityIndexDescriptor> equality_property_indices;         // default []
  std::optional<LabelIndexDescriptor> label_index;                        // default none
  std::vector<PerLabelPropertyStat> per_label_property_stats;             // default []

  void write_json(platform::json::Writer& w) const;
  static platform::json::Result<SstDescriptor> read_json(platform::json::Reader& r);
  static platform::json::Result<std::vector<SstDescriptor>> read_json_list(platform::json::Reader& r);
  friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

}  // namespace velkor::storage
