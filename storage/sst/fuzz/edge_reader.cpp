// Opens arbitrary bytes as an edge table and, when that succeeds, exercises every read path.
//
// Checksums would stop almost every mutation at the footer or body hash, so for inputs whose
// format_minor byte (offset 9, never checked by the reader) is odd the target first recomputes
// every hash it can locate (section bodies, then the footer) and lets the structure checks
// behind them see the mutation.
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/sst/edges/reader.h"

using velkor::storage::EdgeSstReader;

namespace {

uint64_t get_le(const std::vector<uint8_t>& v, size_t at, size_t n) {
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= uint64_t{v[at + i]} << (8 * i);
  return x;
}
void put_le(std::vector<uint8_t>& v, size_t at, uint64_t x, size_t n) {
  for (size_t i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

void repair_hashes(std::vector<uint8_t>& v) {
  if (v.size() < 64 + 105) return;
  uint64_t footer_len = get_le(v, v.size() - 12, 4);
  if (footer_len < 105 || footer_len > v.size()) return;
  size_t start = v.size() - footer_len, tail = v.size() - 105;
  uint64_t count = get_le(v, tail, 4);
  size_t cur = start;
  for (uint64_t i = 0; i < count && cur + 29 <= tail; ++i) {
    uint64_t off = get_le(v, cur + 2, 8), len = get_le(v, cur + 10, 8);
    if (off <= v.size() && len <= v.size() - off) put_le(v, cur + 20, XXH3_64bits(v.data() + off, len), 8);
    cur += 29 + v[cur + 28];
  }
  put_le(v, v.size() - 20, XXH3_64bits(v.data() + start, v.size() - 20 - start), 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size > 9 && (data[9] & 1)) repair_hashes(bytes);
  // A stream may decompress to 64 MiB here, well inside the fuzzer's memory limit.
  auto reader = EdgeSstReader::open(velkor::platform::Bytes(std::move(bytes)), uint64_t{64} << 20);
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
