#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "platform/runtime/tests/forked_child.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using read_test::BackgroundHold;
using read_test::EdgeRow;
using read_test::EnvVar;
using read_test::job_ended;
using read_test::nid;

core::PropertyMap w(int64_t v) { return core::PropertyMap{{"w", v}}; }

struct Expect {
  core::NodeId partner;
  int64_t w;
  bool from_table;  // the winning version is in a table (topology reads drop its properties)
};

// Versions of edges leaving A, spread over two table generations, the memtable and the overlay:
//   B  table 1 only                       -> B w=1 (its properties survive the flush)
//   C  live in table 1, deleted in table 2 -> hidden
//   D  deleted in table 1, live in table 2 -> D w=4
//   E  table 1, updated in the memtable    -> E w=5
//   F  table 1, deleted in the memtable    -> hidden
//   G  memtable only                       -> G w=6
//   H  table 1, deleted by a staged write  -> visible committed, hidden pending
//   I  staged only                         -> visible pending only
//   K  memtable (older), table 2 (newer)   -> K w=9 from the table
class EdgeReads : public read_test::ReadFixture {
 protected:
  const core::NodeId A = nid(0x10), B = nid(0x20), C = nid(0x30), D = nid(0x40), E = nid(0x50), F = nid(0x60),
                     G = nid(0x70), H = nid(0x80), I = nid(0x90), K = nid(0xF0);

  void SetUp() override {
    ReadFixture::SetUp();
    put_edge("KNOWS", A, K, w(0));
    commit();
    publish_edge_tables("KNOWS", {{A, B, 5, false, w(1)},
                                  {A, C, 6, false, w(2)},
                                  {A, D, 7, true, {}},
                                  {A, E, 8, false, w(3)},
                                  {A, F, 9, false, w(3)},
                                  {A, H, 10, false, w(8)}});
    publish_edge_tables("KNOWS", {{A, C, 20, true, {}}, {A, D, 21, false, w(4)}, {A, K, 100, false, w(9)}});
    put_edge("KNOWS", A, E, w(5));
    del_edge("KNOWS", A, F);
    put_edge("KNOWS", A, G, w(6));
    put_edge("OTHER", A, C, w(99));  // another type is never returned
    commit();
    del_edge("KNOWS", A, H);
    put_edge("KNOWS", A, I, w(7));
  }

  std::vector<Expect> expected(bool pending) {
    std::vector<Expect> out{{B, 1, true}, {D, 4, true}, {E, 5, false}, {G, 6, false}};
    if (!pending) out.push_back({H, 8, true});
    if (pending) out.push_back({I, 7, false});
    out.push_back({K, 9, true});
    return out;
  }

