// The environment as velkor's settings: how a variable's text becomes a switch or a number.
//
// Every setting velkor takes from the environment goes through this file, so there is one
// grammar for numbers and two for switches, and a reader can tell from a variable's kind alone
// what it accepts. Nothing here fails: an unset or unusable value gives the setting's default.
// Which variables exist, their defaults and when each is read: StoreOptions
// (storage/store_options.h), QueryOptions (query/options.h) and core/profile.h.
//
//   number         an optional single "+" then one or more ASCII digits 0-9, nothing else (no
//                  blanks, no minus, no trimming), fitting in 64 bits; "+3" is 3, " 3", "3 ",
//                  "-1", "1.5", "", "+" and 2^64 give the default
//   exact switch   the default holds unless the value is exactly the one character that names
//                  the other state: "0" turns a default-on switch off, "1" turns a default-off
//                  switch on; "00", " 0", "false", "true" and every other value keep the default
//   word switch    off by default; Unicode white space is trimmed at both ends and ASCII letters
//                  lower-cased, and "1", "on", "yes" and "true" turn it on
//
// There are two switch grammars because the switches have always been read these two ways:
// the cache and profiling switches in the exact form, the executor switches in the word form.
// Folding one into the other would change what a deployment's existing environment means (a
// "false" that leaves a cache on today would turn it off). A value that is not valid UTF-8 is
// treated as unset by all three.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::core::env {

inline constexpr uint64_t kMiB = 1048576;

// The value of `name`; none when unset or not valid UTF-8.
std::optional<std::string_view> text(const char* name);

// The number grammar above; none when `text` does not follow it.
std::optional<uint64_t> parse_number(std::string_view text);
// `name` read as a number, or `default_value`.
uint64_t number(const char* name, uint64_t default_value);
// `name` read as a number of MiB, or `default_mib`; in bytes, saturating at 2^64-1.
uint64_t mib(const char* name, uint64_t default_mib);
uint64_t mib_to_bytes(uint64_t mib);

// `name` read as an exact switch whose default is `default_on`.
bool exact_switch(const char* name, bool default_on);

// The word grammar applied to a value (none: unset); `word_switch` reads `name` with it.
bool word_on(std::optional<std::string_view> value);
bool word_switch(const char* name);

}  // namespace velkor::core::env
