// Standard base64 (RFC 4648 alphabet, "+" and "/", with "=" padding), strict on decoding.
//
// Decoding accepts exactly what the encoder produces: padding present and canonical, no
// whitespace or other characters, and the unused low bits of the last symbol zero. A refused
// text is described by one of: "Invalid symbol {byte}, offset {offset}.", "Invalid input
// length: {length}", "Invalid last symbol {byte}, offset {offset}." (bytes in decimal,
// offsets 0-based) or "Invalid padding".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::text {

std::string base64_encode(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace velkor::platform::text