  void check_all(const Snapshot& snap, bool pending) {
    const auto want = expected(pending);
    auto full = snap.out_edges("KNOWS", A);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    ASSERT_EQ(full->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*full)[i].src, A);
      EXPECT_EQ((*full)[i].dst, want[i].partner);
      EXPECT_EQ((*full)[i].properties, w(want[i].w));
      EXPECT_EQ((*full)[i].edge_type, "KNOWS");
    }
    std::vector<core::NodeId> ids;
    for (const auto& e : *full) ids.push_back(e.dst);

    for (const char* adjacency : {"1", "0"}) {
      SCOPED_TRACE(adjacency);
      EnvVar env("VELKOR_ADJACENCY", adjacency);
      auto topo = snap.edge_topology("KNOWS", A, EdgeDirection::Outgoing);
      ASSERT_TRUE(topo.has_value()) << topo.error().to_string();
      ASSERT_EQ(topo->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*topo)[i].dst, (*full)[i].dst);
        EXPECT_EQ((*topo)[i].lsn, (*full)[i].lsn);
        const bool props_dropped = want[i].from_table && std::string(adjacency) == "1";
        EXPECT_EQ((*topo)[i].properties, props_dropped ? core::PropertyMap{} : w(want[i].w));
      }
      auto partners = snap.sorted_partners("KNOWS", A, EdgeDirection::Outgoing);
      ASSERT_TRUE(partners.has_value()) << partners.error().to_string();
      EXPECT_EQ(*partners, ids);
      // One pair at a time, from either end, the same winners.
      for (const auto& other : {B, C, D, E, F, G, H, I, K}) {
        const bool live = std::find(ids.begin(), ids.end(), other) != ids.end();
        auto out = snap.has_edge("KNOWS", A, EdgeDirection::Outgoing, other);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        EXPECT_EQ(*out, live) << other.to_string();
        auto in = snap.has_edge("KNOWS", other, EdgeDirection::Incoming, A);
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
        EXPECT_EQ(*in, live) << other.to_string();
      }
      // Incoming reads agree with outgoing ones, partner by partner.
      for (const auto& e : *full) {
        auto in = snap.in_edges("KNOWS", e.dst);
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
        ASSERT_EQ(in->size(), 1u);
        EXPECT_EQ(in->front(), e);
        auto in_partners = snap.sorted_partners("KNOWS", e.dst, EdgeDirection::Incoming);
        ASSERT_TRUE(in_partners.has_value());
        EXPECT_EQ(*in_partners, std::vector<core::NodeId>{A});
      }
      for (const auto& hidden : {C, F}) {
        auto in = snap.edge_topology("KNOWS", hidden, EdgeDirection::Incoming);
        ASSERT_TRUE(in.has_value());
        EXPECT_TRUE(in->empty());
      }
    }
    auto scan = snap.scan_edge_type("KNOWS");
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    EXPECT_EQ(*scan, *full);
    auto count = snap.count_edges("KNOWS");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, want.size());
  }
};

TEST_F(EdgeReads, LastWriteWinsOnEveryPathCommitted) { check_all(session().snapshot(), false); }

// Tables read by ranges (bodies fetched on first access) give every path the same answers.
TEST_F(EdgeReads, LastWriteWinsOnEveryPathWithTablesReadByRanges) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    Snapshot snap = pending ? session().snapshot_with_pending() : session().snapshot();
    snap.set_ranged_read_override(true);
    check_all(snap, pending);
  }
}

TEST_F(EdgeReads, LastWriteWinsOnEveryPathWithStagedWrites) { check_all(session().snapshot_with_pending(), true); }

TEST_F(EdgeReads, ReadsAfterAnotherCommitStillAgree) {
  commit();  // the staged writes become memtable versions under a new manifest version
  check_all(session().snapshot(), true);
}

TEST_F(EdgeReads, UnknownNodeAndTypeGiveNothing) {
  auto snap = session().snapshot();
  for (const char* type : {"KNOWS", "NOPE"}) {
    auto out = snap.out_edges(type, nid(0x99));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    auto topo = snap.edge_topology(type, nid(0x99), EdgeDirection::Incoming);
    ASSERT_TRUE(topo.has_value());
    EXPECT_TRUE(topo->empty());
  }
}

// A version's adjacency is built once the lookups through the tables have been charged what
// the build costs (a search plus the rows each read, against the rows of the type's tables),
// and once only.
TEST_F(EdgeReads, AdjacencyIsBuiltOnceItsLookupsHavePaidForIt) {
  const BackgroundHold hold(session().background_work());  // the lookups alone build
  auto snap = session().snapshot();
  const AdjacencyKey key{snap.version(), "KNOWS", 0};
  ASSERT_TRUE(snap.edge_topology("KNOWS", A, EdgeDirection::Outgoing).has_value());
  EXPECT_EQ(snap.adjacency()->counters().builds, 0u);
  EXPECT_EQ(snap.adjacency()->charged(key), AdjacencyCache::kLookupCharge + 9);  // A's rows of both tables
  ASSERT_TRUE(session().snapshot().sorted_partners("KNOWS", A, EdgeDirection::Outgoing).has_value());
  EXPECT_EQ(snap.adjacency()->counters().builds, 1u);  // 73 charged >= the 9 rows of the tables
  EXPECT_EQ(snap.adjacency()->charged(key), 0u);
  ASSERT_TRUE(snap.has_edge("KNOWS", A, EdgeDirection::Outgoing, B).has_value());
  EXPECT_EQ(snap.adjacency()->counters().builds, 1u);
  commit();  // a new manifest version over the same tables takes the Csr built
  ASSERT_TRUE(session().snapshot().edge_topology("KNOWS", A, EdgeDirection::Outgoing).has_value());
  EXPECT_NE(snap.adjacency()->get({session().snapshot().version(), "KNOWS", 0}), nullptr);
  EXPECT_EQ(snap.adjacency()->counters().builds, 1u);
}

