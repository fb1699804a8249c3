// The storage settings' grammar. It is deliberately strict and never fails: a setting that does
// not parse falls back to its default instead of stopping a session from opening, and only the
// exact text "0" turns a cache off, so that a typo leaves the engine in its ordinary, cached
// configuration rather than in an unusual one.
#include "storage/cache/session_env.h"

#include <cstdlib>
#include <limits>

namespace velkor::storage::session_env {

std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

uint64_t mib_to_bytes(uint64_t mib) {
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return mib * kMiB;
}

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::string_view(v) != "0";
}

uint64_t read_number(const char* name, uint64_t default_value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return default_value;
  // A value that is not valid UTF-8 holds a byte outside the digits, so it is refused here too.
  return parse_number(v).value_or(default_value);
}

uint64_t read_budget(const char* name, uint64_t default_mib) {
  const char* v = std::getenv(name);
  const auto mib = v == nullptr ? std::nullopt : parse_number(v);
  return mib_to_bytes(mib.value_or(default_mib));
}

}  // namespace velkor::storage::session_env
