// Decodes arbitrary bytes as a HyperLogLog sketch, then inserts, merges and re-encodes.
#include <cstddef>
#include <cstdint>

#include "storage/sst/hll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = velkor::storage::HllSketch::decode(std::span<const uint8_t>(data, size));
  if (!s) return 0;
  s->insert_bytes(std::span<const uint8_t>(data, size));
  velkor::storage::HllSketch other(s->precision());
  (void)s->merge(other);
  (void)s->encode();
  return 0;
}
