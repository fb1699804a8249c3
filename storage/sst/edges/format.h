// Edge table format, version 1.0 (object suffix ".csr"): one immutable object holding every
// edge of one edge type in one direction. All integers little-endian; ids are 16 raw bytes,
// ordered as big-endian strings.
//
// File layout:
//   header (64 bytes) | section bodies (back to back from 64) | section table | fixed tail (85)
//   | footer hash (8) | footer_len (4) | footer magic (8)
//
// Header:
//   0   8   magic "QXEDGE\0\0"
//   8   1   format_major = 1
//   9   1   format_minor = 0 (kept, never checked)
//   10  2   header_size = 64
//   12  4   flags: bit 0 has a property stream, bit 1 has tombstones, bit 2 some key's degree
//           is above the split threshold, bit 3 inverse table; bits 4..31 reserved (a reader
//           rejects them)
//   16  16  first 16 bytes of BLAKE3(edge type name)
//   32  16  first 16 bytes of BLAKE3(declared source label, "_" when undeclared)
//   48  16  first 16 bytes of BLAKE3(declared target label, "_" when undeclared)
//
// Section entry (29 + name_len bytes), entries in ascending offset order:
//   0 kind u16 | 2 offset u64 (absolute) | 10 length u64 (as stored) | 18 codec u8 (0 raw,
//   1 zstd) | 19 reserved u8 (0, ignored) | 20 XXH3-64 seed 0 of the stored body u64 |
//   28 name_len u8 | 29 name (UTF-8)
// Bodies lie inside [64, footer start) and never overlap.
//
// Fixed tail (85 bytes): section_count u32 | key_count u64 | edge_count u64 | offsets_bits u8
//   | min_key 16 | max_key 16 | min_lsn u64 | max_lsn u64 | schema_version_min u64 |
//   schema_version_max u64. Keys are zero and LSNs 0 in a table without edges.
//
// Footer hash: XXH3-64 (seed 0) of [first section entry, end of tail). footer_len counts the
// bytes from the first section entry to the end of the file (table + 105). Footer magic:
// "QXEDGE" 0xFE 0xEF.
//
// Rows are the edges ordered by (key, partner); the Lsns and Tombstones sections and the
// property streams are indexed by row. Section kinds (stored; never renumber) and their bodies
// are listed with `SectionKind`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "platform/bytes/endian.h"
#include "storage/errors.h"

namespace velkor::storage::edges::format {

inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kTailSize = 85;
inline constexpr uint64_t kTrailerSize = 20;  // footer hash, footer_len, footer magic
inline constexpr uint64_t kFooterFixed = kTailSize + kTrailerSize;
inline constexpr uint64_t kEntryFixed = 29;
inline constexpr std::array<uint8_t, 8> kHeaderMagic = {'Q', 'X', 'E', 'D', 'G', 'E', 0, 0};
inline constexpr std::array<uint8_t, 8> kFooterMagic = {'Q', 'X', 'E', 'D', 'G', 'E', 0xFE, 0xEF};
inline constexpr uint8_t kFormatMajor = 1;
inline constexpr uint8_t kFormatMinor = 0;

inline constexpr uint32_t kFlagPropertyStreams = 1u << 0;
inline constexpr uint32_t kFlagTombstones = 1u << 1;
inline constexpr uint32_t kFlagHighDegree = 1u << 2;
inline constexpr uint32_t kFlagInverse = 1u << 3;
inline constexpr uint32_t kKnownFlags = 0xF;

inline constexpr uint8_t kCodecRaw = 0;
inline constexpr uint8_t kCodecZstd = 1;

inline constexpr const char* kOverflowStream = "__overflow_json";

enum class SectionKind : uint16_t {
  Keys = 1,        // key_count × 16 bytes, strictly ascending
  Offsets = 2,     // key_count + 1 entries of offsets_bits / 8 bytes
  Partners = 3,    // one partner block per key
  Lsns = 4,        // edge_count × u64
  Tombstones = 5,  // ceil(edge_count / 8) bytes, only when some edge is a tombstone
  FenceIndex = 6,  // only when key_count > 65536
  PropertyStream = 0x100,  // Arrow IPC stream of one nullable Utf8 column, named as the property
};

struct EdgeSstHeader {
  uint8_t format_major = kFormatMajor;
  uint8_t format_minor = kFormatMinor;
  uint16_t header_size = kHeaderSize;
  uint32_t flags = 0;
  std::array<uint8_t, 16> edge_type_digest{};
  std::array<uint8_t, 16> src_label_digest{};
  std::array<uint8_t, 16> dst_label_digest{};

  void encode(std::vector<uint8_t>& out) const;
  // Checks magic, major version, header size and reserved flags.
  static std::expected<EdgeSstHeader, StorageError> decode(std::span<const uint8_t> file);
};

// First 16 bytes of the BLAKE3 hash of a name.
std::array<uint8_t, 16> name_digest(std::string_view name);

struct SectionEntry {
  uint16_t kind = 0;
  std::string name;
  uint8_t codec = kCodecRaw;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t xxhash3_64 = 0;

  // Appends `body` to `out` and describes it: offset = out's length before the append.
  static SectionEntry append(SectionKind kind, std::string name, uint8_t codec, std::span<const uint8_t> body,
                             std::vector<uint8_t>& out);
  // Names above 255 bytes are refused.
  std::expected<void, StorageError> encode(std::vector<uint8_t>& out) const;
};

struct FixedTail {
  uint32_t section_count = 0;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  core::NodeId min_key;
  core::NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;

  void encode(std::vector<uint8_t>& out) const;
  // `tail` is exactly kTailSize bytes.
  static FixedTail decode(std::span<const uint8_t> tail);
};

// The body of a section, when it lies inside [64, file length − 20).
std::expected<std::span<const uint8_t>, StorageError> section_body(std::span<const uint8_t> file,
                                                                   const SectionEntry& entry);
// `section_body` plus the XXH3-64 check of the stored bytes.
std::expected<std::span<const uint8_t>, StorageError> verify_section(std::span<const uint8_t> file,
                                                                     const SectionEntry& entry);
// The XXH3-64 check of a body read on its own (`entry.length` bytes from `entry.offset`).
std::expected<void, StorageError> verify_body(std::span<const uint8_t> body, const SectionEntry& entry);

// The reader's view of the footer: tail values and section table, all checked for structure
// (bounds, order, overlap) but without touching any body.
struct Footer {
  FixedTail tail;
  std::vector<SectionEntry> sections;
  uint64_t footer_start = 0;
};
std::expected<Footer, StorageError> read_footer(std::span<const uint8_t> file);
// The same from the file's last `end.size()` bytes, the file being `file_len` bytes long: a
// footer that reaches before them is refused (footer_len past the bytes present), so a caller
// reading the end alone asks again for `footer_len` bytes (`footer_len_of`).
std::expected<Footer, StorageError> read_footer_end(std::span<const uint8_t> end, uint64_t file_len);
// The footer_len field of a file's last bytes (at least kTrailerSize of them).
uint64_t footer_len_of(std::span<const uint8_t> end);

// Integers are read and written with the engine's one little-endian codec.
using platform::append_le;
using platform::load_le;
using platform::load_u32;
using platform::load_u64;

}  // namespace velkor::storage::edges::format
