// Many threads reading one snapshot while the adjacency of the type is built concurrently: every
// read must give the single-threaded answer, and every thread must end up on the one Csr the
// cache kept (the first inserted). Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using read_test::EdgeRow;
using read_test::EnvVar;
using read_test::nid;

class ConcurrentReads : public read_test::ReadFixture {};

TEST_F(ConcurrentReads, ReadersAndRacingAdjacencyBuildsAgree) {
  std::vector<EdgeRow> rows;
  uint64_t lsn = 1;
  for (uint8_t s = 1; s <= 40; ++s) {
    // Each row gets its own LSN, 1 to 240. Targets run from nid(2) to nid(46), so the puts to
    // nid(200) below add new edges instead of replacing rows.
    for (uint8_t d = 1; d <= 6; ++d) rows.push_back({nid(s), nid(static_cast<uint8_t>(s + d)), lsn++, d == 3, {}});
  }
  publish_edge_tables("T", rows);
  for (uint8_t s = 1; s <= 40; s += 3) put_edge("T", nid(s), nid(200), {{"w", int64_t{s}}});
  // Each delete hits a published row, the one with d == 1: for s = 2 it removes the edge from
  // nid(2) to nid(3).
  for (uint8_t s = 2; s <= 40; s += 5) del_edge("T", nid(s), nid(static_cast<uint8_t>(s + 1)));
  for (uint8_t s = 1; s <= 40; ++s) {
    ASSERT_TRUE(session().upsert_node("N", nid(s), NodeWriteRecord{{{"v", int64_t{s}}}, 1, {}}).has_value());
  }
  commit();
  const Snapshot snap = session().snapshot();

  // Indexed by s directly, so slot 0 stays unused.
  std::vector<std::vector<core::NodeId>> want(41);
  std::vector<std::vector<EdgeView>> want_edges(41);
  {
    // The expected answers are read with the adjacency switched off, so they don't depend on the
    // Csr under test and leave the cache empty for the threads to race on.
    EnvVar off("VELKOR_ADJACENCY", "0");
    for (uint8_t s = 1; s <= 40; ++s) {
      want[s] = snap.sorted_partners("T", nid(s), EdgeDirection::Outgoing).value();
      want_edges[s] = snap.out_edges("T", nid(s)).value();
    }
  }
  ASSERT_EQ(snap.adjacency()->size(), 0u);
  EnvVar on("VELKOR_ADJACENCY", "1");
  const AdjacencyKey key{snap.version(), "T", 0};

  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const Csr>> seen(kThreads);
  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 20 && failures[t].empty(); ++round) {
        // Stays within 1 to 40. Thread 0 starts at node 1 and thread 1 at node 8, so their ranges
        // overlap without moving in step.
        const uint8_t s = static_cast<uint8_t>(1 + (t * 7 + round) % 40);
        auto partners = snap.sorted_partners("T", nid(s), EdgeDirection::Outgoing);
        auto topo = snap.edge_topology("T", nid(s), EdgeDirection::Outgoing);
        auto full = snap.out_edges("T", nid(s));
        auto node = snap.lookup_node("N", nid(s));
        // Each thread writes only its own slot, which the main thread reads after the join, so no
        // lock is needed.
        if (!partners || *partners != want[s]) failures[t] = "partners";
        if (!full || *full != want_edges[s]) failures[t] = "edges";
        if (!topo || topo->size() != want[s].size()) failures[t] = "topology";
        if (!node || !node->has_value()) failures[t] = "node";
        // Taken after the reads above, which may build the Csr. Holding the pointer keeps its
        // address from being reused, so comparing addresses is enough to detect a replacement.
        if (!seen[t]) seen[t] = snap.adjacency()->get(key);
        if (seen[t] != snap.adjacency()->get(key)) failures[t] = "the cached Csr changed";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(snap.adjacency()->size(), 1u);
}

}  // namespace
}  // namespace velkor::storage
