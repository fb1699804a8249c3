// The compact reader's checked reads. Every length read from the input is compared with the bytes
// left before anything is sliced or copied, so a damaged or hostile length fails as "unexpected
// end of input" instead of reading past the buffer or allocating what it claims; texts are
// checked to be UTF-8 here, once, because every caller stores them as strings that must be.
#include "storage/codec/compact_binary.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace velkor::storage::compact {


std::string Reader::eof(uint64_t wanted) const {
  return fmt::format("unexpected end of input: {} bytes needed at offset {}, {} left", wanted, pos_,
                     in_.size() - pos_);
}

Reader::Result<std::span<const uint8_t>> Reader::bytes() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  if (in_.size() - pos_ < *len) return std::unexpected(eof(*len));
  auto out = in_.subspan(pos_, *len);
  pos_ += *len;
  return out;
}

Reader::Result<std::string> Reader::text() {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  if (!platform::text::is_valid_utf8({reinterpret_cast<const char*>(b->data()), b->size()})) return std::unexpected(std::string("invalid UTF-8 in text"));
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Reader::Result<core::NodeId> Reader::raw_node_id() {
  if (in_.size() - pos_ < 16) return std::unexpected(eof(16));
  auto id = core::NodeId::from_bytes(in_.data() + pos_);
  pos_ += 16;
  return id;
}

Reader::Result<core::NodeId> Reader::node_id() {
  const size_t at = pos_;
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  if (*len != 16) return std::unexpected(fmt::format("node id length {} at offset {} is not 16", *len, at));
  if (in_.size() - pos_ < 16) return std::unexpected(eof(16));
  auto id = core::NodeId::from_bytes(in_.data() + pos_);
  pos_ += 16;
  return id;
}

}  // namespace velkor::storage::compact
