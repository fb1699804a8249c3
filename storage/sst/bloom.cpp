// The split-block bloom filter and its side-car codec. The layout and hashing are Parquet's, a
// well-studied design that sets eight bits in one 256-bit block, so a probe touches one cache
// line. Decoding checks the side-car's size against its declared block count before anything is
// kept, and its trailing hash before the filter is trusted: a damaged filter could otherwise
// answer "certainly absent" for a key the table holds.
#include "storage/sst/bloom.h"

#include <xxhash.h>

#include <fmt/format.h>

#include <cassert>
#include <cstring>

#include "platform/bytes/endian.h"
#include "storage/sst/errors.h"

namespace velkor::storage {

namespace {

constexpr uint8_t kMagic[8] = {'Q', 'X', 'B', 'L', 'O', 'O', 'M', 0};
constexpr uint32_t kFormatMajor = 1;
constexpr uint32_t kSalt[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                               0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};

using platform::load_u32;
using platform::load_u64;
using platform::store_le;

struct Probe {
  size_t block;
  uint32_t bits[8];
};

Probe probe_of(std::span<const uint8_t, 16> key, size_t block_count) {
  uint64_t h = XXH3_64bits(key.data(), key.size());
  Probe p;
  p.block = static_cast<size_t>(((h >> 32) * block_count) >> 32);
  uint32_t x = static_cast<uint32_t>(h);
  for (int i = 0; i < 8; ++i) p.bits[i] = uint32_t{1} << ((x * kSalt[i]) >> 27);
  return p;
}

}  // namespace

BloomFilter::BloomFilter(uint32_t block_count, uint8_t bits_per_key)
    : blocks_(block_count, Block{}), bits_per_key_(bits_per_key) {}

uint32_t BloomFilter::block_count_for(uint64_t key_count) {
  uint64_t bits = key_count > UINT64_MAX / 10 ? UINT64_MAX : key_count * 10;
  uint64_t blocks = bits <= 256 ? 1 : bits / 256 + (bits % 256 != 0);
  return blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
}

void BloomFilter::insert(std::span<const uint8_t, 16> key) {
  assert(stored_.empty());
  if (key_count_ != UINT64_MAX) ++key_count_;
  if (blocks_.empty()) return;
  Probe p = probe_of(key, blocks_.size());
  for (int i = 0; i < 8; ++i) blocks_[p.block][i] |= p.bits[i];
}

bool BloomFilter::might_contain(std::span<const uint8_t, 16> key) const {
  const std::span<const Block> blocks = this->blocks();
  if (blocks.empty()) return true;
  Probe p = probe_of(key, blocks.size());
  for (int i = 0; i < 8; ++i) {
    if ((blocks[p.block][i] & p.bits[i]) == 0) return false;
  }
  return true;
}

platform::Bytes BloomFilter::encode() const {
  const std::span<const Block> blocks = this->blocks();
  uint64_t n = blocks.size();
  std::vector<uint8_t> out(kHeaderLen + 32 * n + kTrailerLen, 0);
  std::memcpy(out.data(), kMagic, 8);
  store_le<uint32_t>(out.data() + 8, kFormatMajor);
  out[12] = bits_per_key_;
  store_le<uint32_t>(out.data() + 16, static_cast<uint32_t>(n));
  store_le<uint64_t>(out.data() + 20, key_count_);
  uint8_t* p = out.data() + kHeaderLen;
  for (const Block& b : blocks) {
    for (uint32_t w : b) {
      store_le<uint32_t>(p, w);
      p += 4;
    }
  }
  store_le<uint64_t>(p, XXH3_64bits(out.data(), kHeaderLen + 32 * n));
  return platform::Bytes(std::move(out));
}

namespace {

// The checks of a side-car: its header, its length against its block count, its trailer hash.
// The block count when they hold.
std::expected<uint64_t, StorageError> checked_block_count(std::string_view path, std::span<const uint8_t> bytes) {
  constexpr uint64_t kHeaderLen = BloomFilter::kHeaderLen, kTrailerLen = BloomFilter::kTrailerLen;
  uint64_t len = bytes.size();
  if (len <= kHeaderLen + kTrailerLen - 1) return std::unexpected(sst_errors::bloom_too_small(path, len));
  if (std::memcmp(bytes.data(), kMagic, 8) != 0) return std::unexpected(sst_errors::bloom_magic(path));
  if (bytes[8] != kFormatMajor) return std::unexpected(sst_errors::bloom_format_major(path, bytes[8]));
  uint64_t n = load_u32(bytes.data() + 16);
  // n < 2^32, so this cannot wrap in 64 bits.
  uint64_t expected = kHeaderLen + 32 * n + kTrailerLen;
  if (len != expected) return std::unexpected(sst_errors::bloom_size(path, expected, len));
  uint64_t body = kHeaderLen + 32 * n;
  if (load_u64(bytes.data() + body) != XXH3_64bits(bytes.data(), body)) {
    return std::unexpected(sst_errors::bloom_trailer(path));
  }
  return n;
}

}  // namespace

std::expected<BloomFilter, StorageError> BloomFilter::decode(std::string_view path, const platform::Bytes& bytes) {
  auto n = checked_block_count(path, bytes.span());
  if (!n) return std::unexpected(n.error());
  if (reinterpret_cast<uintptr_t>(bytes.data() + kHeaderLen) % alignof(Block) != 0) return decode(path, bytes.span());
  BloomFilter f;
  f.bits_per_key_ = bytes[12];
  f.key_count_ = load_u64(bytes.data() + 20);
  f.stored_ = bytes;
  return f;
}

std::expected<BloomFilter, StorageError> BloomFilter::decode(std::string_view path, std::span<const uint8_t> bytes) {
  auto checked = checked_block_count(path, bytes);
  if (!checked) return std::unexpected(checked.error());
  const uint64_t n = *checked;
  BloomFilter f;
  f.bits_per_key_ = bytes[12];
  f.key_count_ = load_u64(bytes.data() + 20);
  // Each block is appended as it is read: sizing the vector first would zero the whole filter
  // (megabytes, and their page faults) only to overwrite it.
  f.blocks_.reserve(n);
  const uint8_t* p = bytes.data() + kHeaderLen;
  for (uint64_t i = 0; i < n; ++i) {
    Block b;
    for (uint32_t& w : b) {
      w = load_u32(p);
      p += 4;
    }
    f.blocks_.push_back(b);
  }
  return f;
}

BloomDescriptor describe_bloom_sidecar(std::string path, const platform::Bytes& sidecar) {
  assert(sidecar.size() >= BloomFilter::kHeaderLen + BloomFilter::kTrailerLen);
  assert(std::memcmp(sidecar.data(), kMagic, 8) == 0 && sidecar[8] == kFormatMajor);
  BloomDescriptor info;
  info.path = std::move(path);
  info.block_count = load_u32(sidecar.data() + 16);
  assert(sidecar.size() == BloomFilter::kHeaderLen + 32 * uint64_t{info.block_count} + BloomFilter::kTrailerLen);
  info.size_bytes = static_cast<uint32_t>(sidecar.size());
  info.key_count = load_u64(sidecar.data() + 20);
  info.bits_per_key = sidecar[12];
  info.xxhash3_64 = load_u64(sidecar.data() + sidecar.size() - BloomFilter::kTrailerLen);
  return info;
}

namespace flush {

std::optional<BloomSidecar> write_bloom_sidecar(const NamespacePaths& paths, const platform::text::UuidBytes& table_id,
                                                std::string_view kind, std::string_view scope,
                                                const std::optional<BloomFilter>& filter) {
  if (!filter) return std::nullopt;
  constexpr uint32_t kLevel = 0;
  std::string name = fmt::format("{}-{}-{}.bloom", platform::text::uuid_text(table_id), kind, scope);
  BloomSidecar s;
  s.key = paths.sst_file(kLevel, name);
  s.body = filter->encode();
  s.descriptor = describe_bloom_sidecar(NamespacePaths::sst_path(kLevel, name), s.body);
  return s;
}

}  // namespace flush

}  // namespace velkor::storage
