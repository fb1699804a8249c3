// Edge tables opened ahead of a query on the session's pool: a lookup that asks for a table
// being opened waits for that open and takes its reader, an open ahead that fails leaves the
// lookup's own answer, or its own error, as it was, and a fork waits for an open ahead under way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/objstore/testing/fault_store.h"
#include "platform/runtime/tests/forked_child.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using platform::objstore::FaultAction;
using platform::objstore::FaultInjectingStore;
using platform::objstore::FaultOp;
using read_test::nid;

const std::vector<EdgeSide> kForwardT = {{"T", EdgeDirection::Outgoing}};

class EdgeOpens : public read_test::ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    publish_edge_tables("T", {{nid(1), nid(2), 3, false, {{"w", int64_t{1}}}}, {nid(1), nid(3), 4, false, {}}});
    faults_ = std::make_shared<FaultInjectingStore>(store());
    auto s = WriterSession::open("", "acme", faults_, std::make_shared<platform::runtime::WorkerPool>(1));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    faulty_.emplace(std::move(*s));
  }

  // A snapshot over the faulty store, with a table cache of its own.
  Snapshot snapshot() {
    Snapshot snap = faulty_->snapshot();
    snap.set_sst_cache(SstCache::create(1 << 20));
    return snap;
  }
  // What a lookup over the plain store gives, with no open ahead: the answer or the error text.
  std::expected<std::vector<EdgeView>, std::string> plain_lookup() {
    Snapshot snap = session().snapshot();
    snap.set_sst_cache(SstCache::create(1 << 20));
    auto out = snap.out_edges("T", nid(1));
    if (!out) return std::unexpected(out.error().to_string());
    return std::move(*out);
  }
  // Returns once the jobs queued on the snapshot's pool (of one thread, run in order) have run.
  static void drain(const Snapshot& snap) {
    std::promise<void> ran;
    snap.pool()->submit([&] { ran.set_value(); });
    ran.get_future().wait();
  }

  std::shared_ptr<FaultInjectingStore> faults_;
  std::optional<WriterSession> faulty_;
};

TEST_F(EdgeOpens, LookupOfATableBeingOpenedWaitsForThatOpen) {
  const auto want = plain_lookup();
  ASSERT_TRUE(want.has_value()) << want.error();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  faults_->add_rule({.op = FaultOp::Get, .key_contains = "-fwd", .action = FaultAction::Hook, .hook = [&] {
                       entered.set_value();
                       released.wait();
                     }});
  Snapshot snap = snapshot();
  const uint64_t gets = faults_->calls(FaultOp::Get);
  snap.open_edge_tables_ahead(kForwardT);
  entered.get_future().wait();  // the open ahead is reading the table
  auto asked = std::async(std::launch::async, [&] { return snap.out_edges("T", nid(1)); });
  // Lets the lookup reach the open under way first; it gives the same answer if it does not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  auto out = asked.get();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, *want);
  EXPECT_EQ(faults_->calls(FaultOp::Get) - gets, 1u);  // the table read once, by the open ahead
  EXPECT_EQ(snap.sst_cache()->counters().get(CacheCounters::kReaderInserts), 1u);
  // Opened and kept: a second open ahead starts nothing.
  snap.open_edge_tables_ahead(kForwardT);
  drain(snap);
  EXPECT_EQ(faults_->calls(FaultOp::Get) - gets, 1u);
}

TEST_F(EdgeOpens, FailedOpenAheadLeavesTheLookupsOwnAnswerOrError) {
  struct Case {
    const char* name;
    bool damage_table;  // every open of the table fails, the lookup's too
  };
  for (const Case& c : {Case{"a failed get", false}, Case{"a damaged table", true}}) {
    SCOPED_TRACE(c.name);
    faults_->clear_rules();
    if (c.damage_table) corrupt(table_key(0), 0);
    const auto want = plain_lookup();
    ASSERT_EQ(want.has_value(), !c.damage_table);
    // The open ahead's own get fails (as a missing object, which no read asks twice); the
    // lookup's passes.
    faults_->add_rule({.op = FaultOp::Get,
                       .key_contains = "-fwd",
                       .error = platform::objstore::ObjectStoreError::not_found("faults", "the table")});
    Snapshot snap = snapshot();
    const uint64_t injected = faults_->injected();
    snap.open_edge_tables_ahead(kForwardT);
    drain(snap);
    EXPECT_EQ(faults_->injected() - injected, 1u);
    EXPECT_EQ(snap.sst_cache()->counters().get(CacheCounters::kReaderInserts), 0u);
    auto out = snap.out_edges("T", nid(1));
    ASSERT_EQ(out.has_value(), want.has_value());
    if (out) {
      EXPECT_EQ(*out, *want);
    } else {
      EXPECT_EQ(out.error().to_string(), want.error());
    }
  }
}

// The open ahead runs on after the query that started it has returned. A fork made while it reads
// a table waits for it, so that the child's lookup finds no open under way that no thread of the
// child would end, and opens the table itself.
TEST_F(EdgeOpens, AForkWaitsForAnOpenAheadUnderWay) {
  const auto want = plain_lookup();
  ASSERT_TRUE(want.has_value()) << want.error();
  std::atomic<bool> stalled{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  faults_->add_rule({.op = FaultOp::Get, .key_contains = "-fwd", .action = FaultAction::Hook, .hook = [&] {
                       if (stalled.exchange(true)) return;  // only the open ahead's read, in the parent
                       entered.set_value();
                       released.wait();
                     }});
  Snapshot snap = snapshot();
  snap.open_edge_tables_ahead(kForwardT);
  entered.get_future().wait();  // the open ahead is reading the table
  // Ends the read once the fork below has begun, or later: however long it takes, the fork waits.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
  });
  const int child = platform::runtime::testing::in_forked_child([&] {
    auto out = snap.out_edges("T", nid(1));
    return out && *out == *want ? 0 : 1;
  });
  releaser.join();
  EXPECT_EQ(child, 0) << "-1: the child waited for good";
  drain(snap);
  auto out = snap.out_edges("T", nid(1));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, *want);
}

}  // namespace
}  // namespace velkor::storage
