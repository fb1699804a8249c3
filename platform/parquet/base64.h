// Standard base64 (RFC 4648 alphabet, '=' padding) for the footer's "ARROW:schema" value.
// Private to the Parquet layer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::parquet::base64 {

std::string encode(std::span<const uint8_t> in);
// Strict: padding required, no whitespace; nullopt on any other character.
std::optional<std::vector<uint8_t>> decode(std::string_view in);

}  // namespace velkor::platform::parquet::base64
