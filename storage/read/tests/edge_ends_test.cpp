#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/objstore/testing/fault_store.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using platform::objstore::FaultAction;
using platform::objstore::FaultInjectingStore;
using platform::objstore::FaultOp;
using platform::objstore::FaultRule;
using read_test::job_ended;
using read_test::nid;

class EdgeEnds : public read_test::ReadFixture {
 protected:
  void node(const core::NodeId& id) {
    ASSERT_TRUE(session().upsert_node("P", id, NodeWriteRecord{{}, 1, {}}).has_value());
  }
  void flush() {
    auto f = session().flush(core::Schema{});
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
  }
  // Two nodes and an edge of each of the types T and U between them, in tables: two edge tables.
  void two_edge_tables() {
    node(nid(1));
    node(nid(2));
    put_edge("T", nid(1), nid(2));
    put_edge("U", nid(2), nid(1));
    commit();
    flush();
  }
};

// A view may hold a live edge whose end node is not live only after a node was deleted, or
// while an edge leads to an id no node was written with. Each step of one history, then the
// answers of the committed view and of the view with the staged writes.
TEST_F(EdgeEnds, EachStepOfAHistory) {
  struct Step {
    const char* what;
    std::function<void()> act;
    bool tombstones;  // may_hold_node_tombstones, committed view
    bool gone;        // may_hold_edges_to_gone_nodes, committed view
    bool gone_pending;
  };
  const Step steps[] = {
      {"two nodes and an edge", [&] { node(nid(1)); node(nid(2)); put_edge("T", nid(1), nid(2)); commit(); },
       false, false, false},
      {"flushed", [&] { flush(); }, false, false, false},
      {"an edge to an id never written", [&] { put_edge("T", nid(1), nid(3)); commit(); }, false, true, true},
      {"the node written", [&] { node(nid(3)); commit(); }, false, false, false},
      {"an edge from an id never written, flushed", [&] { put_edge("U", nid(4), nid(1)); commit(); flush(); },
       false, true, true},
      {"the node staged only", [&] { node(nid(4)); }, false, true, true},
      {"and committed", [&] { commit(); }, false, false, false},
      {"an edge and its node staged", [&] { node(nid(5)); put_edge("T", nid(5), nid(1)); }, false, false, false},
      {"an edge staged to an id never written", [&] { put_edge("T", nid(1), nid(6)); }, false, false, true},
      {"committed", [&] { commit(); }, false, true, true},
      {"the edge deleted", [&] { del_edge("T", nid(1), nid(6)); commit(); }, false, false, false},
      {"flushed, the ends in two node tables", [&] { flush(); }, false, false, false},
      {"a node deleted", [&] {
         ASSERT_TRUE(session().tombstone_node(nid(2)).has_value());
         commit();
       },
       true, true, true},
      {"flushed", [&] { flush(); }, true, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    const Snapshot committed = session().snapshot();
    EXPECT_EQ(committed.may_hold_node_tombstones(), s.tombstones);
    EXPECT_EQ(committed.may_hold_edges_to_gone_nodes(), s.gone);
    EXPECT_EQ(session().snapshot_with_pending().may_hold_edges_to_gone_nodes(), s.gone_pending);
  }
}

// Asked for what is known only, a view never reads an edge table its session has not checked,
// nor looks up the ends of a large memtable; once a verified answer found them sound, it says so.
TEST_F(EdgeEnds, KnownOnlyLooksAtNoUncheckedEdges) {
  auto gone = [&](EdgeEndsCheck how) { return session().snapshot().may_hold_edges_to_gone_nodes(how); };
  node(nid(1));
  node(nid(2));
  put_edge("T", nid(1), nid(2));
  commit();
  EXPECT_FALSE(gone(EdgeEndsCheck::KnownOnly)) << "a small memtable is checked";
  flush();
  EXPECT_TRUE(gone(EdgeEndsCheck::KnownOnly)) << "the new edge table is not checked yet";
  EXPECT_FALSE(gone(EdgeEndsCheck::Verify));
  EXPECT_FALSE(gone(EdgeEndsCheck::KnownOnly)) << "the table was checked by the verified answer";

  for (std::uint8_t i = 10; i < 200; ++i) node(nid(i));
  for (std::uint8_t i = 10; i < 200; ++i) {
    for (std::uint8_t j = 10; j < 16; ++j) put_edge("U", nid(i), nid(j));
  }
  commit();
  EXPECT_TRUE(gone(EdgeEndsCheck::KnownOnly)) << "a large memtable is not looked through";
  EXPECT_FALSE(gone(EdgeEndsCheck::Verify));
  EXPECT_FALSE(gone(EdgeEndsCheck::KnownOnly));
}

// Asked only what is known, a view whose tables are not all checked starts checking them in the
// background, once per manifest version: later views find the sound ones checked without
// verifying, and a table with an edge to an id never written is never taken as checked. Asked
// about some types, only their tables count.
TEST_F(EdgeEnds, KnownOnlyStartsACheckInTheBackground) {
  auto gone = [&](const std::vector<std::string>* types = nullptr) {
    return session().snapshot().may_hold_edges_to_gone_nodes(EdgeEndsCheck::KnownOnly, types);
  };
  const std::vector<std::string> t{"T"}, u{"U"};
  auto check_ended = [&] { return job_ended(session().background_work().check); };
  two_edge_tables();
  EXPECT_TRUE(gone(&u)) << "the tables are not checked yet";
  ASSERT_TRUE(check_ended());
  EXPECT_FALSE(gone()) << "the check found both tables sound";

  put_edge("T", nid(1), nid(3));
  commit();
  flush();
  EXPECT_TRUE(gone(&t));
  ASSERT_TRUE(check_ended());
  EXPECT_TRUE(gone()) << "an edge leads to an id never written";
  EXPECT_TRUE(gone(&t));
  EXPECT_FALSE(gone(&u));
  EXPECT_TRUE(session().snapshot().may_hold_edges_to_gone_nodes(EdgeEndsCheck::Verify));

  // Written in memory only, the node is not seen by the check, which reads the tables alone;
  // flushed, it makes a new version that is gone through again.
  node(nid(3));
  commit();
  EXPECT_TRUE(gone());
  ASSERT_TRUE(check_ended());
  EXPECT_TRUE(gone());
  flush();
  EXPECT_TRUE(gone());
  ASSERT_TRUE(check_ended());
  EXPECT_FALSE(gone());
}

// A check stopped before it went through every table (a fork stops every job first, and so does
// the end of the session) leaves the version to be gone through again: the next query that finds
// a table unchecked starts another check of the same version, which goes through them all.
TEST_F(EdgeEnds, AStoppedCheckLeavesItsVersionToTheNextQuery) {
  two_edge_tables();

  // A session whose check is stopped while it reads its first table, as early as a fork could
  // stop it. Asked on the job's own thread, stop() sets the job's flag, then reports that it
  // cannot wait for the thread it runs on; the test's own stop() waits for the job once that stop
  // was asked.
  std::promise<void> stop_asked;
  std::atomic<int> table_reads{0};
  std::atomic<bool> stop_refused_to_wait{false};
  auto faults = std::make_shared<FaultInjectingStore>(store());
  auto opened = WriterSession::open("", "acme", faults);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  WriterSession& s = *opened;
  BackgroundWork& work = s.background_work();
  faults->add_rule({.op = FaultOp::Get, .key_contains = "-edges-fwd-", .times = FaultRule::kAlways,
                    .action = FaultAction::Hook, .hook = [&] {
                      if (table_reads.fetch_add(1) > 0) return;
                      try {
                        work.check.stop();
                      } catch (const std::system_error&) {
                        stop_refused_to_wait.store(true);
                      }
                      stop_asked.set_value();
                    }});
  std::vector<std::string> tables;
  for (const SstDescriptor& sst : s.manifest().manifest.ssts) {
    if (sst.kind == SstKind::EdgesFwd) tables.push_back("acme/" + sst.path);
  }
  ASSERT_EQ(tables.size(), 2u);
  auto gone = [&] { return s.snapshot().may_hold_edges_to_gone_nodes(EdgeEndsCheck::KnownOnly); };
  auto checked = [&] {
    std::vector<bool> out;
    for (const std::string& key : tables) out.push_back(s.sst_cache()->edge_ends_checked(key));
    return out;
  };

  EXPECT_TRUE(gone()) << "no table is checked yet";
  ASSERT_EQ(stop_asked.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  work.check.stop();
  ASSERT_TRUE(stop_refused_to_wait.load());
  EXPECT_EQ(table_reads.load(), 1) << "the stopped check read no further table";
  EXPECT_EQ(checked(), (std::vector<bool>{false, false}));

  EXPECT_TRUE(gone()) << "the tables are still unchecked";
  ASSERT_TRUE(job_ended(work.check));
  EXPECT_EQ(checked(), (std::vector<bool>{true, true})) << "the next query started another check";
  EXPECT_FALSE(gone());
}

}  // namespace
}  // namespace velkor::storage
