// Helpers shared by the node-table tests: ids, declared properties and flush rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/model/write_record.h"
#include "storage/sst/nodes/writer.h"

namespace velkor::storage::nodes_test {

// An id whose last eight bytes hold `n` big-endian (and whose first byte is `top`).
inline core::NodeId id(uint64_t n, uint8_t top = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = top;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return core::NodeId(b);
}

inline core::PropertyDef prop(std::string name, core::DataType type) {
  return *core::PropertyDef::from_repr({std::move(name), type, true, false, false});
}
inline core::DataType type(core::DataType::Kind k) { return {k, 0}; }

inline NodeFlushRow live(core::NodeId id, uint64_t lsn, core::PropertyMap props, std::vector<uint32_t> labels = {},
                         uint64_t schema_version = 0) {
  NodeWriteRecord r{std::move(props), schema_version, std::move(labels)};
  return {*r.to_json(), id, lsn};
}
inline NodeFlushRow tomb(core::NodeId id, uint64_t lsn) { return {std::nullopt, id, lsn}; }

}  // namespace velkor::storage::nodes_test
