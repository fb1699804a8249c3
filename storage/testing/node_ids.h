// Node ids for storage tests: small numbers in the last byte, so ids order as their numbers.
#pragma once

#include <array>
#include <cstdint>

#include "core/node_id.h"

namespace velkor::storage::test_ids {

inline core::NodeId nid(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[15] = n;
  return core::NodeId(b);
}

}  // namespace velkor::storage::test_ids
