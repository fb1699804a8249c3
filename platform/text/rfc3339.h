// UTC timestamps and their RFC 3339 text.
//
// Written form: "YYYY-MM-DDTHH:MM:SS" then the fraction, then "Z". The fraction is left out
// when the nanoseconds are zero, and is otherwise "." with 3 digits for whole milliseconds,
// 6 for whole microseconds, else 9.
//
// Read form: any RFC 3339 date and time: "T", "t" or a blank between date and time, an
// optional fraction of any length (digits beyond the ninth are dropped), and "Z", "z" or a
// "+HH:MM"/"-HH:MM" offset, converted to UTC. A leap second (second 60) reads as the first
// instant of the next minute. An instant outside the years 0000 to 9999 in UTC (reachable
// only through an offset) is out of range, since it has no written form. Refusals are described by "input contains invalid characters",
// "premature end of input", "trailing input" or "input is out of range".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::platform::text {

struct UtcTimestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;   // 0 to 999999999

  // The system clock's current time.
  static UtcTimestamp now();
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

std::string rfc3339_text(UtcTimestamp t);
std::expected<UtcTimestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace velkor::platform::text