// With a table cache, the first lookup of a type through its tables also asks the session to
// build the type's Csr in the background; later versions over the same tables take it.
TEST_F(EdgeReads, ATypeReadThroughItsTablesIsBuiltInTheBackground) {
  auto snap = session().snapshot();
  snap.set_sst_cache(SstCache::create(1 << 20));
  const std::vector<EdgeView> before = snap.edge_topology("KNOWS", A, EdgeDirection::Incoming).value();
  ASSERT_TRUE(job_ended(session().background_work().listing));
  EXPECT_NE(snap.adjacency()->get({snap.version(), "KNOWS", 1}), nullptr);
  EXPECT_EQ(snap.adjacency()->get({snap.version(), "KNOWS", 0}), nullptr);
  EXPECT_EQ(snap.adjacency()->counters().builds, 1u);
  commit();
  EXPECT_EQ(session().snapshot().edge_topology("KNOWS", A, EdgeDirection::Incoming).value(), before);
  EXPECT_EQ(snap.adjacency()->counters().builds, 1u);
}

// A fork stops the job while the build a first lookup asked for waits its turn. That lookup is
// the only one that asks for it; yet the build is not lost: the lookups after the fork, in the
// parent and in the child alike, start the job that makes it. The type's tables are large enough
// that those lookups do not pay for the build themselves.
TEST_F(EdgeReads, ABuildAForkStoppedIsMadeLaterOnBothSides) {
  std::vector<EdgeRow> rows;
  for (uint8_t s = 1; s <= 40; ++s) {
    for (uint8_t d = 1; d <= 50; ++d) rows.push_back({nid(s, 1), nid(d, 2), 1, false, {}});
  }
  publish_edge_tables("BIG", rows);
  BackgroundWork& work = session().background_work();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  work.list("hold", [&] {
    return [released, held](const std::atomic<bool>& stop) {
      held->store(true);
      while (!released->load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  });
  auto cache = SstCache::create(1 << 24);
  auto lookup = [&](const core::NodeId& node) {
    auto snap = session().snapshot();
    snap.set_sst_cache(cache);
    return snap.edge_topology("BIG", node, EdgeDirection::Outgoing).has_value();
  };
  const AdjacencyKey key{session().snapshot().version(), "BIG", 0};
  auto adjacency = session().snapshot().adjacency();
  ASSERT_TRUE(lookup(nid(1, 1)));  // asks for the build, queued behind the held listing
  while (!held->load()) std::this_thread::yield();

  // The fork stops the job on both sides; each then lets the held listing end at once and
  // looks up another node.
  auto made_after_lookup = [&]() -> int {
    released->store(true);
    if (!lookup(nid(2, 1))) return 2;
    if (!job_ended(work.listing)) return 3;
    if (adjacency->get(key) == nullptr) return 4;
    return adjacency->counters().builds == 1 ? 0 : 5;
  };
  EXPECT_EQ(platform::runtime::testing::in_forked_child(made_after_lookup), 0) << "in the child";
  EXPECT_EQ(made_after_lookup(), 0) << "in the parent";
}

// Before and after the build, every topology read of every node gives what the tables give
// with the adjacency off: the reads through the tables merge generations, tombstones and
// memory exactly as the adjacency does.
TEST_F(EdgeReads, ReadsAgreeBeforeAndAfterTheBuild) {
  std::vector<EdgeRow> older, newer;
  uint64_t lsn = 200;
  for (uint8_t s = 1; s <= 30; ++s) {
    for (uint8_t d = 1; d <= 5; ++d) older.push_back({nid(s), nid(static_cast<uint8_t>(100 + s + d)), lsn++, d == 2, {}});
    newer.push_back({nid(s), nid(static_cast<uint8_t>(100 + s + 2)), lsn++, s % 2 == 0, {}});  // revives or keeps dead
    newer.push_back({nid(s), nid(static_cast<uint8_t>(100 + s + 3)), lsn++, true, {}});
  }
  publish_edge_tables("G", older);
  publish_edge_tables("G", newer);
  for (uint8_t s = 1; s <= 30; s += 4) put_edge("G", nid(s), nid(static_cast<uint8_t>(100 + s + 1)), w(s));
  commit();
  put_edge("G", nid(2), nid(250));
  const BackgroundHold hold(session().background_work());  // the lookups alone build
  const Snapshot snap = session().snapshot_with_pending();
  struct Answer {
    std::vector<core::NodeId> partners;
    std::vector<std::pair<core::NodeId, uint64_t>> topology;  // partner, lsn
    std::vector<bool> has;
    bool operator==(const Answer&) const = default;
  };
  auto answer = [&](uint8_t s, EdgeDirection dir) {
    Answer a;
    const core::NodeId node = dir == EdgeDirection::Outgoing ? nid(s) : nid(static_cast<uint8_t>(100 + s));
    a.partners = snap.sorted_partners("G", node, dir).value();
    const std::vector<EdgeView> topology = snap.edge_topology("G", node, dir).value();
    for (const EdgeView& e : topology) {
      a.topology.emplace_back(dir == EdgeDirection::Outgoing ? e.dst : e.src, e.lsn);
    }
    for (uint8_t k = 0; k <= 6; ++k) {
      const core::NodeId other =
          nid(static_cast<uint8_t>(dir == EdgeDirection::Outgoing ? 100 + s + k : (s > k ? s - k : 0)));
      a.has.push_back(snap.has_edge("G", node, dir, other).value());
    }
    return a;
  };
  std::map<std::pair<uint8_t, EdgeDirection>, Answer> want;
  {
    EnvVar off("VELKOR_ADJACENCY", "0");
    for (uint8_t s = 1; s <= 30; ++s) {
      for (auto dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) want[{s, dir}] = answer(s, dir);
    }
  }
  EXPECT_EQ(snap.adjacency()->counters().builds, 0u);  // reads with the adjacency off charge nothing
  for (uint8_t s = 1; s <= 30; ++s) {
    for (auto dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      SCOPED_TRACE(testing::Message() << int(s) << " " << int(dir));
      EXPECT_EQ(answer(s, dir), (want[{s, dir}]));
      // The first node's reads began on the tables and ended on the built adjacency.
      if (s == 1 && dir == EdgeDirection::Outgoing) {
        EXPECT_EQ(snap.adjacency()->counters().builds, 1u);
      }
    }
  }
  EXPECT_EQ(snap.adjacency()->counters().builds, 2u);  // one per direction
}

// The whole-type adjacency is handed out only while no edge of the type is in memory: then its
// live rows are every node's `sorted_partners`.
TEST_F(EdgeReads, TablesOnlyAdjacencyOnlyWhileMemoryHoldsNoEdgeOfTheType) {
  publish_edge_tables("TABLED", {{A, B, 30, false, {}}, {A, C, 31, true, {}}, {B, A, 32, false, {}}});
  auto snap = session().snapshot();
  for (const char* type : {"KNOWS", "OTHER"}) {  // memtable entries of the type
    auto csr = snap.tables_only_adjacency(type, EdgeDirection::Outgoing);
    ASSERT_TRUE(csr.has_value());
    EXPECT_EQ(*csr, nullptr) << type;
  }
  auto csr = snap.tables_only_adjacency("TABLED", EdgeDirection::Outgoing);
  ASSERT_TRUE(csr.has_value());
  ASSERT_NE(*csr, nullptr);
  EXPECT_FALSE((*csr)->all_live());
  for (const core::NodeId& n : {A, B, C}) {
    std::vector<core::NodeId> live;
    const Csr::Neighbors rows = (*csr)->neighbors(n);
    for (size_t i = 0; i < rows.partners.size(); ++i) {
      if (rows.tombstones[i] == 0) live.push_back(rows.partners[i]);
    }
    auto partners = snap.sorted_partners("TABLED", n, EdgeDirection::Outgoing);
    ASSERT_TRUE(partners.has_value());
    EXPECT_EQ(live, *partners);
  }
  // A staged edge of the type is memory too.
  auto pending = session().snapshot_with_pending();
  ASSERT_TRUE(pending.tables_only_adjacency("TABLED", EdgeDirection::Incoming).has_value());
  put_edge("TABLED", C, A);
  auto staged = session().snapshot_with_pending();
  auto none = staged.tables_only_adjacency("TABLED", EdgeDirection::Incoming);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

// A table cache too small to keep anything still lets one snapshot open and decode each table
// once: a traversal over a graph larger than the cache does not re-read a table per node.
TEST_F(EdgeReads, SnapshotKeepsTablesItOpenedWhenTheCacheCannot) {
  auto cache = SstCache::create(0);
  for (int round = 1; round <= 2; ++round) {
    Snapshot snap = session().snapshot();
    snap.set_sst_cache(cache);
    for (int i = 0; i < 3; ++i) {
      for (const core::NodeId& n : {A, B, D}) {
        ASSERT_TRUE(snap.out_edges("KNOWS", n).has_value());
        ASSERT_TRUE(snap.in_edges("KNOWS", n).has_value());
      }
    }
    // Two generations of forward and inverse tables: four opened, two of them with streams.
    const auto& c = cache->counters();
    EXPECT_EQ(c.get(CacheCounters::kReaderMisses), 4u * round);
    EXPECT_EQ(c.get(CacheCounters::kStreamMisses), 4u * round);
  }
}

class EdgeTables : public read_test::ReadFixture {};

TEST_F(EdgeTables, SelfLoopAppearsInBothDirections) {
  publish_edge_tables("LOOP", {{nid(1), nid(1), 3, false, w(1)}});
  auto snap = session().snapshot();
  for (auto dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
    auto e = snap.edge_lookup_via_sst("LOOP", nid(1), dir);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->size(), 1u);
    EXPECT_EQ(e->front(), (EdgeView{"LOOP", nid(1), nid(1), w(1), 3}));
    auto p = snap.sorted_partners("LOOP", nid(1), dir);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::vector<core::NodeId>{nid(1)});
  }
}

// A table the table cache cannot keep is opened again by every snapshot: the lookup that opens
// it is charged its rows as well, so that a type read query after query through such tables
// gets its Csr instead of reopening them for ever.
TEST_F(EdgeTables, OpeningATableTheCacheCannotKeepIsChargedItsRows) {
  std::vector<EdgeRow> rows;
  for (uint8_t s = 1; s <= 50; ++s) {
    for (uint8_t d = 1; d <= 4; ++d) rows.push_back({nid(s), nid(static_cast<uint8_t>(s + d)), 1, false, {}});
  }
  publish_edge_tables("T", rows);
  const AdjacencyKey key{session().snapshot().version(), "T", 0};
  auto charge_of_lookup = [&](const Snapshot& snap) {
    const uint64_t before = snap.adjacency()->charged(key);
    EXPECT_TRUE(snap.sorted_partners("T", nid(1), EdgeDirection::Outgoing).has_value());
    return snap.adjacency()->charged(key) - before;
  };
  const BackgroundHold hold(session().background_work());  // no Csr built behind the lookups
  Snapshot kept = session().snapshot();
  kept.set_sst_cache(SstCache::create(uint64_t{64} << 20));
  EXPECT_EQ(charge_of_lookup(kept), AdjacencyCache::kLookupCharge + 4);
  EXPECT_EQ(charge_of_lookup(kept), AdjacencyCache::kLookupCharge + 4);
  Snapshot reopened = session().snapshot();
  reopened.set_sst_cache(SstCache::create(0));
  EXPECT_EQ(charge_of_lookup(reopened), AdjacencyCache::kLookupCharge + 4 + rows.size());
  EXPECT_EQ(kept.adjacency()->counters().builds, 0u);
  ASSERT_TRUE(kept.sorted_partners("T", nid(1), EdgeDirection::Outgoing).has_value());
  EXPECT_EQ(kept.adjacency()->counters().builds, 1u);  // 3 x 68 + 200 >= the 200 rows
}

TEST_F(EdgeTables, BloomSideCarSkipsTablesWithoutTheKey) {
  // The filter holds only nid(1): a lookup of nid(2) (inside the key range) skips the table.
  publish_edge_tables("T", {{nid(1), nid(9), 3, false, {}}, {nid(3), nid(9), 4, false, {}}},
                      {.bloom = true, .bloom_keys = {nid(1)}});
  auto snap = session().snapshot();
  auto hit = snap.out_edges("T", nid(1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->size(), 1u);
  auto skipped = snap.out_edges("T", nid(3));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());  // the (deliberately wrong) filter proves it absent
  const auto& c = snap.sst_cache()->counters();
  EXPECT_EQ(c.get(CacheCounters::kReaderInserts), 1u);  // only the first lookup opened the table
}

TEST_F(EdgeTables, CorruptTableOrSideCarFailsBothPathsEveryTime) {
  publish_edge_tables("T", {{nid(1), nid(2), 3, false, w(1)}}, {.bloom = true});
  // The forward table's Lsns body: its hash is checked on first access (not at open).
  auto bytes = store()->get(table_key(0), {}).value().bytes;
  auto reader = EdgeSstReader::open(bytes);
  ASSERT_TRUE(reader.has_value());
  size_t lsns_at = 0;
  for (const auto& s : reader->sections()) {
    if (s.kind == static_cast<uint16_t>(edges::format::SectionKind::Lsns)) lsns_at = s.offset;
  }
  ASSERT_NE(lsns_at, 0u);
  corrupt(table_key(0), lsns_at);
  // Read whole or by ranges (the damaged body then fetched on first access), the same failures.
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged);
    auto snap = session().snapshot();
    snap.set_ranged_read_override(ranged);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      for (const char* adjacency : {"1", "0"}) {
        EnvVar env("VELKOR_ADJACENCY", adjacency);
        auto topo = snap.edge_topology("T", nid(1), EdgeDirection::Outgoing);
        ASSERT_FALSE(topo.has_value());
        EXPECT_EQ(topo.error().to_string(), "corrupted artefact at <edges>: section '' (kind 0x0004) xxhash mismatch");
        auto partners = snap.sorted_partners("T", nid(1), EdgeDirection::Outgoing);
        ASSERT_FALSE(partners.has_value());
        EXPECT_EQ(partners.error().kind(), StorageError::Kind::Corrupted);
      }
      auto out = snap.out_edges("T", nid(1));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), StorageError::Kind::Corrupted);
    }
  }
  // A damaged bloom side-car fails the lookup (it is not taken as "may contain").
  const auto& inv = session().manifest().manifest.ssts.at(1);
  corrupt("acme/" + inv.bloom->path, 40);
  auto in = session().snapshot().in_edges("T", nid(2));
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(in.error().to_string().starts_with("corrupted artefact at " + inv.bloom->path + ": "))
      << in.error().to_string();
}

