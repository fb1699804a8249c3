// Reading settings from the environment. The variables are read where the settings are filled
// (StoreOptions::from_env, QueryOptions::from_env) or, for the switches documented as read at
// every use, by the one function of each switch; this file only knows the grammars.
#include "core/env.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace velkor::core::env {

namespace {

// The code points of the valid UTF-8 text `s`.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    platform::text::Utf8Char c = platform::text::decode_utf8(s.substr(i));
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!platform::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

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

uint64_t number(const char* name, uint64_t default_value) {
  const auto v = text(name);
  return v ? parse_number(*v).value_or(default_value) : default_value;
}

uint64_t mib_to_bytes(uint64_t mib) {
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return mib * kMiB;
}

uint64_t mib(const char* name, uint64_t default_mib) { return mib_to_bytes(number(name, default_mib)); }

bool exact_switch(const char* name, bool default_on) {
  const auto v = text(name);
  if (!v) return default_on;
  return *v == (default_on ? "0" : "1") ? !default_on : default_on;
}

bool word_on(std::optional<std::string_view> value) {
  if (!value || !platform::text::is_valid_utf8(*value)) return false;
  const std::u32string cps = code_points(*value);
  std::size_t b = 0, e = cps.size();
  while (b < e && platform::text::is_white_space(cps[b])) ++b;
  while (e > b && platform::text::is_white_space(cps[e - 1])) --e;
  std::u32string t;
  for (std::size_t i = b; i < e; ++i) t.push_back(platform::text::ascii_lower(cps[i]));
  return t == U"1" || t == U"on" || t == U"yes" || t == U"true";
}

bool word_switch(const char* name) { return word_on(text(name)); }

}  // namespace velkor::core::env
