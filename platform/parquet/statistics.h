// Column-chunk statistics: minimum and maximum by the column's sort order.
//
// Orders: booleans false < true; INT32 / INT64 signed, or unsigned when the column holds
// unsigned integers; FLOAT / DOUBLE numerically with NaN ignored (a zero minimum is written
// as -0.0 and a zero maximum as +0.0); byte arrays and fixed-length byte arrays unsigned
// lexicographic. Values are stored in their PLAIN form (no length prefix).
//
// A byte array longer than the writer's bound is not stored whole: the minimum becomes a prefix
// and the maximum a raised prefix (platform/text/string_bounds.h), both marked inexact, or no
// maximum at all when no short one exists. A chunk's footer then costs a few bytes per column
// whatever the size of its values, and every reader still gets bounds that hold.
#pragma once

#include <limits>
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
  bool min_exact = true, max_exact = true;  // false when a short bound stands for the value
};
// Byte arrays longer than `bound_bytes` are kept as short bounds, cut at character boundaries
// when `text` (the column holds UTF-8). Fixed-width values are always exact.
MinMax compute_min_max(const Values& values, bool is_unsigned, size_t bound_bytes = std::numeric_limits<size_t>::max(),
                       bool text = false);

}  // namespace velkor::platform::parquet
