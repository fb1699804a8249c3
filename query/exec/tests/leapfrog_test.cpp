/*
 * Checks the intersection of sorted node id lists, from the single iterator up to many lists at
 * once. Small helpers turn plain integers into ids and lists into spans, so the cases read as
 * number sets. The seek test compares positions with a computed index, and the others compare
 * whole results. Input lists must be in ascending order, since seeking relies on it.
 */
#include "query/exec/leapfrog/leapfrog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::query::leapfrog {
namespace {

// Both words are written high byte first, so comparing the bytes from the front orders ids by hi,
// then lo, as unsigned numbers.
core::NodeId id(std::uint64_t hi, std::uint64_t lo) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return core::NodeId(b);
}

using List = std::vector<core::NodeId>;

List ids(std::initializer_list<std::uint64_t> v) {
  List out;
  for (auto x : v) out.push_back(id(0, x));
  return out;
}

List run(const std::vector<List>& lists) {
  std::vector<std::span<const core::NodeId>> views(lists.begin(), lists.end());
  return intersect(views);
}

TEST(Leapfrog, SeekFindsEveryTargetBetweenGallopProbes) {
  List keys;
  for (std::uint64_t i = 0; i < 200; ++i) keys.push_back(id(0, 3 * i));
  for (std::uint64_t start : {0u, 1u, 7u}) {
    for (std::uint64_t t = 3 * start; t <= 3 * 200 + 1; ++t) {
      LeapfrogIter it(keys);
      for (std::uint64_t s = 0; s < start; ++s) it.next();
      it.seek(id(0, t));
      // Rounds t / 3 up: t = 4 gives 2, the index of key 6. Past the last key, 597, it gives 200
      // or more, and the position must stop at the end.
      const std::size_t want = (t + 2) / 3;  // first key not below t
      ASSERT_EQ(it.position(), std::min<std::size_t>(want, keys.size())) << "start " << start << " t " << t;
    }
  }
  LeapfrogIter it(keys);
  it.seek(id(0, 30));
  it.seek(id(0, 3));  // never moves backwards
  EXPECT_EQ(it.position(), 10u);
}

TEST(Leapfrog, Intersections) {
  struct Case {
    const char* name;
    std::vector<List> lists;
    List want;
  };
  const std::vector<Case> cases = {
      {"one list", {ids({1, 4, 9})}, ids({1, 4, 9})},
      {"identical", {ids({2, 3, 5}), ids({2, 3, 5})}, ids({2, 3, 5})},
      {"disjoint", {ids({1, 3, 5}), ids({2, 4, 6})}, {}},
      {"an empty list", {ids({1, 2}), {}, ids({1, 2})}, {}},
      {"no lists", {}, {}},
      {"equal first keys", {ids({1, 5, 8}), ids({1, 8}), ids({1, 2, 8, 9})}, ids({1, 8})},
      {"gallop gaps", {ids({7, 1000}), [] {
         List l;
         for (std::uint64_t i = 0; i < 2000; ++i) l.push_back(id(0, i));
         return l;
       }()},
       ids({7, 1000})},
      {"short list past the long one's end", {ids({5, 3000}), [] {
         // The keys end at 1999, so the seek to 3000 runs off the end and only 5 is left.
         List l;
         for (std::uint64_t i = 0; i < 2000; ++i) l.push_back(id(0, i));
         return l;
       }()},
       ids({5})},
      {"two lists of alike lengths", {ids({1, 2, 4, 6, 9}), ids({2, 3, 4, 9, 10})}, ids({2, 4, 9})},
      {"high bytes",
       {{id(0x7f00000000000000, 1), id(0x8000000000000000, 0), id(0xff00000000000000, 5)},
        {id(0x8000000000000000, 0), id(0xff00000000000000, 5)}},
       {id(0x8000000000000000, 0), id(0xff00000000000000, 5)}},
      {"last word decides", {{id(1, 1), id(1, 2), id(1, 0x8000000000000000)}, {id(1, 2), id(1, 0x8000000000000000)}},
       {id(1, 2), id(1, 0x8000000000000000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lists), c.want);
  }
}

// The buffer form replaces what the buffer held, so one buffer serves call after call.
TEST(Leapfrog, IntersectionIntoABufferReplacesItsContents) {
  const List a = ids({1, 2, 3}), b = ids({2, 3, 4}), c = ids({3, 9});
  List out = ids({7, 8});
  // Each result is shorter than the one before (3, 2, 1, then 0 entries), so anything left over
  // from the previous call would show.
  for (const auto& [lists, want] : std::vector<std::pair<std::vector<List>, List>>{
           {{a}, a}, {{a, b}, ids({2, 3})}, {{a, b, c}, ids({3})}, {{a, c, ids({9})}, {}}}) {
    std::vector<std::span<const core::NodeId>> views(lists.begin(), lists.end());
    intersect(views, out);
    EXPECT_EQ(out, want);
  }
}

// 21 or more lists, first keys in descending order: the general sort places the iterators.
TEST(Leapfrog, ManyListsWithDescendingFirstKeys) {
  std::vector<List> lists;
  for (std::uint64_t i = 0; i < 25; ++i) {
    List l{id(0, 100 - i)};
    for (std::uint64_t k : {200u, 300u, 400u}) l.push_back(id(0, k));
    // Only the 13 even-numbered lists get 350, so it must not appear in the result. It lands after
    // 400, which is why the list is sorted next.
    if (i % 2 == 0) l.push_back(id(0, 350));
    std::ranges::sort(l);
    lists.push_back(l);
  }
  EXPECT_EQ(run(lists), ids({200, 300, 400}));
}

}  // namespace
}  // namespace velkor::query::leapfrog
