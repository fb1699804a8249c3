#include "platform/bytes/bytes.h"

#include <cassert>

namespace velkor::platform {

Bytes::Bytes(std::vector<uint8_t> data)
    : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(data))),
      data_(owner_->data()),
      size_(owner_->size()) {}

Bytes Bytes::copy_of(std::span<const uint8_t> data) {
  return Bytes(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_of(std::string_view data) {
  return Bytes(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  assert(offset <= size_ && length <= size_ - offset);
  Bytes out;
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = length;
  return out;
}

}  // namespace velkor::platform
