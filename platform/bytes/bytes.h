// Bytes: an immutable, shared, reference-counted byte buffer.
//
// Copies and slices share the owner and never copy the data; the buffer lives as long as any
// Bytes that views it. Safe to share between threads (nothing mutates it after construction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage.
  explicit Bytes(std::vector<uint8_t> data);
  static Bytes copy_of(std::span<const uint8_t> data);
  static Bytes copy_of(std::string_view data);
  // Views `size` bytes at `data`, kept alive by `owner` (which frees them when the last Bytes
  // goes); no copy is made.
  static Bytes adopt(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // A view of [offset, offset + length) sharing this buffer; the range must lie inside.
  Bytes slice(size_t offset, size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velkor::platform