// A side-car is read by the size its descriptor gives: one that has grown is refused as too large
// without being read whole, and one that has shrunk is read whole and refused by its checks.
TEST_F(EdgeTables, SideCarOfAnotherSizeThanItsDescriptorFails) {
  publish_edge_tables("T", {{nid(1), nid(2), 3, false, w(1)}}, {.bloom = true});
  const auto& inv = session().manifest().manifest.ssts.at(1);
  const std::string key = "acme/" + inv.bloom->path;
  const auto body = store()->get(key, {}).value().bytes.to_vector();
  ASSERT_EQ(body.size(), inv.bloom->size_bytes);
  for (ptrdiff_t grow : {1, -1}) {
    SCOPED_TRACE(grow);
    auto changed = body;
    changed.resize(body.size() + grow, 0);
    ASSERT_TRUE(store()->put(key, platform::Bytes(std::move(changed)), platform::objstore::PutOptions::overwrite()));
    auto snap = session().snapshot();
    snap.set_sst_cache(SstCache::create(0));
    auto in = snap.in_edges("T", nid(2));
    ASSERT_FALSE(in.has_value());
    if (grow > 0) {
      EXPECT_EQ(in.error().to_string(), fmt::format("corrupted artefact at {}: the object holds {} bytes, more than the {} "
                                                    "it may hold",
                                                    key, body.size() + 1, body.size()));
    } else {
      EXPECT_TRUE(in.error().to_string().starts_with("corrupted artefact at " + inv.bloom->path + ": "))
          << in.error().to_string();
    }
  }
}

