/*
 * Decodes the bodies of unique-index and equality-index side-cars into ordered maps from key text
 * to node ids. Both decoders read front to back through one cursor, so fields must be taken in
 * layout order. A failed read gives a text, which the decoder turns into an invariant error naming
 * its kind; no partial map is returned.
 */
#include "storage/read/sidecars.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/text/utf8.h"
#include "storage/codec/compact_binary.h"

namespace velkor::storage::sidecars {

namespace {

// A bounds-checked cursor over a side-car body; failures are texts for the caller's prefix.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}

  std::expected<uint64_t, std::string> u64() {
    if (in_.size() - pos_ < 8) return std::unexpected(short_of(8));
    uint64_t v;
    std::memcpy(&v, in_.data() + pos_, 8);  // little-endian host: asserted in compact_binary.h
    pos_ += 8;
    return v;
  }
  std::expected<std::string, std::string> text() {
    auto len = u64();
    if (!len) return std::unexpected(len.error());
    // Compared with the bytes left rather than added to the position, which a huge length could
    // wrap round.
    if (in_.size() - pos_ < *len) return std::unexpected(short_of(*len));
    std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), *len);
    if (!platform::text::is_valid_utf8(s)) return std::unexpected(fmt::format("key at offset {} is not UTF-8", pos_));
    pos_ += *len;
    // Copied out, so the map does not depend on the body staying alive.
    return std::string(s);
  }
  std::expected<core::NodeId, std::string> id() {
    if (in_.size() - pos_ < 16) return std::unexpected(short_of(16));
    auto v = core::NodeId::from_bytes(in_.data() + pos_);
    pos_ += 16;
    return v;
  }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  std::string short_of(uint64_t wanted) const {
    return fmt::format("unexpected end of input: {} bytes wanted at offset {}, {} left", wanted, pos_, in_.size() - pos_);
  }
  std::span<const uint8_t> in_;
  // Never passes the end: it advances only by lengths already checked, so the subtractions above
  // cannot wrap.
  size_t pos_ = 0;
};

StorageError fail(std::string_view kind, const std::string& message) {
  return StorageError::invariant(fmt::format("{} compact decode: {}", kind, message));
}

}  // namespace

std::expected<std::map<std::string, core::NodeId, std::less<>>, StorageError> decode_unique_index(
    const platform::Bytes& body) {
  Cursor c(body.span());
  auto count = c.u64();
  if (!count) return std::unexpected(fail("unique-index", count.error()));
  std::map<std::string, core::NodeId, std::less<>> out;
  // The count is not checked beforehand; one that is too large fails at the first entry missing
  // from the body.
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = c.text();
    if (!key) return std::unexpected(fail("unique-index", key.error()));
    auto id = c.id();
    if (!id) return std::unexpected(fail("unique-index", id.error()));
    // A repeated key keeps its last id.
    out.insert_or_assign(std::move(*key), *id);
  }
  return out;
}

std::expected<std::map<std::string, std::vector<core::NodeId>, std::less<>>, StorageError> decode_equality_index(
    const platform::Bytes& body) {
  Cursor c(body.span());
  auto count = c.u64();
  if (!count) return std::unexpected(fail("equality-index", count.error()));
  std::map<std::string, std::vector<core::NodeId>, std::less<>> out;
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = c.text();
    if (!key) return std::unexpected(fail("equality-index", key.error()));
    auto n = c.u64();
    if (!n) return std::unexpected(fail("equality-index", n.error()));
    // Checked before reserving, so a false count cannot demand huge memory, and so that each
    // `c.id()` below succeeds and can be dereferenced. With 40 bytes left, 40 / 16 allows 2 ids
    // and 3 are refused.
    if (*n > c.remaining() / 16) {
      return std::unexpected(fail("equality-index", fmt::format("{} ids declared, {} bytes left", *n, c.remaining())));
    }
    std::vector<core::NodeId> ids;
    ids.reserve(*n);
    for (uint64_t j = 0; j < *n; ++j) ids.push_back(*c.id());
    out.insert_or_assign(std::move(*key), std::move(ids));
  }
  return out;
}

}  // namespace velkor::storage::sidecars
