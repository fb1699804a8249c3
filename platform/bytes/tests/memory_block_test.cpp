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

}  // namespace
}  // namespace velkor::platform
