#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/read/snapshot.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

using platform::objstore::FaultAction;
using platform::objstore::FaultInjectingStore;
using platform::objstore::FaultOp;
using platform::objstore::FaultRule;
using platform::objstore::InMemoryObjectStore;
using platform::objstore::ObjectStoreError;
using platform::objstore::PutMode;
using platform::text::uuid_v7;

struct Fixture {
  std::shared_ptr<InMemoryObjectStore> inner = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(inner);
  StoreContext ctx{faults, NamespacePaths{"", "acme"}};

  bool exists(const std::string& key) { return inner->head(key).has_value(); }
  size_t object_count() { return inner->list("").value().size(); }
};

std::string error_text(const auto& result) { return result ? "" : result.error().to_string(); }

// A writer session as session open builds it: claimed, or bootstrapped at epoch 0.
struct ClaimedWriter {
  LoadedManifest loaded;
  WriterClaim claim;
};

manifest::StoreResult<ClaimedWriter> open_writer(const StoreContext& ctx) {
  auto current = manifest::load_current(ctx);
  if (!current) {
    if (current.error().object_store_kind() != ObjectStoreError::Kind::NotFound) {
      return std::unexpected(current.error());
    }
    auto boot = manifest::bootstrap(ctx, uuid_v7());
    if (!boot) return std::unexpected(boot.error());
    uint64_t epoch = boot->manifest.epoch;
    return ClaimedWriter{std::move(*boot), WriterClaim{uuid_v7(), epoch}};
  }
  auto claimed = manifest::claim(ctx);
  if (!claimed) return std::unexpected(claimed.error());
  return ClaimedWriter{std::move(claimed->first), claimed->second};
}

// Publishes a successor that lists one more WAL segment, numbered `seq`.
manifest::StoreResult<LoadedManifest> commit_segment(const StoreContext& ctx, ClaimedWriter& w, uint64_t seq) {
  Manifest next = Manifest::successor(w.loaded.manifest, w.claim.writer_id);
  next.wal_segments.push_back({seq, ctx.paths.wal_segment(seq), seq * 10});
  auto published = manifest::commit(ctx, w.claim, w.loaded, next);
  if (published) w.loaded = *published;
  return published;
}

TEST(ManifestStore, BootstrapThenClaim) {
  Fixture f;
  auto boot_id = uuid_v7();
  auto boot = manifest::bootstrap(f.ctx, boot_id);
  ASSERT_TRUE(boot.has_value()) << boot.error().to_string();
  EXPECT_TRUE(f.exists("acme/manifest/v0000000000000000.json"));
  EXPECT_TRUE(f.exists("acme/manifest/current.json"));
  EXPECT_EQ(boot->pointer, (ManifestPointer{0, 0, "acme/manifest/v0000000000000000.json"}));
  EXPECT_EQ(boot->manifest.writer_id, boot_id);
  EXPECT_EQ(boot->manifest.version, 0u);
  EXPECT_TRUE(boot->pointer_e_tag.has_value());

  auto loaded = manifest::load_current(f.ctx);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->manifest, boot->manifest);
  EXPECT_EQ(loaded->pointer_e_tag, boot->pointer_e_tag);

  auto claimed = manifest::claim(f.ctx);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  const auto& [m, c] = *claimed;
  EXPECT_EQ(m.manifest.version, 1u);
  EXPECT_EQ(m.manifest.epoch, 1u);
  EXPECT_EQ(c.epoch, 1u);
  EXPECT_NE(m.manifest.writer_id, boot_id);
  EXPECT_NE(m.manifest.writer_id, c.writer_id);
  EXPECT_EQ(m.pointer, (ManifestPointer{1, 1, "acme/manifest/v0000000000000001.json"}));
  EXPECT_EQ(manifest::load_current(f.ctx)->manifest, m.manifest);
}

TEST(ManifestStore, PointerHoldsFullKeyWithPrefix) {
  Fixture f;
  f.ctx.paths = NamespacePaths{"tenants/", "acme"};
  ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
  auto claimed = manifest::claim(f.ctx);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->first.pointer.manifest_path, "tenants/acme/manifest/v0000000000000001.json");
  EXPECT_TRUE(f.exists("tenants/acme/manifest/current.json"));
}

