// Index side-cars of a node table: small objects that map a text property value or a label id
// to the node ids of the table holding it, so that candidates are found without opening the
// table.
//
// Layouts (little-endian, fixed width, no header, magic, version or checksum; a text is a u64
// length and its UTF-8 bytes; a node id its 16 raw bytes; lists and maps a u64 count first):
//
//   unique index ("<uuid>-nodes-<scope>.idx_<property>.bin")
//     u64 entry count; per entry, keys strictly ascending as byte strings:
//       u64 key length, key bytes, 16-byte node id
//   equality index ("<uuid>-nodes-<scope>.eqidx_<property>.bin")
//     u64 entry count; per entry, keys strictly ascending:
//       u64 key length, key bytes, u64 id count, the ids (strictly ascending)
//   label index ("<uuid>-nodes.labelidx.bin")
//     u64 entry count; per entry, label ids strictly ascending:
//       u32 label id, u64 id count, the ids (strictly ascending)
//
// Only `Str` values are indexed, by their exact bytes. With no checksum, the descriptor's
// size_bytes is the only integrity information: decoders check every count and length against
// the bytes present before allocating, require the orders above and that nothing follows the
// last entry, and report any fault as `StorageError::Corrupted` at the side-car's path.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "platform/bytes/bytes.h"
#include "storage/errors.h"

namespace velkor::storage {

using UniqueIndex = std::map<std::string, core::NodeId>;
using EqualityIndex = std::map<std::string, std::vector<core::NodeId>>;
using LabelIndex = std::map<uint32_t, std::vector<core::NodeId>>;

namespace sidecars {

// Bodies sized exactly before they are written; id lists must already be ascending.
platform::Bytes encode_unique_index(const UniqueIndex& index);
platform::Bytes encode_equality_index(const EqualityIndex& index);
platform::Bytes encode_label_index(const LabelIndex& index);

// `path` names the side-car in errors.
std::expected<UniqueIndex, StorageError> decode_unique_index(std::string_view path, std::span<const uint8_t> bytes);
std::expected<EqualityIndex, StorageError> decode_equality_index(std::string_view path, std::span<const uint8_t> bytes);
std::expected<LabelIndex, StorageError> decode_label_index(std::string_view path, std::span<const uint8_t> bytes);

}  // namespace sidecars
}  // namespace velkor::storage
