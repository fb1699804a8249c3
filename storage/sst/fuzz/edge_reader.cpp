// Opens arbitrary bytes as an edge table and, when that succeeds, exercises every read path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/sst/edges/reader.h"

using velkor::storage::EdgeSstReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = EdgeSstReader::open(velkor::platform::Bytes::copy_of(std::span<const uint8_t>(data, size)));
  if (!reader) return 0;
  (void)reader->lookup(reader->min_key());
  (void)reader->lookup(reader->max_key());
  if (auto rows = reader->decode_all()) {
    for (size_t i = 0; i < rows->size() && i < 64; ++i) (void)reader->lookup((*rows)[i].key);
  }
  std::vector<std::string> names;
  for (const auto& s : reader->sections()) {
    if (s.kind == 0x100) names.push_back(s.name);
  }
  (void)reader->read_property_stream("__overflow_json");
  (void)reader->read_property_streams(names);
  return 0;
}
