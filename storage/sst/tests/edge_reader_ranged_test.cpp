// An edge table read by ranges answers as the same table read whole: the bodies open does not
// check arrive on first access, through the object's block source. These cases pin what may go
// wrong only then: a damaged body fetched late, a store that fails a ranged get, and several
// threads touching a body first at once. Small blocks make every body span several of them.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/namespace/block_source.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/tests/edge_test_util.h"

namespace velkor::storage {
namespace {

using namespace edges_test;
namespace os = platform::objstore;
using edges::format::SectionKind;

constexpr const char* kRangedKey = "t/edges.csr";
constexpr uint64_t kRangedBlocks = 64;

// 40 keys of 1–4 partners, every third edge with overflow text, one tombstone: sections Keys,
// Offsets, Partners, Lsns, Tombstones, then the overflow stream.
std::vector<uint8_t> ranged_table() {
  std::vector<EdgeSstRecord> recs;
  for (uint64_t k = 1; k <= 40; ++k) {
    for (uint64_t p = 0; p < 1 + k % 4; ++p) {
      auto r = rec(id(0, k), id(1, p), 10 * k + p, k == 7 && p == 0);
      if ((k + p) % 3 == 0) r.overflow_json = fmt::format("{{\"w\":{}}}", k * 100 + p);
      recs.push_back(std::move(r));
    }
  }
  return EdgeSstWriter::write("T", nullptr, recs, SstKind::EdgesFwd)->bytes.to_vector();
}

size_t ranged_section_index(const std::vector<uint8_t>& v, SectionKind kind) {
  const uint64_t count = get_le(v, tail_start(v), 4);
  for (size_t i = 0; i < count; ++i) {
    if (get_le(v, entry_at(v, i), 2) == static_cast<uint16_t>(kind)) return i;
  }
  ADD_FAILURE() << "no section of kind " << static_cast<int>(kind);
  return 0;
}

struct RangedOpened {
  std::shared_ptr<os::FaultInjectingStore> store;
  EdgeSstReader reader;
};

RangedOpened open_ranged_table(const std::vector<uint8_t>& bytes) {
  auto inner = std::make_shared<os::InMemoryObjectStore>();
  EXPECT_TRUE(inner->put(kRangedKey, platform::Bytes(bytes), {}).has_value());
  auto store = std::make_shared<os::FaultInjectingStore>(inner);
  auto source = std::make_shared<ObjectBlockSource>(store, kRangedKey, bytes.size(), kRangedBlocks);
  auto r = EdgeSstReader::open_ranged(source);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return RangedOpened{store, std::move(*r)};
}

uint64_t ranged_gets(const os::FaultInjectingStore& s) { return s.calls(os::FaultOp::Get) + s.calls(os::FaultOp::GetRanges); }

TEST(EdgeReaderRanged, AnswersAsTheWholeTable) {
  const auto v = ranged_table();
  auto whole = EdgeSstReader::open(platform::Bytes(v));
  ASSERT_TRUE(whole.has_value());
  auto [store, ranged] = open_ranged_table(v);
  EXPECT_TRUE(ranged.ranged());
  EXPECT_EQ(ranged.object_size(), v.size());
  EXPECT_EQ(ranged.cumulative_degrees(), whole->cumulative_degrees());
  for (uint64_t k = 0; k <= 41; ++k) {
    SCOPED_TRACE(k);
    auto a = whole->lookup(id(0, k));
    auto b = ranged.lookup(id(0, k));
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->has_value(), b->has_value());
    if (!*a) continue;
    EXPECT_EQ((*a)->partners, (*b)->partners);
    EXPECT_EQ((*a)->lsns, (*b)->lsns);
    EXPECT_EQ((*a)->tombstones, (*b)->tombstones);
    EXPECT_EQ((*a)->first_row, (*b)->first_row);
  }
  EXPECT_EQ(*whole->decode_all(), *ranged.decode_all());
  auto sa = whole->read_property_stream("__overflow_json");
  auto sb = ranged.read_property_stream("__overflow_json");
  ASSERT_TRUE(sa.has_value() && sb.has_value() && sa->has_value() && sb->has_value());
  EXPECT_EQ(**sa, **sb);
  // Every body is held now: reading again asks the store nothing.
  const uint64_t before = ranged_gets(*store);
  EXPECT_TRUE(ranged.decode_all().has_value());
  EXPECT_TRUE(ranged.read_property_stream("__overflow_json").has_value());
  EXPECT_EQ(ranged_gets(*store), before);
}

// A body open does not check is damaged: its first access fails, so does every later one, and
// the other bodies still serve.
TEST(EdgeReaderRanged, DamagedLateBodyFailsEveryAccess) {
  const std::string lsns_text = "corrupted artefact at <edges>: section '' (kind 0x0004) xxhash mismatch";
  const std::string stream_text = "corrupted artefact at <edges>: section '__overflow_json' (kind 0x0100) xxhash mismatch";
  struct Case {
    const char* name;
    SectionKind damaged;
    bool lookups_fail;
    bool stream_fails;
  };
  const Case cases[] = {
      {"Lsns", SectionKind::Lsns, true, false},
      {"Tombstones", SectionKind::Tombstones, true, false},
      {"overflow stream", SectionKind::PropertyStream, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ranged_table();
    const size_t i = ranged_section_index(v, c.damaged);
    v[get_le(v, entry_at(v, i) + 2, 8)] ^= 0x40;
    auto [store, r] = open_ranged_table(v);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto l = r.lookup(id(0, 5));
      auto s = r.read_property_stream("__overflow_json");
      EXPECT_EQ(!l.has_value(), c.lookups_fail);
      EXPECT_EQ(!s.has_value(), c.stream_fails);
      if (!l) {
        EXPECT_EQ(l.error().kind(), StorageError::Kind::Corrupted);
        EXPECT_EQ(l.error().to_string(), c.damaged == SectionKind::Lsns
                                             ? lsns_text
                                             : "corrupted artefact at <edges>: section '' (kind 0x0005) xxhash mismatch");
        EXPECT_FALSE(r.decode_all().has_value());
      } else {
        ASSERT_TRUE(l->has_value());
        EXPECT_EQ((*l)->partners.size(), 2u);
      }
      if (!s) {
        EXPECT_EQ(s.error().to_string(), stream_text);
      }
    }
    // Keys outside the range touch no body.
    EXPECT_FALSE(r.lookup(id(1, 0))->has_value());
  }
}

// A failed ranged get is the access's error (the store's, unmapped), not the reader's: the next
// access fetches again and serves. Lookups read only what open fetched.
TEST(EdgeReaderRanged, FailedGetIsThatAccessesError) {
  const auto v = ranged_table();
  auto whole = EdgeSstReader::open(platform::Bytes(v));
  {
    auto [store, r] = open_ranged_table(v);
    store->add_rule({.op = os::FaultOp::Get, .times = 1});
    store->add_rule({.op = os::FaultOp::GetRanges, .times = 1});
    auto l = r.lookup(id(0, 5));
    ASSERT_TRUE(l.has_value()) << l.error().to_string();
    EXPECT_EQ((*l)->lsns, (*whole->lookup(id(0, 5)))->lsns);
    auto failed = r.read_property_stream("__overflow_json");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::ObjectStore);
    EXPECT_NE(failed.error().to_string().find("injected fault"), std::string::npos) << failed.error().to_string();
    auto again = r.read_property_stream("__overflow_json");
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(**again, **whole->read_property_stream("__overflow_json"));
  }
}

