// BLAKE3, written from the algorithm's description because Debian 12 packages no BLAKE3 library;
// it is checked against the official test vectors and the b3sum tool. The hasher keeps a stack of
// chaining values, one per complete subtree, so memory stays logarithmic in the input however it
// is fed, and finalising computes from copies so that more input may follow.
#include "platform/hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkor::platform::hash {

namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline void g(std::array<uint32_t, 16>& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

inline void round_fn(std::array<uint32_t, 16>& s, const std::array<uint32_t, 16>& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word output of one compression; words 0..7 are the chaining value.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block_words,
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                cv[4],  cv[5],  cv[6],  cv[7],
                                kIv[0], kIv[1], kIv[2], kIv[3],
                                static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                                block_len, flags};
  std::array<uint32_t, 16> m = block_words;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    std::array<uint32_t, 16> p;
    for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<uint32_t, 16> words_of(const uint8_t* block64) {
  std::array<uint32_t, 16> w;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t* p = block64 + 4 * i;
    w[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return w;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

}  // namespace

// The inputs of a node's final compression, kept back so the caller can choose between a
// chaining value (non-root) and extendable root output.
struct Blake3Hasher::Output {
  std::array<uint32_t, 8> input_cv;
  std::array<uint32_t, 16> block_words;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> chaining_value() const {
    return first8(compress(input_cv, block_words, counter, block_len, flags));
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint64_t output_block = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      auto w = compress(input_cv, block_words, output_block, block_len, flags | kRoot);
      for (size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (size_t b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<uint8_t>(w[i] >> (8 * b));
      }
      ++output_block;
    }
  }
};

Blake3Hasher::Blake3Hasher() { chunk_.cv = kIv; }

void Blake3Hasher::chunk_update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full buffered block is compressed only once more input proves it is not the chunk's last.
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.chunk_counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

Blake3Hasher::Output Blake3Hasher::chunk_output() const {
  uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  return Output{chunk_.cv, words_of(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len, flags};
}

void Blake3Hasher::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk total completes one subtree: merge it with its left
  // sibling on the stack.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv).chaining_value();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3Hasher::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is finished only when more input follows: the last chunk may be the root.
    if (chunk_.len() == kChunkLen) {
      auto cv = chunk_output().chaining_value();
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.chunk_counter = total;
    }
    size_t take = std::min(kChunkLen - chunk_.len(), input.size());
    chunk_update(input.first(take));
    input = input.subspan(take);
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::finalize(std::span<uint8_t> out) const {
  Output output = chunk_output();
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
    output = parent_output(*it, output.chaining_value());
  }
  output.root_bytes(out);
}

std::array<uint8_t, 32> Blake3Hasher::finalize() const {
  std::array<uint8_t, 32> out;
  finalize(out);
  return out;
}

Blake3Hasher::Output Blake3Hasher::parent_output(const std::array<uint32_t, 8>& left,
                                                 const std::array<uint32_t, 8>& right) {
  std::array<uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, static_cast<uint32_t>(kBlockLen), kParent};
}

std::array<uint8_t, 32> blake3(std::span<const uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::array<uint8_t, 32> blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::vector<uint8_t> blake3_xof(std::span<const uint8_t> input, size_t out_len) {
  Blake3Hasher h;
  h.update(input);
  std::vector<uint8_t> out(out_len);
  h.finalize(out);
  return out;
}

}  // namespace velkor::platform::hash
