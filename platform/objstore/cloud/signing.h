// Hashes, MACs, encodings and RSA signatures the cloud back ends sign their requests with,
// over OpenSSL's EVP interface. Nothing here keeps or prints a key.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::platform::objstore::signing {

std::string sha256(std::string_view data);  // raw 32 bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string md5(std::string_view data);  // raw 16 bytes
std::string hex_lower(std::string_view raw);

std::string base64_encode(std::string_view raw);
std::string base64url_encode(std::string_view raw);  // no padding
// Standard base64 over byte texts (see platform/text/base64.h; decoding is strict).
std::expected<std::string, std::string> base64_decode(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with the private key in PEM (PKCS#8 or PKCS#1).
// The failure text never contains the key.
std::expected<std::string, std::string> rs256_sign(std::string_view private_key_pem, std::string_view data);

// "20150830T123600Z" and "20150830".
std::string amz_date(std::time_t t);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// Parses an HTTP date (RFC 1123 form) or an RFC 3339 timestamp ("2024-01-02T03:04:05.123Z") into
// microseconds since the Unix epoch; 0 when the text is neither.
int64_t parse_timestamp_micros(std::string_view text);

}  // namespace velkor::platform::objstore::signing
