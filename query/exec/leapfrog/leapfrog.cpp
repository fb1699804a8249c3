// The leapfrog cursors and join. Seeks gallop before they binary-search, because the join mostly
// moves a cursor a short way and galloping makes a short move cost a few probes; ids are compared
// as two big-endian 64-bit words, the bytes' order in two integer compares.
#include "query/exec/leapfrog/leapfrog.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace velkor::query::leapfrog {

namespace {

std::uint64_t word(const core::NodeId& id, std::size_t offset) {
  std::uint64_t w;
  std::memcpy(&w, id.bytes().data() + offset, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

bool below(const core::NodeId& a, const core::NodeId& b) { return compare_keys(a, b) < 0; }

}  // namespace

int compare_keys(const core::NodeId& a, const core::NodeId& b) {
  const std::uint64_t a0 = word(a, 0), b0 = word(b, 0);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  const std::uint64_t a1 = word(a, 8), b1 = word(b, 8);
  if (a1 != b1) return a1 < b1 ? -1 : 1;
  return 0;
}

void LeapfrogIter::seek(const core::NodeId& target) {
  const std::size_t len = keys_.size();
  if (pos_ >= len || !below(keys_[pos_], target)) return;
  // Gallop: probes at pos+1, pos+2, pos+4, ... until one is not below the target.
  std::size_t lo = pos_, hi = len, step = 1;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t probe = pos_ + 1; probe < len;) {
    if (!below(keys_[probe], target)) {
      hi = probe;
      break;
    }
    lo = probe;
    step = step > kMax / 2 ? kMax : step * 2;
    probe = step > kMax - pos_ ? kMax : pos_ + step;
  }
  // keys_[lo] is below the target; find the first index in [lo, hi) that is not.
  std::size_t size = hi - lo, base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (below(keys_[lo + mid], target)) base = mid;
    size -= half;
  }
  if (below(keys_[lo + base], target)) ++base;
  pos_ = lo + base;
}

LeapfrogJoin::LeapfrogJoin(std::span<const std::span<const core::NodeId>> lists) {
  iters_.reserve(lists.size());
  for (auto l : lists) iters_.emplace_back(l);
  if (iters_.empty() || std::ranges::any_of(iters_, [](const auto& i) { return i.at_end(); })) {
    at_end_ = true;
    return;
  }
  auto by_key = [](const LeapfrogIter& a, const LeapfrogIter& b) { return below(a.current(), b.current()); };
  if (iters_.size() <= 20) {
    // Insertion sort: stable, no scratch memory.
    for (std::size_t i = 1; i < iters_.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(iters_[j], iters_[j - 1]); --j) {
        std::swap(iters_[j], iters_[j - 1]);
      }
    }
  } else {
    std::ranges::stable_sort(iters_, by_key);
  }
  p_ = 0;
  search();
}

void LeapfrogJoin::search() {
  const std::size_t k = iters_.size();
  while (true) {
    LeapfrogIter& cur = iters_[p_];
    const LeapfrogIter& prev = iters_[(p_ + k - 1) % k];
    if (cur.at_end() || prev.at_end()) {
      at_end_ = true;
      return;
    }
    if (compare_keys(cur.current(), prev.current()) == 0) {
      key_ = cur.current();
      return;
    }
    cur.seek(prev.current());
    if (cur.at_end()) {
      at_end_ = true;
      return;
    }
    p_ = (p_ + 1) % k;
  }
}

void LeapfrogJoin::next() {
  if (at_end_) return;
  iters_[p_].next();
  if (iters_[p_].at_end()) {
    at_end_ = true;
    key_ = core::NodeId();
    return;
  }
  p_ = (p_ + 1) % iters_.size();
  search();
}

std::vector<core::NodeId> intersect(std::span<const std::span<const core::NodeId>> lists) {
  std::vector<core::NodeId> out;
  for (LeapfrogJoin j(lists); !j.at_end(); j.next()) out.push_back(j.key());
  return out;
}

}  // namespace velkor::query::leapfrog