TEST_F(EdgeTables, MissingTableObjectFailsWithTheStoreError) {
  publish_edge_tables("T", {{nid(1), nid(2), 3, false, {}}});
  ASSERT_TRUE(store()->delete_many({table_key(0)}).has_value());
  // A table read by ranges that cannot be opened is read whole: the same store error.
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged);
    auto snap = session().snapshot();
    snap.set_ranged_read_override(ranged);
    auto out = snap.out_edges("T", nid(1));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().to_string().starts_with("object store error: ")) << out.error().to_string();
  }
}

TEST_F(EdgeTables, ScansCheckTheDeadlineOnlyWhenTheyReadTables) {
  put_edge("MEM", nid(1), nid(2));
  commit();
  publish_edge_tables("T", {{nid(1), nid(2), 3, false, {}}});
  auto snap = session().snapshot();
  snap.set_deadline(std::chrono::steady_clock::now());
  auto mem = snap.scan_edge_type("MEM");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->size(), 1u);
  auto scan = snap.scan_edge_type("T");
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().to_string(), "read query exceeded its deadline");
  auto count = snap.count_edges("T");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), StorageError::Kind::Timeout);
  auto lookup = snap.out_edges("T", nid(1));  // edge lookups never check it
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->size(), 1u);
}

TEST_F(EdgeTables, UndecodableMemtableRecordFailsLookupsButNotPartnersOrCount) {
  ASSERT_TRUE(session().stage(MemKey::edge("T", nid(1), nid(2)), platform::Bytes::copy_of(std::string_view("{oops")),
                              session().take_lsn()).has_value());
  ASSERT_TRUE(session().stage(MemKey::edge("T", nid(3), nid(4)), platform::Bytes::copy_of(std::string_view("{oops")),
                              session().take_lsn()).has_value());
  commit();
  auto snap = session().snapshot();
  auto out = snap.out_edges("T", nid(1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), StorageError::Kind::Json);
  EXPECT_TRUE(snap.out_edges("T", nid(9)).has_value());  // another node's bad record is never decoded
  auto partners = snap.sorted_partners("T", nid(1), EdgeDirection::Outgoing);
  ASSERT_TRUE(partners.has_value());
  EXPECT_EQ(*partners, std::vector<core::NodeId>{nid(2)});
  auto count = snap.count_edges("T");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
}

