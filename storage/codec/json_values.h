// JSON value forms shared by the catalogue records: UUIDs, timestamps and 16-byte keys.
//
//   UUID       a string of the 36-character hyphenated lower-case form; read from any text
//              the UUID parser accepts ("UUID parsing failed: {}" otherwise; a non-string
//              expects "a formatted UUID string").
//   timestamp  a string of the RFC 3339 UTC text (platform/text/rfc3339.h); read with any
//              offset (the parser's message otherwise; a non-string expects "an RFC 3339
//              formatted date and time string").
//   key        a string of the 16 bytes in standard, strictly decoded base64 (24 characters
//              ending "=="); "base64 decode: {}" with the decoder's description, or
//              "expected 16 bytes, got {}" for a text of another length.
#pragma once

#include <array>
#include <cstdint>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/rfc3339.h"
#include "platform/text/uuid.h"

namespace velkor::storage {

using SstKey = std::array<uint8_t, 16>;

void write_uuid_json(const platform::text::UuidBytes& id, platform::json::Writer& w);
platform::json::Result<platform::text::UuidBytes> read_uuid_json(platform::json::Reader& r);

void write_timestamp_json(platform::text::UtcTimestamp t, platform::json::Writer& w);
platform::json::Result<platform::text::UtcTimestamp> read_timestamp_json(platform::json::Reader& r);

namespace base64_key {
void encode(const SstKey& key, platform::json::Writer& w);
platform::json::Result<SstKey> decode(platform::json::Reader& r);
}  // namespace base64_key

}  // namespace velkor::storage
