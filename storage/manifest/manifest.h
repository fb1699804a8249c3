// Manifest: one version of a namespace's catalogue; ManifestPointer: the small object that
// names the current manifest body; WalSegmentDescriptor: one WAL segment a manifest lists.
//
// Stored form (both objects compact JSON, members in field order, all always present):
//   body     manifest/v<version as 16 lower-case hex digits>.json:
//            {"version","epoch","writer_id","created_at","schema","ssts","wal_segments","label_dict"}
//   pointer  manifest/current.json: {"version","epoch","manifest_path"}
//   segment  {"seq","path","last_lsn"}
// Readers take members in any order, skip unknown members, accept the positional array form,
// and allow nothing but whitespace after the value. A body may leave out "ssts",
// "wal_segments" and "label_dict" (empty when absent). A stored object always reads back to
// an equal record. Schema and dictionary forms: schema_json.h; table entries: sst_descriptor.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/schema.h"
#include "platform/json/reader.h"
#include "platform/text/rfc3339.h"
#include "platform/text/uuid.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

struct WalSegmentDescriptor {
  uint64_t seq = 0;
  std::string path;  // the segment's full object key
  uint64_t last_lsn = 0;
  friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

struct ManifestPointer {
  uint64_t version = 0;
  uint64_t epoch = 0;
  std::string manifest_path;  // the body's full object key, prefix and namespace included
  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

struct Manifest {
  uint64_t version = 0;  // 0 for the first manifest, +1 per successor
  uint64_t epoch = 0;    // the writer epoch it was published under
  platform::text::UuidBytes writer_id{};
  platform::text::UtcTimestamp created_at;
  core::Schema schema;
  std::vector<SstDescriptor> ssts;
  std::vector<WalSegmentDescriptor> wal_segments;
  core::LabelDict label_dict;

  // The next version built on `base`: version + 1, the same epoch, the given writer, created
  // now, everything else copied.
  static Manifest successor(const Manifest& base, const platform::text::UuidBytes& writer_id);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

namespace manifest {

std::string write_json(const Manifest& manifest);
std::string write_pointer_json(const ManifestPointer& pointer);
platform::json::Result<Manifest> read_json(std::string_view text);
platform::json::Result<ManifestPointer> read_pointer_json(std::string_view text);

}  // namespace manifest

}  // namespace velkor::storage