// Open itself needs the store: a failure there, or an object whose size is not the catalogue's,
// is an error (a caller then reads the table whole, which words the refusal).
TEST(EdgeReaderRanged, OpenRefusesWhatItCannotRead) {
  const auto v = ranged_table();
  auto inner = std::make_shared<os::InMemoryObjectStore>();
  ASSERT_TRUE(inner->put(kRangedKey, platform::Bytes(v), {}).has_value());
  auto store = std::make_shared<os::FaultInjectingStore>(inner);
  struct Case {
    const char* name;
    uint64_t size;
    std::optional<os::FaultOp> fail;
  };
  const Case cases[] = {
      {"end get fails", v.size(), os::FaultOp::Get},
      {"body gets fail", v.size(), os::FaultOp::GetRanges},
      {"object longer than listed", v.size() - 1, std::nullopt},
      {"object shorter than listed", v.size() + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear_rules();
    if (c.fail) store->add_rule({.op = *c.fail, .times = os::FaultRule::kAlways});
    auto r = EdgeSstReader::open_ranged(std::make_shared<ObjectBlockSource>(store, kRangedKey, c.size, kRangedBlocks));
    EXPECT_FALSE(r.has_value());
  }
}

// Threads touching a late body first at once all get the whole table's answers, and the body
// is fetched once.
TEST(EdgeReaderRanged, ConcurrentFirstAccesses) {
  const auto v = ranged_table();
  auto whole = EdgeSstReader::open(platform::Bytes(v));
  auto expected = whole->decode_all();
  auto expected_stream = whole->read_property_stream("__overflow_json");
  ASSERT_TRUE(expected.has_value() && expected_stream.has_value() && expected_stream->has_value());
  // The gets the late body takes, read by one thread.
  uint64_t alone = 0;
  {
    auto [store, r] = open_ranged_table(v);
    const uint64_t after_open = ranged_gets(*store);
    ASSERT_TRUE(r.read_property_stream("__overflow_json").has_value());
    alone = ranged_gets(*store) - after_open;
    ASSERT_GT(alone, 0u);
  }
  for (int round = 0; round < 20; ++round) {
    auto [store, r] = open_ranged_table(v);
    const uint64_t after_open = ranged_gets(*store);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto stream = r.read_property_stream("__overflow_json");
        if (!stream || !*stream || **stream != **expected_stream) ++wrong;
        auto rows = t % 2 ? r.decode_all() : std::expected<std::vector<EdgeSstRow>, StorageError>(*expected);
        if (!rows || *rows != *expected) ++wrong;
        auto l = r.lookup(id(0, 1 + t));
        auto w = whole->lookup(id(0, 1 + t));
        if (!l || !*l || (*l)->lsns != (*w)->lsns || (*l)->tombstones != (*w)->tombstones) ++wrong;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ranged_gets(*store) - after_open, alone);
  }
}

}  // namespace
}  // namespace velkor::storage
