#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/ingest/writer_session.h"
#include "storage/wal/segments.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

using platform::Bytes;
using platform::objstore::InMemoryObjectStore;
using platform::objstore::ObjectStoreError;
using platform::objstore::ObjectStorePtr;
using platform::objstore::FaultAction;
using platform::objstore::FaultInjectingStore;
using platform::objstore::FaultOp;
using platform::objstore::FaultRule;

using test_ids::nid;

NodeWriteRecord props(int64_t v) { return NodeWriteRecord{{{"v", v}}, 1, {}}; }

WriterSession open_ok(ObjectStorePtr store) {
  auto s = WriterSession::open("", "acme", std::move(store));
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

// The committed property "v" of node n, or none when the memtable lacks it or holds a tombstone.
std::optional<int64_t> value_of(const WriterSession& s, uint8_t n) {
  const MemValue* mv = s.memtable().find(MemKey::node(nid(n)));
  if (mv == nullptr || mv->is_tombstone()) return std::nullopt;
  auto rec = NodeWriteRecord::from_json(mv->value->view());
  EXPECT_TRUE(rec.has_value());
  return *rec->properties.find("v")->get_if<int64_t>();
}

void stage_nodes(WriterSession& s, uint8_t first, uint8_t count, int64_t v) {
  for (uint8_t i = 0; i < count; ++i) ASSERT_TRUE(s.upsert_node("Person", nid(first + i), props(v)).has_value());
}

FaultRule fail_put(std::string key_part, FaultAction action = FaultAction::FailBefore) {
  return FaultRule{.op = FaultOp::Put, .key_contains = std::move(key_part), .times = FaultRule::kAlways, .action = action};
}

TEST(WriterStaging, LsnsLabelsAndPendingLists) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  EXPECT_EQ(s.next_lsn(), 1u);
  EXPECT_EQ(s.next_wal_seq(), 1u);
  EXPECT_EQ(s.claim().epoch, 0u);
  EXPECT_NE(s.claim().writer_id, s.manifest().manifest.writer_id);

  s.set_next_lsn_for_testing(7);
  NodeWriteRecord rec = props(1);
  rec.labels = {42, 43};  // ignored: the staged record carries only the interned label
  EXPECT_EQ(*s.upsert_node("Person", nid(1), rec), 7u);
  EXPECT_EQ(*s.upsert_node(std::nullopt, nid(2), rec), 8u);
  EXPECT_EQ(*s.tombstone_edge("KNOWS", nid(1), nid(2)), 9u);
  EXPECT_EQ(s.next_lsn(), 10u);
  ASSERT_EQ(s.pending_wal().size(), 3u);
  ASSERT_EQ(s.staged().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.pending_wal()[i].lsn, 7 + i);
    EXPECT_EQ(s.staged()[i].lsn, 7 + i);
    auto entry = decode_wal_entry(s.pending_wal()[i].payload);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->key, s.staged()[i].key);
  }
  EXPECT_EQ(s.label_dict().find("Person"), 0u);
  EXPECT_EQ(NodeWriteRecord::from_json(s.staged()[0].value->view())->labels, std::vector<uint32_t>{0});
  EXPECT_TRUE(NodeWriteRecord::from_json(s.staged()[1].value->view())->labels.empty());
  EXPECT_TRUE(s.memtable().empty());
  EXPECT_TRUE(s.memtable_shared()->empty());

  s.discard_pending();
  EXPECT_TRUE(s.pending_wal().empty());
  EXPECT_TRUE(s.staged().empty());
  EXPECT_EQ(s.next_lsn(), 10u);
  EXPECT_EQ(s.label_dict().size(), 1u);

  s.set_next_lsn_for_testing(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.take_lsn(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.take_lsn(), std::numeric_limits<uint64_t>::max());
}

