// Decodes arbitrary bytes as each index side-car layout and re-encodes what decodes: a decoded
// side-car must encode back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/sst/index_sidecars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::storage;
  std::span<const uint8_t> in(data, size);
  auto same = [&](const velkor::platform::Bytes& b) {
    if (b.size() != size || !std::equal(b.begin(), b.end(), data)) std::abort();
  };
  if (auto u = sidecars::decode_unique_index("fuzz", in)) same(sidecars::encode_unique_index(*u));
  if (auto e = sidecars::decode_equality_index("fuzz", in)) same(sidecars::encode_equality_index(*e));
  if (auto l = sidecars::decode_label_index("fuzz", in)) same(sidecars::encode_label_index(*l));
  return 0;
}
