#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/bytes/block_arena.h"

namespace velkor::platform {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(BlockArena, BlocksDoubleUpToTheCapAndChunksAreAlignedAndDisjoint) {
  BlockArena arena;
  EXPECT_EQ(arena.block_count(), 0u);  // nothing taken before the first request
  std::vector<size_t> block_sizes;
  size_t reserved = 0;
  uint8_t* last_end = nullptr;
  // 300 MiB in chunks of 40 KiB at a 64-byte alignment, never written (no memory is touched).
  for (size_t i = 0; i < 300 * 1024 / 40; ++i) {
    auto* p = static_cast<uint8_t*>(arena.allocate(40 * 1024, 64));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    if (arena.bytes_reserved() != reserved) {
      block_sizes.push_back(arena.bytes_reserved() - reserved);
      reserved = arena.bytes_reserved();
    } else {
      ASSERT_GE(p, last_end);  // within a block, chunks follow one another
    }
    last_end = p + 40 * 1024;
  }
  const std::vector<size_t> want = {1 * kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB, 32 * kMiB, 64 * kMiB,
                                    64 * kMiB, 64 * kMiB, 64 * kMiB};
  EXPECT_EQ(block_sizes, want);
  EXPECT_EQ(arena.bytes_in_use(), size_t{300} * 1024 / 40 * 40 * 1024);

