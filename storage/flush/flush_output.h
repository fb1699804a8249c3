// What the flush's publication steps hand to the upload and the manifest: one record per new
// table, and the flush's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "storage/manifest/manifest_store.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

// One new table: its descriptor for the successor manifest and the objects to upload. Every key
// is a full object key under the namespace root; bodies are shared, never copied.
struct FlushOutput {
  SstDescriptor descriptor;
  std::string object_key;                                       // the table body
  platform::Bytes body;
  std::optional<std::string> bloom_object_key;                  // both present or both absent
  std::optional<platform::Bytes> bloom_body;
  std::vector<std::pair<std::string, platform::Bytes>> sidecars;  // index side-cars, upload order
};

struct FlushOutcome {
  LoadedManifest manifest;  // as committed; the current one unchanged when nothing was flushed
  uint64_t sst_count = 0;   // tables appended to the manifest
  uint64_t bloom_count = 0; // of them, those with a bloom side-car
};

}  // namespace velkor::storage