// The commit encodes each log record straight into its segment: the stored object must be the
// segment of the batch's records encoded one by one, and a retry after a collision puts the same
// bytes at the next seq.
TEST(WriterCommit, SegmentIsTheBatchRecordsFramed) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  ASSERT_TRUE(s.upsert_node("Person", nid(1), props(-5)).has_value());
  ASSERT_TRUE(s.upsert_node_text(std::vector<std::string>{"B", "A", "B"}, nid(2), PropertiesText{"{\"s\":\"x\"}", {}}, 3)
                  .has_value());
  ASSERT_TRUE(s.upsert_edge("KNOWS", nid(1), nid(2), EdgeWriteRecord{{{"since", int64_t{2020}}}, 0}).has_value());
  ASSERT_TRUE(s.upsert_edge_text("A_LONGER_EDGE_TYPE_NAME", nid(2), nid(1), PropertiesText{}, 0).has_value());
  ASSERT_TRUE(s.tombstone_edge("KNOWS", nid(2), nid(2)).has_value());
  ASSERT_TRUE(s.tombstone_node(nid(9)).has_value());
  const Bytes expected = wal::encode_segment(s.pending_wal());
  // Seq 1 is taken by someone else: the batch goes to seq 2.
  ASSERT_TRUE(store->put("acme/wal/0000000000000001.wal", wal::encode_segment({}),
                         platform::objstore::PutOptions::create()).has_value());
  auto receipt = s.commit_batch();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_EQ((*receipt)->seq, 2u);
  auto stored = store->get("acme/wal/0000000000000002.wal");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes.to_vector(), expected.to_vector());
  auto records = wal::decode_segment(stored->bytes, 2);
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  EXPECT_EQ(records->size(), 6u);
}