  // A request larger than the next block gets one of its own; the first block follows the hint.
  BlockArena big(8 * kMiB);
  void* p = big.allocate(100 * kMiB, 4096);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_GE(big.bytes_reserved(), 100 * kMiB);
  big.allocate(8192, 8);  // past what the large block has left
  EXPECT_EQ(big.block_count(), 2u);
  EXPECT_EQ(big.bytes_reserved() - (100 * kMiB + 4095), 8 * kMiB);
}

TEST(BlockArena, GivenBackChunksServeRequestsOfTheirShapeOnly) {
  BlockArena arena;
  void* a = arena.allocate(48, 8);
  void* b = arena.allocate(48, 8);
  void* tiny = arena.allocate(4, 4);
  std::memset(a, 0xAB, 48);
  EXPECT_EQ(arena.bytes_in_use(), 100u);
  arena.deallocate(a, 48, 8);
  arena.deallocate(tiny, 4, 4);  // too small to keep: not reused
  EXPECT_EQ(arena.bytes_in_use(), 48u);
  EXPECT_NE(arena.allocate(48, 16), a);
  EXPECT_NE(arena.allocate(4, 4), tiny);
  EXPECT_EQ(arena.allocate(48, 8), a);
  EXPECT_NE(arena.allocate(48, 8), a);  // the list is empty again
  arena.deallocate(b, 48, 8);
  arena.deallocate(a, 48, 8);
  EXPECT_EQ(arena.allocate(48, 8), a);  // last given back, first reused
  EXPECT_EQ(arena.allocate(48, 8), b);
}

// Chunks given back in several sizes, then asked for across those sizes (small requests meeting
// larger chunks given back and the other way round): a chunk handed out again is never smaller
// than the request. Every live chunk is filled whole with its own byte and checked after each
// request, and no two live chunks overlap.
TEST(BlockArena, ReusedChunksAreNeverSmallerThanTheRequest) {
  struct Live {
    uint8_t* p;
    size_t size;
    uint8_t fill;
  };
  BlockArena arena;
  std::vector<Live> live;
  uint8_t fill = 0;
  auto take = [&](size_t size) {
    auto* p = static_cast<uint8_t*>(arena.allocate(size, 8));
    std::memset(p, ++fill, size);
    live.push_back({p, size, fill});
  };
  auto check = [&] {
    for (size_t i = 0; i < live.size(); ++i) {
      const Live& a = live[i];
      for (size_t k = 0; k < a.size; ++k) {
        ASSERT_EQ(a.p[k], a.fill) << "chunk " << i << " of " << a.size << " bytes, byte " << k;
      }
      for (size_t j = i + 1; j < live.size(); ++j) {
        const Live& b = live[j];
        ASSERT_TRUE(a.p + a.size <= b.p || b.p + b.size <= a.p) << "chunks " << i << " and " << j << " overlap";
      }
    }
  };
  const std::vector<size_t> sizes = {16, 24, 32, 48, 64, 96};
  for (int round = 0; round < 4; ++round) {
    for (size_t size : sizes) take(size);
  }
  // Give back every other chunk: each size has a few on a free list (the first four sizes have
  // lists of their own), each between two live neighbours.
  std::vector<Live> kept;
  for (size_t i = 0; i < live.size(); ++i) {
    if (i % 2 == 0) {
      arena.deallocate(live[i].p, live[i].size, 8);
    } else {
      kept.push_back(live[i]);
    }
  }
  live = std::move(kept);
  const size_t in_use = arena.bytes_in_use();
  // Largest first, so every request meets lists of smaller chunks; then smallest first.
  size_t asked = 0;
  for (const auto& order : {std::vector<size_t>(sizes.rbegin(), sizes.rend()), sizes}) {
    for (int round = 0; round < 3; ++round) {
      for (size_t size : order) {
        SCOPED_TRACE(size);
        take(size);
        asked += size;
        check();
      }
    }
  }
  EXPECT_EQ(arena.bytes_in_use(), in_use + asked);
}

size_t address_space_in_use() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::abort();
  std::fclose(f);
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// With the address space limited so that the system will not map a block (a MemoryBlock
// reserves 2 MiB beyond its size to align it) but the heap still has room for it, the arena
// takes its block from the heap. Runs in a child process; the exit code tells the outcome.
[[noreturn]] void fill_a_block_under_an_address_space_limit() {
  const size_t block = 16 * kMiB;
  const rlimit limit{address_space_in_use() + block + kMiB, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  if (MemoryBlock::allocate(block)) std::_Exit(3);  // the limit does not bite
  BlockArena arena(block);
  auto* p = static_cast<uint8_t*>(arena.allocate(block - 64, 64));
  std::memset(p, 1, block - 64);
  std::_Exit(arena.bytes_reserved() == block && arena.block_count() == 1 ? 0 : 4);
}

TEST(BlockArenaDeathTest, TakesItsBlockFromTheHeapWhenTheSystemRefusesTheMapping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_a_block_under_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the bytes the arena has not handed out are poisoned: writing past a
// chunk into the block's unused tail, or into a chunk given back, is reported.
TEST(BlockArenaDeathTest, UnallocatedAndGivenBackBytesArePoisoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockArena arena;
  auto* tail = static_cast<volatile uint8_t*>(arena.allocate(40, 8));
  EXPECT_DEATH(tail[40] = 1, "use-after-poison");
  auto* given_back = static_cast<volatile uint8_t*>(arena.allocate(64, 8));
  arena.allocate(64, 8);
  arena.deallocate(const_cast<uint8_t*>(given_back), 64, 8);
  EXPECT_DEATH(given_back[32] = 1, "use-after-poison");
  auto* again = static_cast<uint8_t*>(arena.allocate(64, 8));
  ASSERT_EQ(again, const_cast<uint8_t*>(given_back));
  std::memset(again, 1, 64);  // handed out again: whole
}
#endif

using Map = std::map<int, long, std::less<int>, ArenaAllocator<std::pair<const int, long>>>;

TEST(ArenaAllocator, ACopyGetsItsOwnArenaAndEitherMapMayOutliveTheOther) {
  auto original = std::make_unique<Map>(Map::allocator_type(std::make_shared<BlockArena>()));
  for (int i = 0; i < 10000; ++i) original->emplace(i, i * 3L);
  const std::shared_ptr<BlockArena> arena = original->get_allocator().arena();
  const size_t node = arena->bytes_in_use() / original->size();
  EXPECT_EQ(arena->bytes_in_use(), node * 10000);

  auto copy = std::make_unique<Map>(*original);
  ASSERT_NE(copy->get_allocator().arena(), nullptr);
  EXPECT_NE(copy->get_allocator().arena(), arena);
  EXPECT_EQ(copy->get_allocator().arena()->bytes_in_use(), arena->bytes_in_use());
  EXPECT_EQ(arena->bytes_in_use(), node * 10000);  // the copy took nothing from the original's arena

  // Erasing and inserting in turn reuses the given-back nodes.
  const size_t reserved = arena->bytes_reserved();
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 10000; i += 2) original->erase(i);
    for (int i = 0; i < 10000; i += 2) original->emplace(i, round);
  }
  EXPECT_EQ(arena->bytes_in_use(), node * 10000);
  EXPECT_EQ(arena->bytes_reserved(), reserved);

  original.reset();
  long sum = 0;
  for (const auto& [k, v] : *copy) sum += v - 3L * k;
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(arena->bytes_in_use(), 0u);  // the test's own reference keeps the arena to look at

  Map heap;  // no arena: nodes from the heap, and so for its copies
  heap.emplace(1, 2);
  EXPECT_EQ(heap.get_allocator().arena(), nullptr);
  EXPECT_EQ(Map(heap).get_allocator().arena(), nullptr);
}

}  // namespace
}  // namespace velkor::platform
