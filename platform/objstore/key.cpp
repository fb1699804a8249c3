// The key rules, checked segment by segment and byte by byte. They are strict on purpose (no
// dot segments, no control bytes, no backslash), because keys are built from stored texts and on
// the local store a key becomes a file path: a rule that let one such key through would let a
// damaged manifest read or write outside the store.
#include "platform/objstore/key.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

PathError bad_key(std::string_view text, std::string_view why) {
  return PathError{fmt::format("object key {} {}", text::quoted_debug_text(text), why)};
}

// Bytes no key may hold anywhere; `text` is the whole text, for the message.
std::expected<void, PathError> check_bytes(std::string_view text, std::string_view part) {
  for (char c : part) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::unexpected(bad_key(text, "contains a control character"));
    if (c == '\\') return std::unexpected(bad_key(text, "contains a backslash"));
  }
  return {};
}

// Checks one non-empty segment of `text`.
std::expected<void, PathError> check_segment(std::string_view text, std::string_view segment) {
  if (segment == "." || segment == "..") {
    return std::unexpected(bad_key(text, fmt::format("contains the relative segment '{}'", segment)));
  }
  return check_bytes(text, segment);
}

}  // namespace

std::expected<void, PathError> check_key(std::string_view key) {
  if (key.empty()) return std::unexpected(bad_key(key, "is empty"));
  if (key.front() == '/') return std::unexpected(bad_key(key, "is absolute"));
  if (key.back() == '/') return std::unexpected(bad_key(key, "ends with '/'"));
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) return check_segment(key, key.substr(start));
    if (slash == start) return std::unexpected(bad_key(key, "contains an empty segment"));
    if (auto ok = check_segment(key, key.substr(start, slash - start)); !ok) return ok;
    start = slash + 1;
  }
}

std::expected<std::string, PathError> key_from_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view segment = text.substr(start, slash - start);
    if (!segment.empty()) {
      if (auto ok = check_segment(text, segment); !ok) return std::unexpected(std::move(ok.error()));
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = slash + 1;
  }
  if (out.empty()) return std::unexpected(bad_key(text, "has no segment"));
  return out;
}

std::expected<void, PathError> check_prefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  if (prefix.front() == '/') return std::unexpected(bad_key(prefix, "is absolute"));
  size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return check_bytes(prefix, prefix);
  if (auto ok = check_key(prefix.substr(0, slash)); !ok) return ok;
  return check_bytes(prefix, prefix.substr(slash + 1));
}

}  // namespace velkor::platform::objstore