TEST(WriterStaging, UnreadableValuesAreRefusedAndConsumeTheirLsn) {
  auto s = open_ok(std::make_shared<InMemoryObjectStore>());
  NodeWriteRecord bad{{{"v", std::vector<float>{std::numeric_limits<float>::quiet_NaN()}}}, 1, {}};
  auto r = s.upsert_node("Person", nid(1), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
  EXPECT_TRUE(s.pending_wal().empty());
  EXPECT_EQ(s.next_lsn(), 2u);
}

// A batch must fit one WAL segment: the record that would take it past the limit is refused
// while staging, so the batch stays committable; after a truncate or a commit the limit counts
// what is pending then.
TEST(WriterStaging, RecordPastTheSegmentLimitIsRefusedAndTheBatchStaysCommittable) {
  auto s = open_ok(std::make_shared<InMemoryObjectStore>());
  stage_nodes(s, 1, 3, 0);
  uint64_t three = wal::kHeaderSize + wal::kFooterSize;
  for (const auto& r : s.pending_wal()) three += wal::kRecordHeaderSize + r.payload.size();
  s.set_max_segment_bytes_for_testing(three + 10);  // room for three records, not four

  auto refused = s.upsert_node("Person", nid(4), props(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Precondition);
  EXPECT_NE(refused.error().to_string().find("a segment holds at most"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(s.pending_wal().size(), 3u);

  s.truncate_pending(WriterSession::PendingMark{1});
  stage_nodes(s, 4, 2, 0);  // room again for what the truncate took
  EXPECT_FALSE(s.upsert_node("Person", nid(6), props(0)).has_value());
  auto receipt = s.commit_batch();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  EXPECT_EQ(value_of(s, 5), 0);
  stage_nodes(s, 7, 3, 0);  // a commit empties the count
}

TEST(WriterCommit, PublishesOneSegmentAndManifestThenApplies) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  auto none = s.commit_batch();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store->list("").value().size() == 2);  // the bootstrap body and pointer only

  ASSERT_TRUE(s.upsert_node("Person", nid(1), props(1)).has_value());
  ASSERT_TRUE(s.upsert_node("Person", nid(1), props(2)).has_value());
  ASSERT_TRUE(s.upsert_edge("KNOWS", nid(1), nid(2), EdgeWriteRecord{}).has_value());
  s.sidecar_indexes()->insert("Person", "v", std::make_shared<ValueIndex>());
  const auto before = s.memtable_shared();

  auto receipt = s.commit_batch();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_EQ((*receipt)->seq, 1u);
  EXPECT_EQ((*receipt)->last_lsn, 3u);
  EXPECT_EQ((*receipt)->count, 3u);
  EXPECT_EQ((*receipt)->manifest_version, 1u);

  EXPECT_EQ(value_of(s, 1), 2);
  EXPECT_TRUE(s.pending_wal().empty());
  EXPECT_TRUE(s.staged().empty());
  EXPECT_EQ(s.next_wal_seq(), 2u);
  EXPECT_NE(s.memtable_shared(), before);
  EXPECT_EQ(s.memtable_shared()->size(), 2u);
  EXPECT_TRUE(before->empty());  // an earlier snapshot's copy never changes
  EXPECT_EQ(s.sidecar_indexes()->size(), 0u);

  const Manifest& m = s.manifest().manifest;
  ASSERT_EQ(m.wal_segments.size(), 1u);
  EXPECT_EQ(m.wal_segments[0].seq, 1u);
  EXPECT_EQ(m.wal_segments[0].path, "acme/wal/0000000000000001.wal");
  EXPECT_EQ(m.wal_segments[0].last_lsn, 3u);
  EXPECT_EQ(m.label_dict.names(), std::vector<std::string>{"Person"});
  EXPECT_EQ(m.writer_id, s.claim().writer_id);
}

TEST(WriterCommit, SharedCopyFollowsEveryCommitAndHeldCopiesNeverChange) {
  auto s = open_ok(std::make_shared<InMemoryObjectStore>());
  auto shared_value = [](const SharedMemtable& copy, uint8_t n) -> std::optional<uint64_t> {
    auto it = copy->find(MemKey::node(nid(n)));
    if (it == copy->end()) return std::nullopt;
    return it->second.lsn;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    stage_nodes(s, 1, 2, round);
    const uint64_t lsn = s.next_lsn() - 1;
    ASSERT_TRUE(s.commit_batch().has_value());  // no copy is held: updated in place
    EXPECT_EQ(shared_value(s.memtable_shared(), 2), lsn);
  }
  const SharedMemtable held = s.memtable_shared();
  const uint64_t held_lsn = *shared_value(held, 1);
  ASSERT_TRUE(s.stage(MemKey::node(nid(1)), std::nullopt, s.take_lsn()).has_value());
  ASSERT_TRUE(s.upsert_edge("B", nid(1), nid(2), EdgeWriteRecord{}).has_value());
  ASSERT_TRUE(s.upsert_edge("A", nid(1), nid(2), EdgeWriteRecord{}).has_value());
  ASSERT_TRUE(s.upsert_edge("AB", nid(2), nid(1), EdgeWriteRecord{}).has_value());
  ASSERT_TRUE(s.tombstone_edge("A", nid(2), nid(2)).has_value());
  ASSERT_TRUE(s.commit_batch().has_value());
  EXPECT_EQ(shared_value(held, 1), held_lsn);  // the held copy is untouched
  EXPECT_EQ(held->size(), 2u);
  const auto now = s.memtable_shared();
  EXPECT_TRUE(now->at(MemKey::node(nid(1))).is_tombstone());
  EXPECT_EQ(now->size(), s.memtable().size());
  EXPECT_EQ(s.edge_types(), (std::vector<std::string>{"A", "AB", "B"}));
}

TEST(WriterRecovery, ReopenReplaysAndResumesCounters) {
  auto store = std::make_shared<InMemoryObjectStore>();
  {
    auto s = open_ok(store);
    stage_nodes(s, 1, 3, 10);
    ASSERT_TRUE(s.commit_batch().has_value());
    ASSERT_TRUE(s.stage(MemKey::node(nid(2)), std::nullopt, s.take_lsn()).has_value());
    stage_nodes(s, 3, 1, 30);
    ASSERT_TRUE(s.commit_batch().has_value());
    stage_nodes(s, 9, 1, 90);  // never committed
  }
  auto s = open_ok(store);
  EXPECT_EQ(value_of(s, 1), 10);
  EXPECT_EQ(value_of(s, 2), std::nullopt);
  EXPECT_TRUE(s.memtable().find(MemKey::node(nid(2)))->is_tombstone());
  EXPECT_EQ(value_of(s, 3), 30);
  EXPECT_EQ(value_of(s, 9), std::nullopt);
  EXPECT_EQ(s.next_lsn(), 6u);  // the uncommitted LSN 6 is reused; it was never stored
  EXPECT_EQ(s.next_wal_seq(), 3u);
  EXPECT_EQ(s.claim().epoch, 1u);
  EXPECT_EQ(s.manifest().manifest.epoch, 1u);
  EXPECT_EQ(s.manifest().manifest.version, 3u);
  EXPECT_EQ(s.label_dict().names(), std::vector<std::string>{"Person"});
  EXPECT_EQ(s.memtable_shared()->size(), s.memtable().size());

  // An orphan segment object (never listed by a manifest) is stepped over by the numbering.
  ASSERT_TRUE(store->put("acme/wal/0000000000000007.wal", wal::encode_segment({}),
                         platform::objstore::PutOptions::create()));
  auto again = open_ok(store);
  EXPECT_EQ(again.next_wal_seq(), 8u);
  EXPECT_EQ(again.claim().epoch, 2u);
}

TEST(WriterCommit, MemtableCheckpointEverySecondCommitAndRetryAfterFailure) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto s = open_ok(store);
  s.set_checkpoint_every_for_testing(2);
  auto checkpoint_exists = [&] { return inner->get("acme/memtable_snapshot.bin").has_value(); };

  stage_nodes(s, 1, 1, 1);
  ASSERT_TRUE(s.commit_batch().has_value());
  EXPECT_FALSE(checkpoint_exists());
  EXPECT_EQ(s.commits_since_checkpoint(), 1u);

  store->add_rule(fail_put("memtable_snapshot"));
  stage_nodes(s, 2, 1, 2);
  ASSERT_TRUE(s.commit_batch().has_value());  // the checkpoint failure is not the commit's
  EXPECT_FALSE(checkpoint_exists());
  EXPECT_EQ(s.commits_since_checkpoint(), 2u);

  store->clear_rules();
  stage_nodes(s, 3, 1, 3);
  ASSERT_TRUE(s.commit_batch().has_value());
  EXPECT_TRUE(checkpoint_exists());
  EXPECT_EQ(s.commits_since_checkpoint(), 0u);

  // Every segment the checkpoint covers may be gone: open never reads them.
  ASSERT_TRUE(inner->delete_many({"acme/wal/0000000000000001.wal", "acme/wal/0000000000000002.wal",
                                  "acme/wal/0000000000000003.wal"}));
  auto reopened = open_ok(inner);
  EXPECT_EQ(value_of(reopened, 1), 1);
  EXPECT_EQ(value_of(reopened, 3), 3);
  EXPECT_EQ(reopened.next_lsn(), 4u);
}

// A commit stopped after each of its steps, as if the process had died there. Every acknowledged
// commit must be there after a reopen, the stopped batch entirely or not at all, and the
// namespace must keep accepting commits.
TEST(WriterCrash, StopAfterEachCommitStep) {
  struct Case {
    const char* step;
    std::optional<FaultRule> death;  // the call at which the process dies; none: after the commit
    bool batch_durable;
  };
  const Case cases[] = {
      {"segment stored", fail_put("manifest/v"), false},
      {"body stored", fail_put("current.json"), false},
      {"pointer swapped, reply lost", fail_put("current.json", FaultAction::FailAfter), true},
      {"pointer swapped", fail_put("memtable_snapshot.bin"), true},
      {"snapshot written", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto inner = std::make_shared<InMemoryObjectStore>();
    {
      auto store = std::make_shared<FaultInjectingStore>(inner);
      auto s = open_ok(store);
      s.set_checkpoint_every_for_testing(1);
      stage_nodes(s, 1, 2, 1);
      ASSERT_TRUE(s.commit_batch().has_value());  // acknowledged

      if (c.death) store->add_rule(*c.death);
      stage_nodes(s, 1, 1, 2);  // overwrites node 1
      stage_nodes(s, 3, 1, 2);  // and adds node 3
      (void)s.commit_batch();
    }  // the process dies: nothing after the failed call reaches the store
    auto s = open_ok(inner);
    EXPECT_EQ(value_of(s, 2), 1);
    EXPECT_EQ(value_of(s, 1), c.batch_durable ? 2 : 1);
    EXPECT_EQ(value_of(s, 3), c.batch_durable ? std::optional<int64_t>(2) : std::nullopt);
    EXPECT_GT(s.next_lsn(), c.batch_durable ? 4u : 2u);

    stage_nodes(s, 4, 1, 4);
    auto r = s.commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto again = open_ok(inner);
    EXPECT_EQ(value_of(again, 4), 4);
    EXPECT_EQ(value_of(again, 2), 1);
  }
}

TEST(WriterCommit, FailedFirstAttemptKeepsTheBatchForARetry) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto s = open_ok(store);
  stage_nodes(s, 1, 2, 1);
  store->add_rule(fail_put("manifest/v"));
  auto failed = s.commit_batch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(s.pending_wal().size(), 2u);
  EXPECT_EQ(s.next_wal_seq(), 1u);
  EXPECT_FALSE(s.poisoned());
  EXPECT_TRUE(s.keeps_batch(failed.error()));
  EXPECT_TRUE(s.memtable().empty());

  // The retry meets its own segment at seq 1, renumbers, and publishes.
  store->clear_rules();
  auto retried = s.commit_batch();
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ((*retried)->seq, 2u);
  EXPECT_EQ(s.next_wal_seq(), 3u);
  EXPECT_EQ(value_of(s, 1), 1);
  auto reopened = open_ok(inner);
  EXPECT_EQ(value_of(reopened, 2), 1);
}

// The renumbered segment's seq taken as well (what a directory standing where the segment goes
// looks like on a local store, which the listing does not show): nothing is published, the
// session is not poisoned and the batch stays pending; once the seq is free, the next commit
// stores it once.
TEST(WriterCommit, SegmentSeqTakenAfterTheRelistingKeepsTheBatch) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto s = open_ok(store);
  stage_nodes(s, 1, 1, 1);
  ASSERT_TRUE(s.commit_batch().has_value());
  stage_nodes(s, 2, 2, 2);
  store->add_rule({.op = FaultOp::Put,
                   .key_contains = "0000000000000002.wal",
                   .times = FaultRule::kAlways,
                   .error = ObjectStoreError::already_exists("InMemory", "acme/wal/0000000000000002.wal")});
  auto failed = s.commit_batch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_wal_segment_taken()) << failed.error().to_string();
  EXPECT_FALSE(s.poisoned());
  EXPECT_TRUE(s.keeps_batch(failed.error()));
  EXPECT_EQ(s.pending_wal().size(), 2u);
  EXPECT_EQ(s.next_wal_seq(), 2u);
  EXPECT_EQ(value_of(s, 2), std::nullopt);

  store->clear_rules();
  auto retried = s.commit_batch();
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ((*retried)->count, 2u);
  EXPECT_TRUE(s.staged().empty());
  auto reopened = open_ok(inner);
  EXPECT_EQ(value_of(reopened, 2), 2);
  EXPECT_EQ(value_of(reopened, 3), 2);
}