// The count of a type is its one table's edge count when memory holds no edge of the type and
// the table no tombstone, and the merge of tables and memory otherwise; always the number of
// edges the scan gives.
TEST_F(EdgeTables, CountsAgreeWithTheScan) {
  publish_edge_tables("T", {{nid(1), nid(2), 1, false, {}}, {nid(1), nid(3), 2, false, {}}, {nid(2), nid(3), 3, false, {}}});
  publish_edge_tables("D", {{nid(1), nid(2), 1, false, {}}, {nid(1), nid(3), 2, true, {}}});
  publish_edge_tables("U", {{nid(4), nid(5), 1, false, {}}});
  publish_edge_tables("U", {{nid(4), nid(5), 2, false, {}}, {nid(5), nid(6), 2, false, {}}});
  auto check = [&](const char* stage, std::initializer_list<std::pair<const char*, uint64_t>> want) {
    SCOPED_TRACE(stage);
    auto snap = session().snapshot();
    for (const auto& [type, n] : want) {
      SCOPED_TRACE(type);
      auto count = snap.count_edges(type);
      ASSERT_TRUE(count.has_value()) << count.error().to_string();
      EXPECT_EQ(*count, n);
      auto scan = snap.scan_edge_type(type);
      ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
      EXPECT_EQ(*count, scan->size());
    }
  };
  // One table; a tombstone in it; one pair in two tables.
  check("tables", {{"T", 3}, {"D", 1}, {"U", 2}, {"NONE", 0}});
  del_edge("T", nid(1), nid(2));
  put_edge("T", nid(1), nid(3));  // rewritten: still one edge
  put_edge("T", nid(3), nid(4));
  put_edge("D", nid(1), nid(3));  // over the table's tombstone
  commit();
  check("memory over tables", {{"T", 3}, {"D", 2}, {"U", 2}});
}

