// The leapfrog cursors and join. Seeks gallop before they binary-search, because the join mostly
// moves a cursor a short way and galloping makes a short move cost a few probes; ids are compared
// as two big-endian 64-bit words, the bytes' order in two integer compares.
#include "query/exec/leapfrog/leapfrog.h"

#include <algorithm>
#include <limits>

namespace velkor::query::leapfrog {

namespace {

inline bool below(const core::NodeId& a, const core::NodeId& b) { return a.halves() < b.halves(); }

// Two lists, the common case of a join level: a merge step by step when their lengths are
// alike, else each key of the short list sought in the long one.
void intersect_two(std::span<const core::NodeId> a, std::span<const core::NodeId> b, std::vector<core::NodeId>& out) {
  if (a.size() > b.size()) std::swap(a, b);
  if (a.empty()) return;
  if (b.size() / 16 > a.size()) {
    LeapfrogIter it(b);
    for (const core::NodeId& k : a) {
      it.seek(k);
      if (it.at_end()) return;
      if (it.current() == k) out.push_back(k);
    }
    return;
  }
  std::size_t i = 0, j = 0;
  auto x = a[0].halves(), y = b[0].halves();
  while (true) {
    if (x < y) {
      if (++i == a.size()) return;
      x = a[i].halves();
    } else if (y < x) {
      if (++j == b.size()) return;
      y = b[j].halves();
    } else {
      out.push_back(a[i]);
      if (++i == a.size() || ++j == b.size()) return;
      x = a[i].halves();
      y = b[j].halves();
    }
  }
}

}  // namespace

int compare_keys(const core::NodeId& a, const core::NodeId& b) {
  const auto x = a.halves(), y = b.halves();
  return x < y ? -1 : (y < x ? 1 : 0);
}

void LeapfrogIter::seek(const core::NodeId& target) {
  const std::size_t len = keys_.size();
  const auto key = target.halves();  // converted once for every probe
  auto below = [&](const core::NodeId& k) { return k.halves() < key; };
  if (pos_ >= len || !below(keys_[pos_])) return;
  // Gallop: probes at pos+1, pos+2, pos+4, ... until one is not below the target.
  std::size_t lo = pos_, hi = len, step = 1;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t probe = pos_ + 1; probe < len;) {
    if (!below(keys_[probe])) {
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
    if (below(keys_[lo + mid])) base = mid;
    size -= half;
  }
  if (below(keys_[lo + base])) ++base;
  pos_ = lo + base;
}

LeapfrogJoin::LeapfrogJoin(std::span<const std::span<const core::NodeId>> lists) {
  if (lists.size() <= kInline) {
    iters_ = std::span(inline_).first(lists.size());
  } else {
    spilled_.resize(lists.size());
    iters_ = spilled_;
  }
  for (std::size_t i = 0; i < lists.size(); ++i) iters_[i] = LeapfrogIter(lists[i]);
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
  intersect(lists, out);
  return out;
}

void intersect(std::span<const std::span<const core::NodeId>> lists, std::vector<core::NodeId>& out) {
  out.clear();
  if (lists.size() == 1) {
    out.assign(lists[0].begin(), lists[0].end());
    return;
  }
  if (lists.size() == 2) {
    intersect_two(lists[0], lists[1], out);
    return;
  }
  for (LeapfrogJoin j(lists); !j.at_end(); j.next()) out.push_back(j.key());
}

}  // namespace velkor::query::leapfrog