// A pointer swap that fails, or is refused because the pointer moved, leaves the batch pending
// and the memtable (and its shared copy) without it, on the first attempt and after a seq
// collision alike; the retry then publishes the batch once.
TEST(WriterCommit, FailedPointerSwapKeepsTheBatchPendingAndUnapplied) {
  struct Case {
    const char* name;
    std::optional<ObjectStoreError> error;  // generic when absent
    bool collide;                           // seq 1 is taken first
    const char* text;
    // What `keeps_batch` says: a lost swap counts as lost for good (here the injected refusal
    // left the pointer where it was, so the retry below gets through all the same), and a
    // failure after the relisting poisons the session.
    bool kept;
  };
  const Case cases[] = {
      {"swap fails", std::nullopt, false, "object store error: generic InMemory error: injected fault", true},
      {"swap refused", ObjectStoreError::precondition("InMemory", "acme/manifest/current.json"), false,
       "manifest commit lost CAS race; expected version 1, found", false},
      {"swap fails after a collision", std::nullopt, true, "object store error: generic InMemory error: injected fault",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultInjectingStore>(inner);
    auto s = open_ok(store);
    stage_nodes(s, 1, 1, 1);
    ASSERT_TRUE(s.commit_batch().has_value());
    if (c.collide) {
      ASSERT_TRUE(inner->put("acme/wal/0000000000000002.wal", Bytes(), platform::objstore::PutOptions::create()));
    }
    auto shared_before = s.memtable_shared();

    stage_nodes(s, 2, 2, 2);
    store->add_rule({.op = FaultOp::Put, .key_contains = "current.json", .error = c.error});
    auto failed = s.commit_batch();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().to_string().starts_with(c.text)) << failed.error().to_string();
    EXPECT_EQ(s.pending_wal().size(), 2u);
    EXPECT_EQ(s.keeps_batch(failed.error()), c.kept);
    EXPECT_EQ(value_of(s, 2), std::nullopt);
    EXPECT_EQ(value_of(s, 3), std::nullopt);
    EXPECT_EQ(value_of(s, 1), 1);
    EXPECT_EQ(s.memtable_shared(), shared_before);
    if (c.collide) continue;  // a failure after the relisting ends the session

    auto retried = s.commit_batch();
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    auto reopened = open_ok(inner);
    EXPECT_EQ(value_of(reopened, 2), 2);
    EXPECT_EQ(value_of(reopened, 3), 2);
  }
}