TEST(ManifestStore, BootstrapRefusalsAndAdoption) {
  {
    Fixture f;
    ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
    size_t before = f.object_count();
    auto again = manifest::bootstrap(f.ctx, uuid_v7());
    EXPECT_EQ(error_text(again),
              "precondition failed: namespace 'acme' already bootstrapped: acme/manifest/v0000000000000000.json "
              "exists");
    EXPECT_EQ(f.object_count(), before);
  }
  {
    // A pointer without a body: the body is created, the pointer refuses.
    Fixture f;
    ASSERT_TRUE(manifest::put_create(f.ctx, "acme/manifest/current.json", "{}"));
    EXPECT_EQ(error_text(manifest::bootstrap(f.ctx, uuid_v7())),
              "precondition failed: namespace 'acme' already bootstrapped: pointer exists");
  }
  {
    // A body without a pointer (a bootstrap that stopped half-way) is adopted.
    Fixture f;
    auto first_id = uuid_v7();
    f.faults->add_rule({.op = FaultOp::Put, .key_contains = "current.json"});
    EXPECT_FALSE(manifest::bootstrap(f.ctx, first_id));
    f.faults->clear_rules();
    auto adopted = manifest::bootstrap(f.ctx, uuid_v7());
    ASSERT_TRUE(adopted.has_value()) << adopted.error().to_string();
    EXPECT_EQ(adopted->manifest.writer_id, first_id);
    EXPECT_EQ(manifest::load_current(f.ctx)->manifest, adopted->manifest);
  }
}

// A pointer lost while bodies above version 0 remain is not an interrupted bootstrap: adopting
// body 0 (or writing a fresh one) would publish an empty graph over the namespace's data.
TEST(ManifestStore, BootstrapRefusesWhenLaterBodiesLackTheirPointer) {
  const std::string pointer = "acme/manifest/current.json";
  const std::string body0 = "acme/manifest/v0000000000000000.json";
  struct Case {
    const char* name;
    bool drop_body0;  // the lost objects include the first body
    bool stray;       // an object under manifest/ spelled almost like a later body
  } cases[] = {{"body 0 kept", false, false}, {"body 0 gone too", true, false}, {"with a stray object", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto w = open_writer(f.ctx);
    ASSERT_TRUE(w);
    ASSERT_TRUE(commit_segment(f.ctx, *w, 1));
    auto claimed = open_writer(f.ctx);  // after the bootstrap's 0 and the commit's 1, the claim's 2
    ASSERT_TRUE(claimed);
    const LoadedManifest published = claimed->loaded;
    ASSERT_EQ(published.pointer.version, 2u);
    auto pointer_bytes = f.inner->get(pointer);
    ASSERT_TRUE(pointer_bytes);
    std::vector<std::string> lost{pointer};
    if (c.drop_body0) lost.push_back(body0);
    ASSERT_TRUE(f.inner->delete_many(lost));
    if (c.stray) {
      ASSERT_TRUE(manifest::put_create(f.ctx, "acme/manifest/v00000000000000FF.json", "{}"));
    }
    const size_t before = f.object_count();

    auto refused = open_writer(f.ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(refused.error().to_string(),
              "corrupted artefact at acme/manifest/current.json: the manifest pointer of namespace 'acme' is missing "
              "while later manifests exist (the latest is acme/manifest/v0000000000000002.json); the namespace is not "
              "opened and nothing was written: restore the pointer before opening it");
    EXPECT_EQ(f.object_count(), before);
    EXPECT_FALSE(f.exists(pointer));
    EXPECT_EQ(f.exists(body0), !c.drop_body0);

    // Restored, the pointer opens the namespace as it was published.
    ASSERT_TRUE(f.inner->put(pointer, pointer_bytes->bytes, {}));
    auto reopened = manifest::load_current(f.ctx);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->manifest, published.manifest);
  }
}

// Another client bootstraps and claims between our pointer read and our bootstrap: the bodies
// we find then have a pointer again, and the answer is the one a bootstrap race gets.
TEST(ManifestStore, BootstrapRaceWithAClaimIsAlreadyBootstrapped) {
  Fixture f;
  f.faults->add_rule({.op = FaultOp::List, .action = FaultAction::Hook, .hook = [&] {
                        ASSERT_TRUE(open_writer(f.ctx));  // bootstraps
                        ASSERT_TRUE(open_writer(f.ctx));  // claims: body 1
                      }});
  EXPECT_EQ(error_text(manifest::bootstrap(f.ctx, uuid_v7())),
            "precondition failed: namespace 'acme' already bootstrapped: acme/manifest/v0000000000000001.json exists");
  EXPECT_EQ(manifest::load_current(f.ctx)->pointer.version, 1u);
}

TEST(ManifestStore, LoadReportsMissingAndMismatchedObjects) {
  Fixture f;
  auto empty = manifest::load_current(f.ctx);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().object_store_kind(), ObjectStoreError::Kind::NotFound);

  ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
  ASSERT_TRUE(f.inner->put("acme/manifest/current.json",
                           platform::Bytes::copy_of(manifest::write_pointer_json(
                               {3, 0, "acme/manifest/v0000000000000000.json"})),
                           {}));
  EXPECT_EQ(error_text(manifest::load_current(f.ctx)),
            "corrupted artefact at acme/manifest/v0000000000000000.json: manifest version 0 does not match pointer "
            "version 3");

  ASSERT_TRUE(f.inner->put("acme/manifest/current.json",
                           platform::Bytes::copy_of(manifest::write_pointer_json({5, 0, "acme/manifest/gone.json"})),
                           {}));
  EXPECT_EQ(manifest::load_current(f.ctx).error().object_store_kind(), ObjectStoreError::Kind::NotFound);

  ASSERT_TRUE(f.inner->put("acme/manifest/current.json", platform::Bytes::copy_of("{\"version\":1}"), {}));
  EXPECT_EQ(error_text(manifest::load_current(f.ctx)), "json error: missing field `epoch` at line 1 column 13");
}

