// Fuzz target: any text either fails to read as a manifest body, or reads to a manifest whose
// written form reads back to an equal manifest and is written identically again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = velkor::storage::manifest::read_json(text);
  if (!m) return 0;
  std::string written = velkor::storage::manifest::write_json(*m);
  auto back = velkor::storage::manifest::read_json(written);
  if (!back || !(*back == *m)) std::abort();
  if (velkor::storage::manifest::write_json(*back) != written) std::abort();
  return 0;
}
