// BlockArena's bump allocation and free lists. A request that does not fit the newest block
// starts the next one; what was left of the old block stays unused (at most one node's size for
// a container of equal nodes). A freed chunk holds the link to the next free chunk of its shape
// in its first bytes, so the free lists cost no memory of their own.
//
// Under AddressSanitizer every byte of a block that is not handed out is poisoned: a block's
// unused tail, the padding between chunks and each chunk given back (the arena unpoisons a chunk
// to read or write its link, and when it hands the chunk out again). A write past a chunk or into
// a chunk after it was given back is then reported where it happens, as the heap's would be.
#include "platform/bytes/block_arena.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace velkor::platform {

namespace {

void poison(const void* p, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

void unpoison(const void* p, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

uint8_t* align_up(uint8_t* p, size_t align) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  return p + ((align - at % align) % align);
}

}  // namespace

BlockArena::BlockArena(size_t first_block) : next_block_(std::clamp(first_block, kMinBlock, kMaxBlock)) {}

BlockArena::~BlockArena() {
  // The blocks' memory goes back to the system or the heap clean, for whoever takes it next.
  for (const Block& block : blocks_) unpoison(block.data, block.length);
}

void* BlockArena::allocate(size_t size, size_t align) {
  size = std::max<size_t>(size, 1);
  for (FreeList& list : free_) {
    if (list.size == 0) break;
    if (list.size != size || list.align != align || list.head == nullptr) continue;
    void* p = list.head;
    unpoison(p, size);
    std::memcpy(&list.head, p, sizeof(void*));
    in_use_ += size;
    return p;
  }
  uint8_t* at = next_ == nullptr ? nullptr : align_up(next_, align);
  if (at == nullptr || at > end_ || static_cast<size_t>(end_ - at) < size) {
    add_block(size, align);
    at = align_up(next_, align);
  }
  next_ = at + size;
  in_use_ += size;
  unpoison(at, size);
  return at;
}

void BlockArena::deallocate(void* p, size_t size, size_t align) noexcept {
  size = std::max<size_t>(size, 1);
  in_use_ -= size;
  if (size >= sizeof(void*)) {  // a smaller chunk cannot hold the link: left unused
    for (FreeList& list : free_) {
      if (list.size == 0) {
        list.size = size;
        list.align = align;
      } else if (list.size != size || list.align != align) {
        continue;
      }
      std::memcpy(p, &list.head, sizeof(void*));
      list.head = p;
      break;
    }
  }
  poison(p, size);
}

void BlockArena::add_block(size_t size, size_t align) {
  if (size > SIZE_MAX - align) throw std::bad_alloc();
  const size_t need = size + align - 1;
  size_t length = next_block_;
  if (need > length) {
    length = need;  // a request larger than the next block gets a block of its own size
  } else {
    next_block_ = std::min(next_block_ * 2, kMaxBlock);
  }
  Block block;
  uint8_t* data = nullptr;
  if (auto mapped = MemoryBlock::allocate(length)) {
    block.mapped = std::move(mapped);
    data = block.mapped->data();
  } else {
    block.heap.reset(new (std::nothrow) uint8_t[length]);
    if (!block.heap) throw std::bad_alloc();
    data = block.heap.get();
  }
  block.data = data;
  block.length = length;
  poison(data, length);
  blocks_.push_back(std::move(block));
  next_ = data;
  end_ = data + length;
  reserved_ += length;
}

}  // namespace velkor::platform
