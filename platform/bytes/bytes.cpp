// Bytes' constructors. A buffer is adopted rather than copied wherever its producer can hand it
// over (a vector, or any owner with a pointer and a size, such as an HTTP body grown in place),
// because large objects pass through several layers and a copy at each would multiply the memory
// a read needs. A slice must lie inside its buffer; callers check that against the bytes present
// before slicing, so here it is an assertion.
#include "platform/bytes/bytes.h"

#include <cassert>

namespace velkor::platform {

Bytes::Bytes(std::vector<uint8_t> data) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(ByteBuffer data) {
  auto owner = std::make_shared<const ByteBuffer>(std::move(data));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::adopt(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  Bytes out;
  out.owner_ = std::move(owner);
  out.data_ = data;
  out.size_ = size;
  return out;
}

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