TEST(ManifestStore, PutBodyChecksBeforeWriting) {
  Fixture f;
  auto w = open_writer(f.ctx);
  ASSERT_TRUE(w);
  ASSERT_TRUE(commit_segment(f.ctx, *w, 1));
  const LoadedManifest& base = w->loaded;
  size_t before = f.object_count();

  Manifest skip = Manifest::successor(base.manifest, w->claim.writer_id);
  skip.version += 1;
  EXPECT_EQ(error_text(manifest::put_body(f.ctx, w->claim, base, skip)),
            "invariant violation: new manifest version 3 must be 2 (base + 1)");
  Manifest regress = Manifest::successor(base.manifest, w->claim.writer_id);
  LoadedManifest high_base = base;
  high_base.manifest.epoch = 4;
  regress.epoch = 3;
  EXPECT_EQ(error_text(manifest::put_body(f.ctx, WriterClaim{w->claim.writer_id, 5}, high_base, regress)),
            "invariant violation: new epoch 3 cannot regress below base epoch 4");
  EXPECT_EQ(error_text(manifest::put_body(f.ctx, WriterClaim{w->claim.writer_id, 3}, high_base, regress)),
            "writer fenced: local epoch 3, current epoch 4");
  EXPECT_EQ(f.object_count(), before);

  Manifest higher = Manifest::successor(base.manifest, w->claim.writer_id);
  higher.epoch = base.manifest.epoch + 3;
  auto pointer = manifest::put_body(f.ctx, w->claim, base, higher);
  ASSERT_TRUE(pointer.has_value()) << pointer.error().to_string();
  EXPECT_EQ(*pointer, (ManifestPointer{2, 3, "acme/manifest/v0000000000000002.json"}));
}

TEST(ManifestStore, LostRacesReportTheVersions) {
  Fixture f;
  auto w = open_writer(f.ctx);  // bootstrapped: version 0, epoch 0
  ASSERT_TRUE(w);
  for (uint64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(commit_segment(f.ctx, *w, seq));
  ClaimedWriter stale = *w;  // base version 5
  ASSERT_TRUE(commit_segment(f.ctx, *w, 6));
  // The body of version 6 exists and the pointer moved on: the stale base's successor is stale.
  EXPECT_EQ(error_text(commit_segment(f.ctx, stale, 7)), "manifest commit lost CAS race; expected version 5, found 6");
  // Body put succeeds but the swap is refused: the pointer is not where the base saw it.
  ClaimedWriter stale2 = *w;  // base version 6
  ASSERT_TRUE(commit_segment(f.ctx, *w, 7));
  ASSERT_TRUE(commit_segment(f.ctx, *w, 8));  // versions 7 and 8 taken
  LoadedManifest fake = stale2.loaded;
  fake.manifest.version = 8;  // a body put at 9 succeeds, the swap then finds pointer version 8
  Manifest next = Manifest::successor(fake.manifest, stale2.claim.writer_id);
  EXPECT_EQ(error_text(manifest::commit(f.ctx, stale2.claim, fake, next)),
            "manifest commit lost CAS race; expected version 6, found 8");
  EXPECT_EQ(manifest::load_current(f.ctx)->manifest.version, 8u);
}

TEST(ManifestStore, OlderWriterIsFenced) {
  Fixture f;
  auto a = open_writer(f.ctx);
  ASSERT_TRUE(a);
  auto b = open_writer(f.ctx);  // claims epoch 1
  ASSERT_TRUE(b);
  EXPECT_EQ(b->claim.epoch, 1u);
  EXPECT_EQ(error_text(commit_segment(f.ctx, *a, 1)), "writer fenced: local epoch 0, current epoch 1");
  ASSERT_TRUE(commit_segment(f.ctx, *b, 1));
  auto c = open_writer(f.ctx);  // epoch 2
  ASSERT_TRUE(c);
  EXPECT_EQ(error_text(commit_segment(f.ctx, *b, 2)), "writer fenced: local epoch 1, current epoch 2");
  EXPECT_EQ(error_text(commit_segment(f.ctx, *a, 2)), "writer fenced: local epoch 0, current epoch 2");
  // A writer whose swap races a claim's publication is fenced too.
  f.faults->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Update, .action = FaultAction::Hook,
                      .hook = [&] { ASSERT_TRUE(manifest::claim(f.ctx)); }});
  EXPECT_EQ(error_text(commit_segment(f.ctx, *c, 3)), "writer fenced: local epoch 2, current epoch 3");
}

