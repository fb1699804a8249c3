#include "platform/runtime/deep_stack.h"

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velkor::platform::runtime {
namespace {

// Recurses `levels` deep, each level holding a kilobyte of stack.
std::uint64_t descend(std::uint32_t levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  if (levels == 0) return frame[0];
  return descend(levels - 1) + static_cast<std::uint64_t>(frame[0] & 1);
}

TEST(RunWithStack, DeepRecursionRunsFromASmallStack) {
  // 8 MiB of frames, from a thread of 256 KiB: the stack asked for holds them.
  std::uint64_t got = 0;
  auto outer = run_with_stack(256 << 10, [&] {
    auto inner = run_with_stack(64 << 20, [&] { got = descend(8192); });
    ASSERT_TRUE(inner.has_value()) << inner.error();
  });
  ASSERT_TRUE(outer.has_value()) << outer.error();
  EXPECT_EQ(got, 4096u);
}

TEST(RunWithStack, AnExceptionIsThrownAgainInTheCaller) {
  EXPECT_THROW((void)run_with_stack(1 << 20, [] { throw std::length_error("too long"); }), std::length_error);
}

TEST(RunWithStack, ATinyStackIsRoundedUpToTheSmallestAllowed) {
  bool ran = false;
  ASSERT_TRUE(run_with_stack(1, [&] { ran = true; }).has_value());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velkor::platform::runtime
