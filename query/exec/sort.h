// stable_merge_sort: a stable sort whose memory safety does not depend on the comparator.
//
// Row orders compare values of mixed kinds, where "less" is not a strict weak order (pairs
// without an order count as equal, so equivalence is not transitive). std::sort and the
// insertion passes inside std::stable_sort may then read outside the range. This top-down merge
// sort only ever compares elements at valid positions and moves each element exactly once per
// level, so any comparator gives a permutation of the input; with a strict weak order it is the
// usual stable sort (equal elements keep their input order).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velkor::query {

template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  // Bottom-up: merge runs of width w from `src` into `dst`, then swap roles.
  std::vector<T>* src = &buffer;
  std::vector<T>* dst = &items;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = lo + width < n ? lo + width : n;
      std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when it is strictly less: ties keep input order.
        if (less((*src)[j], (*src)[i])) {
          (*dst)[k++] = std::move((*src)[j++]);
        } else {
          (*dst)[k++] = std::move((*src)[i++]);
        }
      }
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &items) items = std::move(*src);
}

}  // namespace velkor::query