TEST(ManifestStore, OrphanBodiesAreSteppedOver) {
  Fixture f;
  auto w = open_writer(f.ctx);
  ASSERT_TRUE(w);
  ASSERT_TRUE(manifest::claim(f.ctx));  // version 1, epoch 1
  // Three claims that die between body and pointer leave orphans at versions 2, 3 and 4.
  for (int i = 0; i < 3; ++i) {
    f.faults->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Update});
    EXPECT_EQ(error_text(manifest::claim(f.ctx)), "object store error: generic InMemory error: injected fault");
    f.faults->clear_rules();
  }
  EXPECT_TRUE(f.exists("acme/manifest/v0000000000000004.json"));
  auto claimed = manifest::claim(f.ctx);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  EXPECT_EQ(claimed->first.manifest.version, 5u);
  EXPECT_EQ(claimed->first.manifest.epoch, 2u);
  EXPECT_EQ(claimed->first.pointer.manifest_path, "acme/manifest/v0000000000000005.json");
  auto loaded = manifest::load_current(f.ctx);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest, claimed->first.manifest);

  // The session of that claim: a failed swap leaves an orphan, and its retry steps over it.
  ClaimedWriter s{claimed->first, claimed->second};
  f.faults->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Update});
  EXPECT_FALSE(commit_segment(f.ctx, s, 1));
  f.faults->clear_rules();
  auto retried = commit_segment(f.ctx, s, 1);
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ(retried->manifest.version, 7u);
  EXPECT_EQ(retried->pointer.version, 7u);
  EXPECT_EQ(manifest::load_current(f.ctx)->manifest, retried->manifest);
  // The writer of an orphan cannot move the pointer to it any more.
  ASSERT_TRUE(commit_segment(f.ctx, s, 2));
  EXPECT_EQ(manifest::load_current(f.ctx)->manifest.version, 8u);
}

TEST(ManifestStore, SlowClaimerLosesToTheOneThatSkippedItsBody) {
  Fixture f;
  ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
  // Claimer A has created its body (version 1) and is about to swap; claimer B runs meanwhile.
  manifest::StoreResult<std::pair<LoadedManifest, WriterClaim>> b = std::unexpected(StorageError::invariant("unset"));
  f.faults->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Update, .action = FaultAction::Hook,
                      .hook = [&] { b = manifest::claim(f.ctx); }});
  auto a = manifest::claim(f.ctx);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->first.manifest.version, 2u);
  EXPECT_EQ(b->second.epoch, 1u);
  EXPECT_EQ(error_text(a), "writer fenced: local epoch 0, current epoch 1");
  EXPECT_EQ(manifest::load_current(f.ctx)->manifest, b->first.manifest);
}

TEST(ManifestStore, ClaimThatMeetsANewerClaimIsFenced) {
  Fixture f;
  ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
  // Before A's body put, B claims completely: A's version is taken and the epoch is above A's.
  manifest::StoreResult<std::pair<LoadedManifest, WriterClaim>> b = std::unexpected(StorageError::invariant("unset"));
  f.faults->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Create, .action = FaultAction::Hook,
                      .hook = [&] { b = manifest::claim(f.ctx); }});
  auto a = manifest::claim(f.ctx);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(error_text(a), "writer fenced: local epoch 0, current epoch 1");
  // Bootstrap's two puts, A's refused body, B's body and pointer: A does not retry.
  EXPECT_EQ(f.faults->calls(FaultOp::Put), 5u);
}