// The column visit of a type hands on the edges the scan gives, in its order, each with the
// values of the named properties: read in place from one table with nothing in memory (with the
// adjacency cache on or off), merged as the scan merges otherwise.
TEST_F(EdgeTables, ColumnVisitsAgreeWithTheScan) {
  publish_edge_tables("T", {{nid(1), nid(2), 1, false, w(1)},
                            {nid(1), nid(3), 2, true, {}},
                            {nid(2), nid(1), 3, false, {}},
                            {nid(2), nid(3), 4, false, core::PropertyMap{{"w", int64_t{4}}, {"x", std::string("a")}}}});
  publish_edge_tables("U", {{nid(4), nid(5), 1, false, w(1)}});
  publish_edge_tables("U", {{nid(4), nid(5), 2, false, w(2)}, {nid(5), nid(6), 2, false, w(3)}});
  using Seen = std::tuple<core::NodeId, core::NodeId, std::optional<core::PropertyValue>, std::optional<core::PropertyValue>>;
  const std::vector<std::string> names{"w", "none"};
  auto check = [&](const char* stage, std::initializer_list<std::pair<const char*, size_t>> want) {
    for (const char* adjacency : {"1", "0"}) {
      SCOPED_TRACE(std::string(stage) + ", adjacency " + adjacency);
      EnvVar env("VELKOR_ADJACENCY", adjacency);
      auto snap = session().snapshot();
      for (const auto& [type, n] : want) {
        SCOPED_TRACE(type);
        auto scan = snap.scan_edge_type(type);
        ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
        std::vector<Seen> expected;
        for (const EdgeView& e : *scan) {
          const core::PropertyValue* v = e.properties.find("w");
          expected.emplace_back(e.src, e.dst, v ? std::optional(*v) : std::nullopt, std::nullopt);
        }
        std::vector<Seen> seen;
        auto visited = snap.visit_edge_columns(
            type, names,
            [&](const core::NodeId& src, const core::NodeId& dst, std::span<const core::PropertyValue* const> values) {
              ASSERT_EQ(values.size(), names.size());
              seen.emplace_back(src, dst, values[0] ? std::optional(*values[0]) : std::nullopt,
                                values[1] ? std::optional(*values[1]) : std::nullopt);
            });
        ASSERT_TRUE(visited.has_value()) << visited.error().to_string();
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(seen.size(), n);
      }
    }
  };
  // One table with a tombstone; one pair in two tables.
  check("tables", {{"T", 3}, {"U", 2}, {"NONE", 0}});
  del_edge("T", nid(1), nid(2));
  put_edge("T", nid(1), nid(3), w(7));  // over the table's tombstone
  put_edge("T", nid(3), nid(4));
  commit();
  check("memory over tables", {{"T", 4}, {"U", 2}});
}

TEST_F(EdgeTables, ColumnVisitsCheckTheDeadlineWhenTheyReadATable) {
  publish_edge_tables("T", {{nid(1), nid(2), 3, false, {}}});
  auto snap = session().snapshot();
  snap.set_deadline(std::chrono::steady_clock::now());
  bool visited_any = false;
  auto visited = snap.visit_edge_columns("T", {}, [&](const core::NodeId&, const core::NodeId&,
                                                       std::span<const core::PropertyValue* const>) { visited_any = true; });
  ASSERT_FALSE(visited.has_value());
  EXPECT_EQ(visited.error().to_string(), "read query exceeded its deadline");
  EXPECT_FALSE(visited_any);
}

}  // namespace
}  // namespace velkor::storage