// A fenced writer's leftover segment takes the seq the current writer was about to use. The
// current writer's concurrent body put then names a segment that is not its own; the commit must
// renumber, publish past that stale body, and leave neither itself nor the namespace stuck.
TEST(WriterFencing, CollisionWithAFencedWritersSegment) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto old_writer = open_ok(store);
  auto writer = open_ok(store);  // fences old_writer
  ASSERT_EQ(old_writer.next_wal_seq(), writer.next_wal_seq());

  stage_nodes(old_writer, 1, 1, 666);
  auto fenced = old_writer.commit_batch();
  ASSERT_FALSE(fenced.has_value());
  EXPECT_EQ(fenced.error().kind(), StorageError::Kind::Fenced) << fenced.error().to_string();
  EXPECT_FALSE(old_writer.poisoned());
  EXPECT_FALSE(old_writer.keeps_batch(fenced.error()));  // not poisoned, yet lost all the same
  EXPECT_TRUE(store->get("acme/wal/0000000000000001.wal").has_value());  // its orphan segment

  stage_nodes(writer, 2, 1, 7);
  auto r = writer.commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->seq, 2u);
  EXPECT_FALSE(writer.poisoned());
  stage_nodes(writer, 3, 1, 8);
  ASSERT_TRUE(writer.commit_batch().has_value());

  auto reopened = open_ok(store);
  EXPECT_EQ(value_of(reopened, 1), std::nullopt);
  EXPECT_EQ(value_of(reopened, 2), 7);
  EXPECT_EQ(value_of(reopened, 3), 8);

  // The fenced writer keeps reporting the fence and never publishes: its seq 1 is taken by its
  // own orphan, so it relists, writes its segment at seq 4, and the body put is fenced.
  auto still = old_writer.commit_batch();
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().to_string(), "writer fenced: local epoch 0, current epoch 2");
  EXPECT_TRUE(store->get("acme/wal/0000000000000004.wal").has_value());

  // That fence came after the relisting, so it poisoned the session. Every later refusal keeps
  // the poisoned text and says that the cause was a fence.
  EXPECT_TRUE(old_writer.poisoned());
  EXPECT_FALSE(old_writer.keeps_batch(still.error()));
  auto refused = old_writer.commit_batch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "precondition failed: writer session poisoned by a prior terminal commit failure; drop and reopen");
  EXPECT_TRUE(refused.error().is_fenced());
}