TEST(ManifestStore, ClaimGivesUpAfterNineLostRacesAtOneVersion) {
  Fixture f;
  ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
  ASSERT_TRUE(manifest::claim(f.ctx));  // version 1
  // Every pointer swap is refused although the pointer never moves.
  f.faults->add_rule({.op = FaultOp::Put,
                      .put_mode = PutMode::Update,
                      .times = FaultRule::kAlways,
                      .error = ObjectStoreError::precondition("InMemory", "acme/manifest/current.json")});
  uint64_t swaps_before = f.faults->calls(FaultOp::Put);
  auto c = manifest::claim(f.ctx);
  EXPECT_EQ(error_text(c),
            "orphan manifest body blocks claim: a body exists at version 2 but the pointer never advanced to it");
  // Nine attempts, each a swap and a body; attempt k steps over the k - 1 bodies of the
  // attempts before it: 1 + 2 + ... + 9 body puts and 9 swaps.
  EXPECT_EQ(f.faults->calls(FaultOp::Put) - swaps_before, 45u + 9u);
  f.faults->clear_rules();
  auto retry = manifest::claim(f.ctx);
  ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
  EXPECT_EQ(retry->first.manifest.version, 11u);
}

TEST(ManifestStore, RacingClaimersLeaveOneWriter) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    ASSERT_TRUE(manifest::bootstrap(f.ctx, uuid_v7()));
    constexpr int kClaimers = 4;
    std::vector<manifest::StoreResult<ClaimedWriter>> results(kClaimers, std::unexpected(StorageError::invariant("unset")));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kClaimers) std::this_thread::yield();
        auto c = manifest::claim(f.ctx);
        if (c) {
          results[i] = ClaimedWriter{std::move(c->first), c->second};
        } else {
          results[i] = std::unexpected(c.error());
        }
      });
    }
    for (auto& t : threads) t.join();
    auto current = manifest::load_current(f.ctx);
    ASSERT_TRUE(current);
    int writers = 0;
    for (auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Fenced) << r.error().to_string();
        continue;
      }
      // Every successful claim but the newest is fenced at its first write.
      auto committed = commit_segment(f.ctx, *r, 1);
      if (committed) {
        ++writers;
        EXPECT_EQ(r->claim.epoch, current->manifest.epoch);
      } else {
        EXPECT_EQ(committed.error().kind(), StorageError::Kind::Fenced) << committed.error().to_string();
      }
    }
    EXPECT_EQ(writers, 1);
  }
}

// Crash-and-recover sweep: a writer opens the namespace and commits three batches while one
// store call fails (before or after reaching the store). The process then "dies" at its first
// error. Recovery opens the namespace again, which must work, and must see every commit that
// was acknowledged; every acknowledged body must still read back as it was published.
TEST(ManifestStore, FailureAtAnyStepLeavesNamespaceOpenable) {
  struct Scenario {
    const char* name;
    bool pre_bootstrapped;  // open claims instead of bootstrapping
  };
  uint64_t injected = 0;
  for (Scenario sc : {Scenario{"bootstrap", false}, Scenario{"claim", true}}) {
    for (FaultOp op : {FaultOp::Put, FaultOp::Get}) {
      for (FaultAction action : {FaultAction::FailBefore, FaultAction::FailAfter}) {
        for (uint64_t skip = 0; skip < 16; ++skip) {
          SCOPED_TRACE(testing::Message() << sc.name << " op " << int(op) << " action " << int(action) << " skip "
                                          << skip);
          Fixture f;
          if (sc.pre_bootstrapped) {
            ASSERT_TRUE(open_writer(f.ctx));
          }
          f.faults->add_rule({.op = op, .skip = skip, .action = action});

          std::vector<LoadedManifest> acknowledged;
          auto w = open_writer(f.ctx);
          if (w) {
            acknowledged.push_back(w->loaded);
            for (uint64_t seq = 1; seq <= 3; ++seq) {
              auto c = commit_segment(f.ctx, *w, seq);
              if (!c) break;
              acknowledged.push_back(*c);
            }
          }
          injected += f.faults->injected();
          f.faults->clear_rules();

          auto recovered = open_writer(f.ctx);
          ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
          const Manifest& now = recovered->loaded.manifest;
          for (const auto& ack : acknowledged) {
            EXPECT_LE(ack.manifest.version, now.version);
            EXPECT_GE(now.wal_segments.size(), ack.manifest.wal_segments.size());
            auto body = f.inner->get(ack.pointer.manifest_path);
            ASSERT_TRUE(body.has_value());
            EXPECT_EQ(*manifest::read_json(body->bytes.view()), ack.manifest);
          }
          if (!acknowledged.empty()) {
            const auto& last = acknowledged.back().manifest.wal_segments;
            ASSERT_GE(now.wal_segments.size(), last.size());
            EXPECT_TRUE(std::equal(last.begin(), last.end(), now.wal_segments.begin()));
          }
          // The recovered writer can publish, and a writer from before the fault cannot.
          ASSERT_TRUE(commit_segment(f.ctx, *recovered, 9)) << "recovered writer must commit";
          if (w && recovered->claim.epoch > w->claim.epoch) {
            EXPECT_EQ(commit_segment(f.ctx, *w, 10).error().kind(), StorageError::Kind::Fenced);
          }
        }
      }
    }
  }
  EXPECT_GT(injected, 30u);  // the sweep is not vacuous
}

