// Column-chunk statistics: minimum and maximum by the column's sort order, never truncated.
//
// Orders: booleans false < true; INT32 / INT64 signed, or unsigned when the column holds
// unsigned integers; FLOAT / DOUBLE numerically with NaN ignored (a zero minimum is written
// as -0.0 and a zero maximum as +0.0); byte arrays and fixed-length byte arrays unsigned
// lexicographic. Values are stored in their PLAIN form (no length prefix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/parquet/format.h"
#include "platform/parquet/values.h"

namespace velkor::platform::parquet {

// True when a orders before b in the column's order.
bool stat_less(PhysicalType type, bool is_unsigned, std::string_view a, std::string_view b);

struct MinMax {
  std::optional<std::string> min, max;
};
MinMax compute_min_max(const Values& values, bool is_unsigned);

}  // namespace velkor::platform::parquet
