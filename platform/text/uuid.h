// UUID text forms and generation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::platform::text {

using UuidBytes = std::array<uint8_t, 16>;

// The 36-character hyphenated form in lower-case hex (8-4-4-4-12), first byte first.
std::string uuid_text(const UuidBytes& bytes);

// Accepts the hyphenated form, the 32-digit simple form, the braced form and the "urn:uuid:"
// form, in either letter case. The error is a description of the fault.
std::expected<UuidBytes, std::string> parse_uuid(std::string_view text);

// A random (version 4) UUID from the operating system's random source.
UuidBytes uuid_v4();

// A time-ordered (version 7) UUID: the Unix time in milliseconds in the first 48 bits (big-endian),
// then the version, 12 random bits, the variant and 62 random bits.
UuidBytes uuid_v7();

}  // namespace velkor::platform::text