TEST(WriterRecovery, DamagedLogFailsOpenWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<WalRecord> replacement;  // written over segment 1
    std::string message;
  };
  auto entry = [](uint64_t entry_lsn) {
    return encode_wal_entry(WalEntry{MemKey::node(nid(1)), std::nullopt, entry_lsn});
  };
  const Case cases[] = {
      {"body ends at another LSN", {WalRecord{entry(1), 1}},
       "corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1 declared last_lsn=2 in manifest but body "
       "carries last_lsn=1"},
      {"entry LSN differs", {WalRecord{entry(1), 1}, WalRecord{entry(5), 2}},
       "corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1: WalEntry.lsn=5 differs from "
       "WalRecord.lsn=2"},
      {"undecodable entry", {WalRecord{Bytes::copy_of("xx"), 2}},
       "invariant violation: decoding a WalEntry failed: unexpected end of input: 4 bytes needed at offset 0, 2 "
       "left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<InMemoryObjectStore>();
    {
      auto s = open_ok(store);
      stage_nodes(s, 1, 2, 1);
      ASSERT_TRUE(s.commit_batch().has_value());
    }
    ASSERT_TRUE(store->put("acme/wal/0000000000000001.wal", wal::encode_segment(c.replacement),
                           platform::objstore::PutOptions::overwrite()));
    auto r = WriterSession::open("", "acme", store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }

  auto store = std::make_shared<InMemoryObjectStore>();
  {
    auto s = open_ok(store);
    stage_nodes(s, 1, 1, 1);
    ASSERT_TRUE(s.commit_batch().has_value());
  }
  auto bytes = store->get("acme/wal/0000000000000001.wal").value().bytes.to_vector();
  bytes[0] = 'X';
  ASSERT_TRUE(store->put("acme/wal/0000000000000001.wal", Bytes(bytes), platform::objstore::PutOptions::overwrite()));
  auto r = WriterSession::open("", "acme", store);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("corrupted artefact at wal#1: footer crc mismatch")) << r.error().to_string();
}

