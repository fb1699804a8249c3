// Decodes arbitrary bytes as a bloom side-car and probes the result.
#include <cstddef>
#include <cstdint>

#include "storage/sst/bloom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = velkor::storage::BloomFilter::decode("fuzz.bloom", std::span<const uint8_t>(data, size));
  if (!f) return 0;
  uint8_t key[16] = {};
  for (size_t i = 0; i < 16 && i < size; ++i) key[i] = data[i];
  (void)f->might_contain(std::span<const uint8_t, 16>(key, 16));
  (void)f->encode();
  return 0;
}
