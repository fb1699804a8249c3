#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "platform/bytes/memory_block.h"

namespace velkor::platform {
namespace {

TEST(MemoryBlock, BlocksAreAlignedZeroedAndWritableToTheirEnd) {
  for (size_t size : {size_t{2}, size_t{4096}, (size_t{2} << 20) + 1, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto block = MemoryBlock::allocate(size);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size(), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data()) % (size_t{2} << 20), 0u);
    EXPECT_EQ(block->data()[0], 0);
    EXPECT_EQ(block->data()[size - 1], 0);
    block->data()[0] = 1;
    block->data()[size - 1] = 2;
    MemoryBlock moved = std::move(*block);
    EXPECT_EQ(block->data(), nullptr);
    EXPECT_EQ(moved.data()[0], 1);
    EXPECT_EQ(moved.data()[size - 1], 2);
  }
  EXPECT_FALSE(MemoryBlock::allocate(0).has_value());
  EXPECT_FALSE(MemoryBlock::allocate(SIZE_MAX).has_value());
}

// Buffers of 2 MiB and more come from a block of their own (on a 2 MiB boundary), and so do
// those just short of a whole span; other small ones come from the heap. Each is writable to its
// end.
TEST(MemoryBlock, OverwriteBuffersOfHugeSpansAreBlocks) {
  constexpr size_t kSpan = size_t{2} << 20;
  struct Case {
    size_t size;
    bool block;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{kSpan - kSpan / 8 - 1, false},
                       Case{kSpan - kSpan / 8, true}, Case{2013796, true}, Case{kSpan - 1, true}, Case{kSpan, true},
                       Case{kSpan + 1, true}, Case{2 * kSpan - 1, true}, Case{size_t{5} << 20, true}}) {
    SCOPED_TRACE(c.size);
    auto buffer = overwrite_buffer(c.size);
    ASSERT_NE(buffer, nullptr);
    if (c.block) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % kSpan, 0u);
    }
    if (c.size > 0) {
      buffer[0] = 1;
      buffer[c.size - 1] = 2;
      EXPECT_EQ(buffer[c.size - 1], 2);
    }
  }
}

}  // namespace
}  // namespace velkor::platform
