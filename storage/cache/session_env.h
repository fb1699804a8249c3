// Reading the writer session's settings from the environment. Nothing here fails: every
// unusable value gives the default.
//
//   switch  off only when the variable is exactly "0"; unset, empty, "00", "false", " 0" and
//           every other value leave it on
//   number  an optional single "+" then one or more ASCII digits, nothing else (no blanks, no
//           trimming), fitting 64 bits; anything else, unset or empty gives the default
//   budget  a number of MiB times 1048576, saturating at 2^64-1 bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::storage::session_env {

inline constexpr uint64_t kMiB = 1048576;

// The strict decimal form above; none when refused.
std::optional<uint64_t> parse_number(std::string_view text);
// MiB to bytes, saturating.
uint64_t mib_to_bytes(uint64_t mib);

bool switch_on(const char* name);
uint64_t read_number(const char* name, uint64_t default_value);
uint64_t read_budget(const char* name, uint64_t default_mib);

}  // namespace velkor::storage::session_env