// Two commits: segment 1 holds LSNs 1-2 (nodes 1, 2), segment 2 holds LSNs 3-4 (nodes 3, 4).
std::shared_ptr<InMemoryObjectStore> two_segments() {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  stage_nodes(s, 1, 2, 1);
  EXPECT_TRUE(s.commit_batch().has_value());
  stage_nodes(s, 3, 2, 1);
  EXPECT_TRUE(s.commit_batch().has_value());
  return store;
}

// A segment the manifest lists is read back unless the memtable checkpoint covers it: a missing one
// fails the open with the store's NotFound instead of being skipped (which would lose its
// acknowledged writes without a word).
TEST(WriterRecovery, MissingListedSegmentFailsOpen) {
  auto store = two_segments();
  ASSERT_TRUE(store->delete_many({"acme/wal/0000000000000001.wal"}));
  auto r = WriterSession::open("", "acme", store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().object_store_kind(), ObjectStoreError::Kind::NotFound) << r.error().to_string();
}

TEST(WriterRecovery, MemtableCheckpointSetsTheReplayFloor) {
  // An image as of LSN 3 whose node 3 differs from the log's: records up to LSN 3 must not be
  // replayed over it, and segment 1 (last LSN 2) must not even be read.
  Memtable image;
  image.insert(MemKey::node(nid(1)), NodeWriteRecord{{{"v", int64_t{1}}}, 1, {}}.to_json().value(), 1);
  image.insert(MemKey::node(nid(3)), NodeWriteRecord{{{"v", int64_t{33}}}, 1, {}}.to_json().value(), 3);
  const Bytes snapshot = encode_memtable_checkpoint(image, 3);
  auto with_version = [&](uint32_t v) {
    auto b = snapshot.to_vector();
    std::memcpy(b.data(), &v, 4);
    return Bytes(std::move(b));
  };

  struct Case {
    const char* name;
    Bytes object;
    bool delete_segment_1;
    std::string outcome;  // "" when open succeeds
    std::optional<int64_t> node1, node2, node3, node4;
  };
  const Case cases[] = {
      {"floor 3", snapshot, true, "", 1, std::nullopt, 33, 1},
      {"version 2 is ignored", with_version(2), false, "", 1, 1, 1, 1},
      {"torn image", snapshot.slice(0, snapshot.size() - 1), false,
       "invariant violation: decoding the memtable snapshot failed: unexpected end of input", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = two_segments();
    ASSERT_TRUE(store->put("acme/memtable_snapshot.bin", c.object, platform::objstore::PutOptions::overwrite()));
    if (c.delete_segment_1) {
      ASSERT_TRUE(store->delete_many({"acme/wal/0000000000000001.wal"}));
    }
    auto r = WriterSession::open("", "acme", store);
    if (!c.outcome.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().to_string().starts_with(c.outcome)) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(value_of(*r, 1), c.node1);
    EXPECT_EQ(value_of(*r, 2), c.node2);
    EXPECT_EQ(value_of(*r, 3), c.node3);
    EXPECT_EQ(value_of(*r, 4), c.node4);
    EXPECT_EQ(r->next_lsn(), 5u);
  }
}

// The checkpoint is overwritten in place by the writer's commits, so another process's open may
// read it while it is being replaced: a commit that landed just before the open's claim writes
// its checkpoint afterwards. Images past the read's first MiB are read in two requests, and the
// replacement lands between them; the open reads whichever image is whole and loses nothing.
TEST(WriterRecovery, CheckpointReplacedWhileOpenReadsIt) {
  const std::string key = "acme/memtable_snapshot.bin";
  const std::string pad(64 << 10, 'x');
  auto stage_padded = [&](WriterSession& s, uint8_t first) {
    for (uint8_t n = first; n < first + 20; ++n) {
      NodeWriteRecord rec{{{"v", int64_t{n}}, {"pad", core::PropertyValue(pad)}}, 1, {}};
      ASSERT_TRUE(s.upsert_node("Person", nid(n), std::move(rec)).has_value());
    }
  };
  // Two commits of 20 nodes each, with the checkpoint written after each one: 1.3 and 2.6 MiB.
  auto committed = [&](Bytes& first_image, Bytes& second_image) {
    auto store = std::make_shared<InMemoryObjectStore>();
    auto w = open_ok(store);
    w.set_checkpoint_every_for_testing(1);
    stage_padded(w, 1);
    EXPECT_TRUE(w.commit_batch().has_value());
    first_image = store->get(key)->bytes;
    stage_padded(w, 21);
    EXPECT_TRUE(w.commit_batch().has_value());
    second_image = store->get(key)->bytes;
    return store;
  };

  struct Case {
    const char* name;
    bool grows;  // the first image is replaced by the second, else the other way round
  };
  for (const Case& c : {Case{"replaced by a larger image", true}, Case{"replaced by a smaller image", false}}) {
    SCOPED_TRACE(c.name);
    Bytes first_image, second_image;
    auto inner = committed(first_image, second_image);
    ASSERT_GT(first_image.size(), size_t{1} << 20);
    const Bytes& found = c.grows ? first_image : second_image;
    const Bytes& replacement = c.grows ? second_image : first_image;
    ASSERT_TRUE(inner->put(key, found, platform::objstore::PutOptions::overwrite()));
    auto store = std::make_shared<FaultInjectingStore>(inner);
    bool replaced = false;
    store->add_rule({.op = FaultOp::Get, .key_contains = "memtable_snapshot", .skip = 1, .action = FaultAction::Hook,
                     .hook = [&] {
                       replaced = inner->put(key, replacement, platform::objstore::PutOptions::overwrite()).has_value();
                     }});
    auto r = WriterSession::open("", "acme", store);
    EXPECT_TRUE(replaced);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (uint8_t n = 1; n <= 40; ++n) EXPECT_EQ(value_of(*r, n), n);
    EXPECT_EQ(r->next_lsn(), 41u);
  }
}

// The commit's two puts run on the session's pool with the committing thread taking part, so a
// commit completes on any pool: one without threads, or one whose only thread is the committer.
TEST(WriterCommit, CompletesOnAnyPool) {
  struct Case {
    const char* name;
    size_t threads;
    bool commit_on_pool;
  };
  for (const Case& c : {Case{"no threads", 0, false}, Case{"committing from the pool's only thread", 1, true}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<InMemoryObjectStore>();
    auto pool = std::make_shared<platform::runtime::WorkerPool>(c.threads);
    auto opened = WriterSession::open("", "acme", store, pool);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    WriterSession s = std::move(*opened);
    stage_nodes(s, 1, 2, 7);
    std::optional<std::expected<std::optional<CommitReceipt>, StorageError>> result;
    if (c.commit_on_pool) {
      std::promise<void> done;
      pool->submit([&] {
        result.emplace(s.commit_batch());
        done.set_value();
      });
      done.get_future().wait();
    } else {
      result.emplace(s.commit_batch());
    }
    ASSERT_TRUE(result->has_value()) << (*result).error().to_string();
    EXPECT_EQ((**result)->count, 2u);
    EXPECT_EQ(value_of(open_ok(store), 2), 7);
  }
}

TEST(WriterCommit, PoisonedSessionRefusesEveryCommit) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  auto store = std::make_shared<FaultInjectingStore>(inner);
  auto s = open_ok(store);
  stage_nodes(s, 1, 1, 1);
  // Collide on the segment, then fail the renumbered segment put for good.
  ASSERT_TRUE(inner->put("acme/wal/0000000000000001.wal", wal::encode_segment({}),
                         platform::objstore::PutOptions::create()));
  store->add_rule(fail_put("0000000000000002.wal"));
  auto failed = s.commit_batch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(s.poisoned());
  EXPECT_FALSE(s.keeps_batch(failed.error()));
  EXPECT_EQ(s.next_wal_seq(), 1u);
  EXPECT_EQ(s.pending_wal().size(), 1u);
  s.discard_pending();
  auto r = s.commit_batch();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "precondition failed: writer session poisoned by a prior terminal commit failure; drop and reopen");
  EXPECT_FALSE(r.error().is_fenced());  // a failed put, not a newer writer
}

}  // namespace
}  // namespace velkor::storage
