// A session that may no longer publish refuses a flush and leaves everything as it was: the
// manifest pointer, the session's manifest and its memtable; a poisoned one writes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "storage/flush/tests/flush_test_util.h"
#include "storage/wal/format.h"

namespace velkor::storage {
namespace {

using namespace flush_test;

NodeWriteRecord props(int64_t v) { return NodeWriteRecord{{{"v", v}}, 1, {}}; }

TEST(FlushRefusal, PoisonedOrFencedSessionChangesNothing) {
  struct Row {
    const char* name;
    // Leaves `s` unable to publish; returns the error kind its flush must report.
    std::function<void(WriterSession& s, InMemoryObjectStore& inner, FaultInjectingStore& store)> spoil;
    std::string message;     // expected text; empty: only the kind below is checked
    StorageError::Kind kind;
    bool writes_nothing;     // no put at all
  };
  const std::string poisoned =
      "precondition failed: writer session poisoned by a prior terminal commit failure; drop and reopen";
  auto fail_commit_for_good = [](WriterSession& s, InMemoryObjectStore& inner, FaultInjectingStore& store) {
    // Collide on the segment, then fail the renumbered segment put for good: a terminal failure.
    const uint64_t seq = s.next_wal_seq();
    ASSERT_TRUE(inner.put(fmt::format("acme/wal/{:016x}.wal", seq), wal::encode_segment({}),
                          platform::objstore::PutOptions::create()));
    store.add_rule(FaultRule{.op = FaultOp::Put, .key_contains = fmt::format("{:016x}.wal", seq + 1),
                             .times = FaultRule::kAlways, .action = FaultAction::FailBefore});
    ASSERT_TRUE(s.upsert_node("P", nid(9), props(9)).has_value());
    ASSERT_FALSE(s.commit_batch().has_value());
    ASSERT_TRUE(s.poisoned());
  };
  Row rows[] = {
      {"poisoned, failed batch still pending", fail_commit_for_good, poisoned, StorageError::Kind::Precondition, true},
      {"poisoned, failed batch discarded",
       [&](WriterSession& s, InMemoryObjectStore& inner, FaultInjectingStore& store) {
         fail_commit_for_good(s, inner, store);
         s.discard_pending();
       },
       poisoned, StorageError::Kind::Precondition, true},
      {"fenced by a newer writer",
       [](WriterSession&, InMemoryObjectStore&, FaultInjectingStore& store) {
         auto newer = WriterSession::open("", "acme", std::shared_ptr<FaultInjectingStore>(&store, [](auto*) {}));
         ASSERT_TRUE(newer.has_value());
       },
       "", StorageError::Kind::Fenced, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto inner = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultInjectingStore>(inner);
    WriterSession s = open_ok(store);
    ASSERT_TRUE(s.upsert_node("P", nid(1), props(1)).has_value());
    ASSERT_TRUE(s.commit_batch().has_value());
    r.spoil(s, *inner, *store);

    const std::string pointer(inner->get("acme/manifest/current.json")->bytes.view());
    const uint64_t version = s.manifest().manifest.version;
    const Dump before = dump(s);
    const uint64_t puts = store->calls(FaultOp::Put);

    auto out = s.flush(s.manifest().manifest.schema);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), r.kind) << out.error().to_string();
    if (!r.message.empty()) {
      EXPECT_EQ(out.error().to_string(), r.message);
    }
    EXPECT_EQ(std::string(inner->get("acme/manifest/current.json")->bytes.view()), pointer);
    EXPECT_EQ(s.manifest().manifest.version, version);
    EXPECT_TRUE(s.manifest().manifest.ssts.empty());
    EXPECT_EQ(dump(s), before);
    if (r.writes_nothing) {
      EXPECT_EQ(store->calls(FaultOp::Put), puts);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
