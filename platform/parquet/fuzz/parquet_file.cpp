// Fuzz target: a Parquet file from untrusted bytes, read whole (footer, schema, every page of
// every column) through the in-memory path and through the ranged path with a short footer
// prefetch. Any outcome but a crash or a sanitizer report is fine. Reads decode at most 64 MiB,
// well inside the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>

#include "platform/parquet/reader.h"

using namespace velkor::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kCap = uint64_t{64} << 20;
  Bytes file = Bytes::copy_of(std::span<const uint8_t>(data, size));
  auto md = parquet::read_metadata(file.span());
  if (md) {
    parquet::ReadOptions all;
    all.max_decoded_bytes = kCap;
    (void)parquet::read_batches(file, *md, all);
    for (size_t g = 0; g < (*md)->num_row_groups(); ++g) {
      for (size_t l = 0; l < (*md)->num_leaves(); ++l) (void)(*md)->statistics(g, l);
    }
  }
  parquet::MemoryRangeReader source(file);
  auto ranged = parquet::load_metadata(source, 64);
  if (ranged) {
    parquet::ReadOptions o;
    o.leaves = std::vector<size_t>{0};
    o.max_decoded_bytes = kCap;
    (void)parquet::read_batches_ranged(source, *ranged, o);
  }
  return 0;
}
