// Opens arbitrary bytes as an edge table and, when that succeeds, exercises every read path.
// The same bytes are opened by ranges from a memory store too (small blocks, every body but
// those open checks fetched on first access), and every answer and error text of the two
// readers must agree: a disagreement aborts.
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

#include <cstdlib>
#include <memory>

#include "platform/objstore/memory_store.h"
#include "storage/namespace/block_source.h"
#include "storage/sst/edges/reader.h"

using velkor::storage::EdgeSstReader;
using velkor::storage::StorageError;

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

template <class T>
void same(const std::expected<T, StorageError>& a, const std::expected<T, StorageError>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) {
    if (a.error().to_string() != b.error().to_string()) std::abort();
  } else if (!(*a == *b)) {
    std::abort();
  }
}

bool same_lookup(const std::optional<velkor::storage::EdgeSstLookup>& a,
                 const std::optional<velkor::storage::EdgeSstLookup>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->partners == b->partners && a->lsns == b->lsns && a->tombstones == b->tombstones &&
                a->first_row == b->first_row);
}

// The table opened by ranges from a memory store, with blocks small enough that bodies span
// several of them.
std::expected<EdgeSstReader, StorageError> open_ranged(const std::vector<uint8_t>& bytes, uint64_t max_stream) {
  auto store = std::make_shared<velkor::platform::objstore::InMemoryObjectStore>();
  if (!store->put("t.csr", velkor::platform::Bytes(bytes), {})) std::abort();
  auto source = std::make_shared<velkor::storage::ObjectBlockSource>(store, "t.csr", bytes.size(), 4096);
  return EdgeSstReader::open_ranged(source, max_stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size > 9 && (data[9] & 1)) repair_hashes(bytes);
  // A stream may decompress to 64 MiB here, well inside the fuzzer's memory limit.
  constexpr uint64_t kMaxStream = uint64_t{64} << 20;
  auto ranged = open_ranged(bytes, kMaxStream);
  auto reader = EdgeSstReader::open(velkor::platform::Bytes(std::move(bytes)), kMaxStream);
  // Open's checks are the same either way; only an empty object, which no ranged get can read,
  // is refused by the ranged open alone.
  if (reader.has_value() != ranged.has_value() && size > 0) std::abort();
  if (!reader || !ranged) return 0;
  auto lookups = [&](const velkor::core::NodeId& key) {
    auto a = reader->lookup(key);
    auto b = ranged->lookup(key);
    if (a.has_value() != b.has_value()) std::abort();
    if (!a && a.error().to_string() != b.error().to_string()) std::abort();
    if (a && !same_lookup(*a, *b)) std::abort();
  };
  lookups(reader->min_key());
  lookups(reader->max_key());
  auto rows = reader->decode_all();
  same(rows, ranged->decode_all());
  if (rows) {
    for (size_t i = 0; i < rows->size() && i < 64; ++i) lookups((*rows)[i].key);
  }
  std::vector<std::string> names;
  for (const auto& s : reader->sections()) {
    if (s.kind == 0x100) names.push_back(s.name);
  }
  same(reader->read_property_stream("__overflow_json"), ranged->read_property_stream("__overflow_json"));
  same(reader->read_property_streams(names), ranged->read_property_streams(names));
  return 0;
}
