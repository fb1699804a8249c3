// MemoryBlock: a region of anonymous memory taken straight from the system, for buffers of
// megabytes that are filled once and released whole (a commit's log segment, the memtable's
// arena).
//
// The heap hands such buffers out page by page: every 4 KiB page faults when first written, and
// on virtual machines a fault costs microseconds, so filling a gigabyte spends seconds in the
// kernel. A block starts on a 2 MiB boundary and its whole 2 MiB spans are advised for
// transparent huge pages, so where the system grants them a span faults once; the tail past the
// last whole span stays in small pages, so a block's resident size never exceeds what is written
// by more than a page. Released at once, to the system, when the block goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velkor::platform {

class MemoryBlock {
 public:
  // A zero-filled block of `size` bytes (size > 0), or nothing when the system refuses the
  // mapping (callers then use the heap).
  static std::optional<MemoryBlock> allocate(size_t size);

  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MemoryBlock(uint8_t* data, size_t size, size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped at data_ (size rounded up to whole pages)
};

// A buffer of `size` bytes that the caller fills whole, not zeroed by the heap. A block of its
// own, advised for huge pages, when it is at least 2 MiB long or when its last 2 MiB span falls
// short of whole by at most 256 KiB (that span is then mapped whole, so it faults once; the bytes
// past `size` are never handed out); else, or when the system refuses the mapping, the heap.
std::shared_ptr<uint8_t[]> overwrite_buffer(size_t size);

}  // namespace velkor::platform
