// BlockArena: memory for the many small nodes of one large container (the memtable's map),
// carved from a few big blocks and released with them, and ArenaAllocator, the allocator that
// gives a standard container its nodes from one.
//
// Filling a map of millions of entries from the heap costs one malloc and, for every fresh 4 KiB
// page, one page fault; dropping it costs one free per node. An arena hands a node out by bumping
// a pointer through a MemoryBlock (aligned and advised for huge pages, so the system faults it in
// 2 MiB spans where it can) and gives its blocks back to the system at once when the last
// container that uses it goes. Blocks start at `first_block` bytes and double up to kMaxBlock;
// a block the system will not map is taken from the heap instead.
//
// A node given back goes onto a free list for its size and alignment and serves the next request
// of that shape, so a container that erases and inserts in turn stays within the bytes it holds
// at most (a map's nodes all have one size). Nothing else is returned before the arena goes.
// Under AddressSanitizer the bytes not handed out are poisoned, so an overflow of a chunk or a
// use of a chunk given back is reported as it would be on the heap.
//
// Not thread-safe: an arena serves one container, under that container's own rules (edits from
// one thread at a time). For that reason a copy of a container gets an arena of its own (see
// ArenaAllocator::select_on_container_copy_construction): the copy and the original may then be
// edited and dropped on different threads.
//
// Usage:
//   using Map = std::map<K, V, std::less<K>, ArenaAllocator<std::pair<const K, V>>>;
//   Map map(ArenaAllocator<std::pair<const K, V>>(std::make_shared<BlockArena>()));
//   Map copy = map;  // nodes from a fresh arena, its first block sized to what `map` holds
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/bytes/memory_block.h"

namespace velkor::platform {

class BlockArena {
 public:
  static constexpr size_t kMinBlock = size_t{1} << 20;
  static constexpr size_t kMaxBlock = size_t{64} << 20;

  // `first_block` is clamped to [kMinBlock, kMaxBlock]; no block is taken before the first
  // allocation, so an arena that never serves one costs nothing.
  explicit BlockArena(size_t first_block = kMinBlock);
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena();

  // `size` bytes aligned to `align` (a power of two). Throws std::bad_alloc when neither the
  // system nor the heap has the memory, as operator new does (the contract of an allocator).
  void* allocate(size_t size, size_t align);
  // Takes back what allocate(size, align) returned, for reuse by the next request of that shape.
  void deallocate(void* p, size_t size, size_t align) noexcept;

  // Bytes handed out and not given back.
  size_t bytes_in_use() const { return in_use_; }
  // Bytes of the blocks taken from the system or the heap (address space; pages that were
  // never written are not resident).
  size_t bytes_reserved() const { return reserved_; }
  size_t block_count() const { return blocks_.size(); }

 private:
  struct Block {
    std::optional<MemoryBlock> mapped;
    std::unique_ptr<uint8_t[]> heap;  // when the system refused the mapping
    uint8_t* data = nullptr;          // the block's bytes, from either
    size_t length = 0;
  };
  // One list per shape of chunk given back; a container uses one or two shapes, and a chunk of
  // a shape beyond the few kept here is left unused.
  struct FreeList {
    size_t size = 0;  // 0: slot not taken
    size_t align = 0;
    void* head = nullptr;
  };

  // Takes a block for a request of `size` bytes at `align` and makes it the current one.
  void add_block(size_t size, size_t align);

  std::vector<Block> blocks_;
  uint8_t* next_ = nullptr;  // free space of the newest block: [next_, end_)
  uint8_t* end_ = nullptr;
  size_t next_block_;
  size_t in_use_ = 0;
  size_t reserved_ = 0;
  std::array<FreeList, 4> free_{};
};

// A standard allocator drawing from a shared BlockArena. The arena lives as long as any
// allocator that uses it, so it outlives every node of the container holding the allocators.
// A default-constructed allocator has no arena and takes from the heap (for small containers
// built for a moment). Allocators compare equal when they share an arena.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  ArenaAllocator() = default;
  explicit ArenaAllocator(std::shared_ptr<BlockArena> arena) : arena_(std::move(arena)) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (!arena_) return std::allocator<T>().allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!arena_) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    arena_->deallocate(p, n * sizeof(T), alignof(T));
  }

  // A container's copy gets a fresh arena, its first block as large as what the original's
  // nodes take, so that the two can be edited and freed apart.
  ArenaAllocator select_on_container_copy_construction() const {
    if (!arena_) return ArenaAllocator();
    return ArenaAllocator(std::make_shared<BlockArena>(arena_->bytes_in_use()));
  }

  const std::shared_ptr<BlockArena>& arena() const { return arena_; }

  template <typename U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) {
    return a.arena() == b.arena();
  }

 private:
  std::shared_ptr<BlockArena> arena_;
};

}  // namespace velkor::platform
