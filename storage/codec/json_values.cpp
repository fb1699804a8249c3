// The JSON forms of ids, timestamps and keys in the catalogue records. Each is written in one
// canonical text and read leniently where a standard parser is lenient (any UUID form, any RFC
// 3339 offset), so records written by other tools still load, but strictly where a lenient read
// could change the value: a key must be exactly 16 bytes of strict base64.
#include "storage/codec/json_values.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/base64.h"

namespace velkor::storage {

namespace json = platform::json;

namespace {

// The string at the reader, or the invalid-type error naming `expecting`.
json::Result<std::string> read_string_expecting(json::Reader& r, std::string_view expecting) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::String) return std::unexpected(r.invalid_type(expecting));
  return r.read_string();
}

}  // namespace

void write_uuid_json(const platform::text::UuidBytes& id, json::Writer& w) { w.string(platform::text::uuid_text(id)); }

json::Result<platform::text::UuidBytes> read_uuid_json(json::Reader& r) {
  auto s = read_string_expecting(r, "a formatted UUID string");
  if (!s) return std::unexpected(s.error());
  auto id = platform::text::parse_uuid(*s);
  if (!id) return std::unexpected(r.error(fmt::format("UUID parsing failed: {}", id.error())));
  return *id;
}

void write_timestamp_json(platform::text::UtcTimestamp t, json::Writer& w) {
  w.string(platform::text::rfc3339_text(t));
}

json::Result<platform::text::UtcTimestamp> read_timestamp_json(json::Reader& r) {
  auto s = read_string_expecting(r, "an RFC 3339 formatted date and time string");
  if (!s) return std::unexpected(s.error());
  auto t = platform::text::parse_rfc3339(*s);
  if (!t) return std::unexpected(r.error(t.error()));
  return *t;
}

namespace base64_key {

void encode(const SstKey& key, json::Writer& w) { w.string(platform::text::base64_encode(key)); }

json::Result<SstKey> decode(json::Reader& r) {
  auto s = read_string_expecting(r, "a string");
  if (!s) return std::unexpected(s.error());
  auto bytes = platform::text::base64_decode(*s);
  if (!bytes) return std::unexpected(r.error(fmt::format("base64 decode: {}", bytes.error())));
  if (bytes->size() != 16) return std::unexpected(r.error(fmt::format("expected 16 bytes, got {}", bytes->size())));
  SstKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace base64_key

}  // namespace velkor::storage