// A pointer swap that the store applied while the writer was told it failed: with an error of
// the kind a 5xx or a lost connection gives, or with the refusal that a second send of the same
// swap meets. The commit of a batch, a flush and a claim each succeed all the same, what they
// published is stored once, and the session writes on (the next swap's condition is the pointer
// as read back).
TEST(ManifestStore, SwapAppliedButReportedFailedSucceeds) {
  using test_ids::nid;
  const ObjectStoreError lost_answers[] = {
      ObjectStoreError::generic("InMemory", "put acme/manifest/current.json: HTTP 503"),
      ObjectStoreError::precondition("InMemory", "acme/manifest/current.json", "HTTP 412"),
  };
  enum class Call { Commit, Flush, Claim };
  const char* const kCallNames[] = {"commit", "flush", "claim"};
  const auto stage = [](WriterSession& s, uint8_t n) {
    ASSERT_TRUE(s.upsert_node("Person", nid(n), NodeWriteRecord{{{"v", int64_t{n}}}, 1, {}}).has_value());
  };
  // A failed assertion ends only its case.
  const auto run_case = [&](const ObjectStoreError& lost, Call call) {
    auto inner = std::make_shared<InMemoryObjectStore>();
    auto faults = std::make_shared<FaultInjectingStore>(inner);
    const FaultRule swap_lost{.op = FaultOp::Put, .put_mode = PutMode::Update, .action = FaultAction::FailAfter,
                              .error = lost};
    if (call == Call::Claim) {
      ASSERT_TRUE(WriterSession::open("", "acme", faults).has_value());  // bootstraps
      faults->add_rule(swap_lost);
    }
    auto opened = WriterSession::open("", "acme", faults);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    WriterSession& s = *opened;
    uint64_t segments = 0;  // WAL segments the manifest lists at the end
    stage(s, 1);
    if (call == Call::Commit) faults->add_rule(swap_lost);
    auto first = s.commit_batch();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ++segments;
    uint64_t ssts = 0;
    if (call == Call::Flush) {
      faults->add_rule(swap_lost);
      auto flushed = s.flush(s.manifest().manifest.schema);
      ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
      ssts = flushed->sst_count;
      EXPECT_GT(ssts, 0u);
      segments = 0;
    }
    EXPECT_EQ(faults->injected(), 1u);
    EXPECT_EQ(s.manifest().pointer, manifest::load_current(s.store_context())->pointer);

    stage(s, 2);
    auto second = s.commit_batch();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    ++segments;

    auto reopened = WriterSession::open("", "acme", inner);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(reopened->manifest().manifest.wal_segments.size(), segments);
    EXPECT_EQ(reopened->manifest().manifest.ssts.size(), ssts);
    auto people = reopened->snapshot().scan_label("Person", {});
    ASSERT_TRUE(people.has_value()) << people.error().to_string();
    EXPECT_EQ(people->size(), 2u);
  };
  for (const ObjectStoreError& lost : lost_answers) {
    for (Call call : {Call::Commit, Call::Flush, Call::Claim}) {
      SCOPED_TRACE(testing::Message() << lost.to_string() << ", " << kCallNames[int(call)]);
      run_case(lost, call);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
