// Index side-cars of node tables as the property reads use them (layouts written by the flush):
//
//   unique index    u64 entry count; per entry, keys ascending: u64 key length, key bytes,
//                   16-byte node id
//   equality index  u64 entry count; per entry, keys ascending: u64 key length, key bytes,
//                   u64 id count, id count × 16-byte node ids
//
// Little-endian, no header or checksum. A body shorter than its declared contents, or a key
// that is not UTF-8, fails with StorageError::Invariant; bytes after the last entry are not
// examined.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "platform/bytes/bytes.h"
#include "storage/errors.h"

namespace velkor::storage::sidecars {

std::expected<std::map<std::string, core::NodeId, std::less<>>, StorageError> decode_unique_index(
    const platform::Bytes& body);
std::expected<std::map<std::string, std::vector<core::NodeId>, std::less<>>, StorageError> decode_equality_index(
    const platform::Bytes& body);

}  // namespace velkor::storage::sidecars
