// Bytes: an immutable, shared, reference-counted byte buffer.
//
// Copies and slices share the owner and never copy the data; the buffer lives as long as any
// Bytes that views it. Safe to share between threads (nothing mutates it after construction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::platform {

// An allocator whose value-less construct leaves a trivial element as it is: a vector that is
// grown with resize() and then written whole pays neither the zero-fill nor the page faults the
// zero-fill takes first. Only for buffers whose every element is written before it is read.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// A byte buffer that grows without zero-filling (see UninitAllocator).
using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Room for `capacity` elements in a vector of a trivially copyable type, the elements it holds
// moved as one block. The standard library moves the elements of a vector with an allocator of
// its own one by one when it regrows, byte by byte for a ByteBuffer, so a buffer of such a
// vector that grows is regrown here first.
template <typename T, typename A>
void reserve_trivial(std::vector<T, A>& v, size_t capacity) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (capacity <= v.capacity()) return;
  if constexpr (std::is_same_v<A, std::allocator<T>>) {
    v.reserve(capacity);
  } else {
    std::vector<T, A> bigger;
    bigger.reserve(capacity);  // empty: nothing to move
    bigger.resize(v.size());   // left unset, then copied over whole
    if (!v.empty()) std::memcpy(bigger.data(), v.data(), v.size() * sizeof(T));
    v.swap(bigger);
  }
}

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage.
  explicit Bytes(std::vector<uint8_t> data);
  explicit Bytes(ByteBuffer data);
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
