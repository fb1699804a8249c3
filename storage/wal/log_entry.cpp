// The log entry codec. Sizes are computed before encoding, so an entry is written into a buffer
// allocated once at its exact size (entries are encoded for every staged write). Decoding reads
// the variant index before the variant and refuses an index it does not know instead of guessing
// a layout; the debug texts are the forms error messages show.
#include "storage/wal/log_entry.h"

#include <fmt/format.h>

#include <cassert>

#include "platform/text/debug_text.h"

namespace velkor::storage {

namespace {

// Stored discriminants. Keys and values number their variants separately, so 0 means Node at the
// start of a key and Put at the start of a value; only the position tells them apart.
constexpr uint32_t kNodeVariant = 0;
constexpr uint32_t kEdgeVariant = 1;
constexpr uint32_t kPutVariant = 0;
constexpr uint32_t kTombstoneVariant = 1;

}  // namespace

// Has to agree byte for byte with encode(), because buffers are allocated from this figure. An
// edge of type "KNOWS" takes 4 + (8 + 5) + 2 * 24 = 65 bytes.
size_t MemKey::encoded_size() const {
  if (const auto* e = as_edge()) return compact::kU32 + compact::bytes_size(e->edge_type.size()) + 2 * compact::kNodeId;
  return compact::kU32 + compact::kNodeId;
}

void MemKey::encode(compact::Writer& w) const {
  if (const auto* n = as_node()) {
    w.u32(kNodeVariant);
    w.node_id(n->id);
    return;
  }
  // The variant has just two alternatives, so a key that is not a node must be an edge and the
  // pointer is not null.
  const auto& e = *as_edge();
  w.u32(kEdgeVariant);
  w.text(e.edge_type);
  w.node_id(e.src);
  w.node_id(e.dst);
}

compact::Reader::Result<MemKey> MemKey::decode(compact::Reader& r) {
  auto variant = r.u32();
  if (!variant) return std::unexpected(variant.error());
  if (*variant == kNodeVariant) {
    auto id = r.node_id();
    if (!id) return std::unexpected(id.error());
    return MemKey::node(*id);
  }
  // The index decides which fields follow, so with an unknown one there is no way to tell where
  // the key ends.
  if (*variant != kEdgeVariant) {
    return std::unexpected(fmt::format("invalid MemKey variant index {}", *variant));
  }
  auto edge_type = r.text();
  if (!edge_type) return std::unexpected(edge_type.error());
  auto src = r.node_id();
  if (!src) return std::unexpected(src.error());
  auto dst = r.node_id();
  if (!dst) return std::unexpected(dst.error());
  return MemKey::edge(std::move(*edge_type), *src, *dst);
}

std::string MemKey::debug_string() const {
  if (const auto* n = as_node()) return fmt::format("Node {{ id: {} }}", n->id.debug_string());
  const auto& e = *as_edge();
  return fmt::format("Edge {{ edge_type: {}, src: {}, dst: {} }}", platform::text::quoted_debug_text(e.edge_type),
                     e.src.debug_string(), e.dst.debug_string());
}

// A put of an empty value still carries its length: 4 + 8 + 0 = 12 bytes against 4 for a
// tombstone, so the two stay distinct.
size_t encoded_value_size(const std::optional<platform::Bytes>& value) {
  return value ? compact::kU32 + compact::bytes_size(value->size()) : compact::kU32;
}

void encode_value(compact::Writer& w, const std::optional<platform::Bytes>& value) {
  if (value) {
    w.u32(kPutVariant);
    w.bytes(value->span());
  } else {
    w.u32(kTombstoneVariant);
  }
}

// `r` must be reading `input`'s own buffer: the record's position is found by subtracting the two
// data pointers. For a node put decoded from the start of a payload, that is 28 key bytes + 4
// index + 8 length = offset 40.
compact::Reader::Result<std::optional<platform::Bytes>> decode_value(compact::Reader& r,
                                                                     const platform::Bytes& input) {
  auto variant = r.u32();
  if (!variant) return std::unexpected(variant.error());
  // A successful result holding an empty optional; failure travels separately as the error.
  if (*variant == kTombstoneVariant) return std::optional<platform::Bytes>{};
  if (*variant != kPutVariant) return std::unexpected(fmt::format("invalid WalValue variant index {}", *variant));
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  return std::optional<platform::Bytes>(input.slice(static_cast<size_t>(b->data() - input.data()), b->size()));
}

// The trailing term is the LSN. A node put of 5 bytes comes to 28 + 17 + 8 = 53.
size_t encoded_size(const MemKey& key, const std::optional<platform::Bytes>& value) {
  return key.encoded_size() + encoded_value_size(value) + compact::kU64;
}

size_t encoded_size(const WalEntry& entry) { return encoded_size(entry.key, entry.value); }

namespace {

// Both public writers go through here, which keeps their bytes identical. The field order must
// match the reads in decode_wal_entry.
void encode_entry(compact::Writer& w, const MemKey& key, const std::optional<platform::Bytes>& value, uint64_t lsn) {
  key.encode(w);
  encode_value(w, value);
  w.u64(lsn);
}

}  // namespace

void write_wal_entry(std::span<uint8_t> out, const MemKey& key, const std::optional<platform::Bytes>& value,
                     uint64_t lsn) {
  compact::Writer w(out);
  encode_entry(w, key, value, lsn);
  // Any room left over means `out` was not sized by encoded_size for this same key and value.
  assert(w.region_left() == 0);
}

platform::Bytes encode_wal_entry(const WalEntry& entry) {
  compact::Writer w(encoded_size(entry));
  encode_entry(w, entry.key, entry.value, entry.lsn);
  return platform::Bytes(std::move(w).finish());
}

// Each read advances the same reader, so the calls must stay in stored order. The first field to
// fail ends decoding with its own error text, and no partial entry is returned.
std::expected<WalEntry, std::string> decode_wal_entry(const platform::Bytes& payload) {
  compact::Reader r(payload.span());
  auto key = MemKey::decode(r);
  if (!key) return std::unexpected(key.error());
  auto value = decode_value(r, payload);
  if (!value) return std::unexpected(value.error());
  auto lsn = r.u64();
  if (!lsn) return std::unexpected(lsn.error());
  return WalEntry{std::move(*key), std::move(*value), *lsn};
}

}  // namespace velkor::storage
