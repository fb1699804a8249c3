#include "platform/zstd/zstd.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/zstd/testing/crafted_frames.h"

namespace velkor::platform::zstd {
namespace {

using testing::zero_frame;

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ZstdDecompress, ReadsWhatFitsUnderTheCap) {
  constexpr uint64_t kBlock = 128 * 1024;
  std::vector<uint8_t> text(300000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 % 251);
  auto packed = compress(text, 3);
  ASSERT_TRUE(packed.has_value());
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint64_t size;
  } cases[] = {
      // A frame whose output ends on a whole multiple of the decoder's 128 KiB output step.
      {"exact multiple of 128 KiB, stated", zero_frame(2 * kBlock, true), 2 * kBlock},
      {"exact multiple of 128 KiB, unstated", zero_frame(3 * kBlock, false), 3 * kBlock},
      {"empty frame", zero_frame(0, true), 0},
      {"compressed text", *packed, text.size()},
      {"concatenated frames", concat({zero_frame(kBlock, false), *packed, zero_frame(5, true)}),
       kBlock + text.size() + 5},
  };
  // One decoder and one buffer across the cases, as a page reader keeps them: each output is
  // exactly its own bytes, whatever an earlier, longer output left in the buffer.
  Decompressor reused;
  ByteBuffer buffer(4 * kBlock, 0xAB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decompress(c.input, 1 << 20);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->size(), c.size);
    auto into = reused.decompress_into(c.input, 1 << 20, buffer);
    ASSERT_TRUE(into.has_value()) << into.error().text;
    EXPECT_TRUE(std::ranges::equal(*into, *out));
  }
  auto round = decompress(*packed, text.size());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, text);
}

TEST(ZstdDecompress, StopsAtTheCap) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kCap = 1 << 20;
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    ZstdError::Kind kind;
  } cases[] = {
      // 2 GiB of zeros in 64 KiB of input: refused from the stated size, nothing allocated.
      {"stated 2 GiB", zero_frame(2 * kGiB, true), ZstdError::Kind::OverCap},
      // The same without a stated size: the streaming loop stops at the cap.
      {"unstated 2 GiB", zero_frame(2 * kGiB, false), ZstdError::Kind::OverCap},
      // Frames that each fit count together.
      {"many frames", concat({zero_frame(kCap / 2, true), zero_frame(kCap / 2, false), zero_frame(kCap / 2, true)}),
       ZstdError::Kind::OverCap},
      {"many stated frames", concat({zero_frame(kCap / 2, true), zero_frame(kCap / 2, true), zero_frame(1, true)}),
       ZstdError::Kind::OverCap},
      // A size stated far above the content: refused before allocating it.
      {"lying stated size", zero_frame(10, true, 3 * kGiB), ZstdError::Kind::OverCap},
      {"lying stated size under the cap", zero_frame(10, true, 1000), ZstdError::Kind::Corrupt},
      {"truncated frame", [] { auto f = zero_frame(3 * 128 * 1024, false); f.resize(f.size() - 2); return f; }(),
       ZstdError::Kind::Corrupt},
      {"not zstd", {1, 2, 3, 4, 5, 6, 7, 8}, ZstdError::Kind::Corrupt},
      {"empty input", {}, ZstdError::Kind::Corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decompress(c.input, kCap);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, c.kind) << out.error().text;
    ByteBuffer buffer;
    auto into = Decompressor().decompress_into(c.input, kCap, buffer);
    ASSERT_FALSE(into.has_value());
    EXPECT_EQ(into.error().kind, c.kind) << into.error().text;
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator ends the process instead of failing

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t address_space_in_use() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::abort();
  std::fclose(f);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A frame of 1 MiB of zeros that states no size and asks for a 128 MiB window, which the
// streaming decoder allocates when it meets the first block.
std::vector<uint8_t> large_window_frame() {
  auto frame = zero_frame(kMiB, false);
  frame[5] = 0x88;  // window descriptor: 2^(10 + 17) bytes
  return frame;
}

std::vector<uint8_t> varied_text(size_t size) {
  std::vector<uint8_t> text(size);
  uint32_t x = 12345;
  for (auto& b : text) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return text;
}

// Every codec call under an address-space limit a few MiB above what the process maps: room for
// the inputs and outputs, none for the decoder's window or the encoder's level-19 tables. Exits
// with a bit set for each call whose failure is not `Exhausted` (a memory failure reported as
// damage, or as a refused request, is the fault), printing what each call said.
[[noreturn]] void codec_calls_under_an_address_space_limit() {
  const auto frame = large_window_frame();
  const auto text = varied_text(kMiB);
  ByteBuffer buffer;
  buffer.reserve(2 * kMiB);
  Decompressor decoder;
  Compressor encoder(19);
  const rlimit limit{address_space_in_use() + 4 * kMiB, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(64);
  int wrong = 0;
  auto check = [&](int bit, const char* name, const auto& result) {
    std::fprintf(stderr, "%s: %s\n", name, result ? "succeeded" : result.error().text.c_str());
    if (result || result.error().kind != ZstdError::Kind::Exhausted) wrong |= bit;
  };
  check(1, "decompress", decompress(frame, 2 * kMiB));
  check(2, "decompress_into", decoder.decompress_into(frame, 2 * kMiB, buffer));
  check(4, "compress", compress(text, 19));
  check(8, "Compressor", encoder.compress(text));
  std::_Exit(wrong);
}

TEST(ZstdDeathTest, MemoryRunningOutInTheCodecIsExhaustedNotDamage) {
  // With memory to spare the same calls succeed: the frame is sound, and nothing but memory fails.
  auto whole = decompress(large_window_frame(), 2 * kMiB);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(whole->size(), kMiB);
  auto packed = Compressor(19).compress(varied_text(kMiB));
  ASSERT_TRUE(packed.has_value()) << packed.error().text;
  auto back = decompress(*packed, kMiB);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, varied_text(kMiB));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(codec_calls_under_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace velkor::platform::zstd
