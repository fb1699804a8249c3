#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "storage/wal/log_entry.h"
#include "storage/model/memtable.h"
#include "storage/model/record_slab.h"

namespace velkor::storage {
namespace {

using platform::Bytes;

core::NodeId id_with_first(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return core::NodeId(b);
}

std::vector<MemKey> keys_in_order(const Memtable& t) {
  std::vector<MemKey> out;
  for (const auto& [k, v] : t.entries()) out.push_back(k);
  return out;
}

TEST(RecordSlab, CopiesKeepTheirBytesAcrossBlocksAndOnlyEqualNeighboursShare) {
  // Sizes that leave a block's tail too short for the next record, runs of equal records,
  // neighbours of one size and other bytes, and an equal record that is not the one just before
  // (it gets its own copy).
  std::vector<std::string> records;
  for (int i = 0; i < 3000; ++i) {
    const size_t size = 1 + (i * 37) % RecordSlab::kMaxRecordBytes;
    records.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    if (i % 7 == 0) records.push_back(records.back());
    if (i % 11 == 0) records.push_back(std::string(size, 'A'));  // same size, other bytes
  }
  records.push_back(records[0]);
  std::vector<Bytes> copies;
  {
    RecordSlab slab;
    for (const auto& r : records) {
      copies.push_back(slab.copy(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size())));
    }
  }  // the copies outlive the slab
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(copies[i].view(), records[i]);
    if (i > 0 && records[i] == records[i - 1]) {
      EXPECT_EQ(copies[i].data(), copies[i - 1].data());
    }
  }
  EXPECT_NE(copies.back().data(), copies.front().data());
}

TEST(MemKeyOrder, NodesBeforeEdgesBytewiseTypesThenEndpoints) {
  Memtable t;
  const auto a = id_with_first(0x01), b = id_with_first(0x80);
  t.insert(MemKey::edge("AB", a, a), std::nullopt, 1);
  t.insert(MemKey::edge("A", b, b), std::nullopt, 2);
  t.insert(MemKey::edge("A", b, a), std::nullopt, 3);
  t.insert(MemKey::edge("A", a, b), std::nullopt, 4);
  t.insert(MemKey::node(b), std::nullopt, 5);
  t.insert(MemKey::node(a), std::nullopt, 6);
  t.insert(MemKey::edge("\xC3\xA9", a, a), std::nullopt, 7);  // non-ASCII sorts after ASCII

  const std::vector<MemKey> want = {
      MemKey::node(a),          MemKey::node(b),           MemKey::edge("A", a, b), MemKey::edge("A", b, a),
      MemKey::edge("A", b, b),  MemKey::edge("AB", a, a),  MemKey::edge("\xC3\xA9", a, a),
  };
  EXPECT_EQ(keys_in_order(t), want);
}

TEST(Memtable, LastInsertWinsAndApproxBytesTracksRecordLengths) {
  Memtable t;
  const auto key = MemKey::node(id_with_first(1));
  EXPECT_FALSE(t.insert(key, Bytes(std::vector<uint8_t>(100, 'x')), 9).has_value());
  EXPECT_EQ(t.approx_bytes(), 140u);
  auto old = t.insert(key, std::nullopt, 3);  // a lower LSN still replaces
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->lsn, 9u);
  EXPECT_EQ(t.approx_bytes(), 40u);
  ASSERT_NE(t.find(key), nullptr);
  EXPECT_TRUE(t.find(key)->is_tombstone());
  EXPECT_EQ(t.find(key)->lsn, 3u);

  t.insert(MemKey::edge("KNOWS", id_with_first(1), id_with_first(2)), Bytes::copy_of("{}"), 4);
  EXPECT_EQ(t.approx_bytes(), 40u + (5 + 32) + 2 + 24);
}

// A committed batch goes in sorted, each entry placed beside the one before; the outcome must
// be that of inserting the batch entry by entry, whatever its order, repeats and neighbours, and
// a snapshot holding the map must keep seeing it unchanged.
TEST(Memtable, BatchInsertEqualsInsertingOneByOne) {
  struct Put {
    MemKey key;
    std::optional<Bytes> value;
    uint64_t lsn = 0;
    bool compact = false;
  };
  auto node = [](uint8_t n) { return MemKey::node(id_with_first(n)); };
  auto edge = [](const char* type, uint8_t s, uint8_t d) { return MemKey::edge(type, id_with_first(s), id_with_first(d)); };
  auto put = [](MemKey k, uint64_t lsn, std::string_view text) {
    return Put{std::move(k), text.empty() ? std::nullopt : std::optional<Bytes>(Bytes::copy_of(text)), lsn, lsn % 2 == 0};
  };
  const std::vector<MemKey> existing = {node(2), node(4), node(9), edge("A", 1, 1), edge("B", 3, 3)};
  const std::vector<std::vector<Put>> batches = {
      {},
      {put(node(5), 20, "a"), put(node(6), 21, "b"), put(node(7), 22, "c")},      // a run between two keys
      {put(node(10), 20, "a"), put(node(11), 21, "b")},                          // a run after the nodes
      {put(node(5), 20, "first"), put(node(5), 21, "second"), put(node(6), 22, "c")},  // in order, a key twice
      {put(node(7), 20, "a"), put(node(3), 21, "b"), put(node(1), 22, "")},      // out of order, before all
      {put(node(4), 20, "new"), put(node(2), 21, ""), put(edge("B", 3, 3), 22, "x")},  // replacing
      {put(node(5), 20, "first"), put(edge("A", 0, 9), 21, "e"), put(node(5), 22, "second"), put(node(5), 23, "")},
      {put(edge("C", 1, 1), 20, "z"), put(edge("A", 2, 0), 21, "y"), put(node(0), 22, "w"), put(edge("A", 1, 1), 23, "v")},
  };
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    Memtable one_by_one;
    Memtable batched;
    for (size_t i = 0; i < existing.size(); ++i) {
      one_by_one.insert(existing[i], Bytes::copy_of("old"), i + 1);
      batched.insert(existing[i], Bytes::copy_of("old"), i + 1);
    }
    const SharedMemtable held = batched.shared();
    for (const Put& p : batches[b]) one_by_one.insert(p.key, p.value, p.lsn, p.compact);
    std::vector<Put> batch = batches[b];
    batched.insert_batch(batch);

    ASSERT_EQ(keys_in_order(batched), keys_in_order(one_by_one));
    for (const auto& [key, want] : one_by_one.entries()) {
      const MemValue* got = batched.find(key);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->lsn, want.lsn);
      EXPECT_EQ(got->compact, want.compact);
      EXPECT_EQ(got->value.has_value(), want.value.has_value());
      if (got->value && want.value) {
        EXPECT_EQ(got->value->view(), want.value->view());
      }
    }
    EXPECT_EQ(batched.approx_bytes(), one_by_one.approx_bytes());
    EXPECT_EQ(held->size(), existing.size());
    for (const auto& [key, value] : *held) EXPECT_EQ(value.value->view(), "old");
  }
}

struct Staged {
  MemKey key;
  std::optional<Bytes> value;
  uint64_t lsn = 0;
  bool compact = false;
};

std::vector<Staged> overwrite_all(size_t keys, uint64_t lsn) {
  std::vector<Staged> batch;
  for (size_t i = 0; i < keys; ++i) {
    batch.push_back(Staged{MemKey::node(id_with_first(static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))),
                           Bytes::copy_of(std::to_string(lsn)), lsn});
  }
  return batch;
}

std::shared_ptr<platform::BlockArena> arena_of(const Memtable::Map& map) { return map.get_allocator().arena(); }

// The map's nodes live in an arena of its own. A commit beside a snapshot copies the map into a
// fresh arena, and the old copy's arena goes with the snapshot; overwrites edit in place. So a
// long session of overwrites, with and without snapshots held, keeps the arena at the bytes of
// its distinct keys and frees every copy it made.
TEST(MemtableArena, OverwritesBesideSnapshotsStayWithinTheKeysBytes) {
  constexpr size_t kKeys = 2000;
  Memtable t;
  auto first = overwrite_all(kKeys, 1);
  t.insert_batch(first);
  const size_t held_bytes = arena_of(t.entries())->bytes_in_use();
  ASSERT_GT(held_bytes, 0u);
  ASSERT_EQ(held_bytes % kKeys, 0u);  // one node per key, all of one size
  for (uint64_t round = 2; round < 200; ++round) {
    SCOPED_TRACE(round);
    SharedMemtable held = round % 2 == 0 ? t.shared() : nullptr;
    const std::weak_ptr<const Memtable::Map> watched = held;
    auto batch = overwrite_all(kKeys, round);
    t.insert_batch(batch);
    const auto arena = arena_of(t.entries());
    if (held) {
      ASSERT_NE(arena_of(*held).get(), arena.get());
      EXPECT_EQ(arena_of(*held)->bytes_in_use(), held_bytes);
      EXPECT_EQ(held->begin()->second.value->view(), std::to_string(round - 1));
    }
    EXPECT_EQ(arena->bytes_in_use(), held_bytes);
    EXPECT_EQ(arena->bytes_reserved(), platform::BlockArena::kMinBlock);
    held.reset();
    EXPECT_TRUE(watched.expired());
  }
  EXPECT_EQ(t.find(MemKey::node(id_with_first(0, 7)))->value->view(), "199");
}

// A snapshot's map may outlive the memtable it came from (a reader still holding it after the
// flush dropped the memtable, or after the session closed): its nodes stay readable.
TEST(MemtableArena, ASnapshotsMapOutlivesTheMemtable) {
  SharedMemtable held_after_drop;
  SharedMemtable held_after_move;
  {
    Memtable t;
    auto batch = overwrite_all(3000, 5);
    t.insert_batch(batch);
    held_after_drop = t.shared();
    Memtable taken = std::exchange(t, Memtable{});  // the flush's hand-off
    held_after_move = taken.shared();
    auto more = overwrite_all(10, 6);
    t.insert_batch(more);
  }
  for (const SharedMemtable& held : {held_after_drop, held_after_move}) {
    ASSERT_EQ(held->size(), 3000u);
    size_t n = 0;
    for (const auto& [key, value] : *held) {
      EXPECT_TRUE(key.is_node());
      EXPECT_EQ(value.value->view(), "5");
      ++n;
    }
    EXPECT_EQ(n, 3000u);
  }
}

TEST(WalEntryCodec, LayoutOfNodeTombstoneAndEdgePut) {
  const auto id = id_with_first(0xAB, 0xCD);
  const Bytes tomb = encode_wal_entry(WalEntry{MemKey::node(id), std::nullopt, 0x0102030405060708ull});
  ASSERT_EQ(tomb.size(), 40u);
  std::vector<uint8_t> want = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), id.bytes().begin(), id.bytes().end());
  for (uint8_t b : {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}) want.push_back(b);
  EXPECT_EQ(tomb.to_vector(), want);

  const WalEntry put{MemKey::edge("KNOWS", id, id_with_first(2)), Bytes::copy_of("{\"a\":1}"), 77};
  const Bytes enc = encode_wal_entry(put);
  EXPECT_EQ(enc.size(), 80u + 5 + 7);
  auto back = decode_wal_entry(enc);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->key, put.key);
  EXPECT_EQ(back->value->view(), "{\"a\":1}");
  EXPECT_EQ(back->lsn, 77u);
  // The record bytes are a view into the payload, not a copy.
  EXPECT_GE(back->value->data(), enc.data());
  EXPECT_LE(back->value->data() + back->value->size(), enc.data() + enc.size());
}

TEST(WalEntryCodec, RefusesDamagedInput) {
  const auto id = id_with_first(1);
  const Bytes good = encode_wal_entry(WalEntry{MemKey::edge("T", id, id), Bytes::copy_of("{}"), 5});
  auto patched = [&](size_t at, uint8_t v) {
    auto b = good.to_vector();
    b[at] = v;
    return Bytes(std::move(b));
  };
  struct Case {
    const char* name;
    Bytes input;
    const char* message_part;
  };
  const Case cases[] = {
      {"truncated lsn", good.slice(0, good.size() - 1), "unexpected end of input"},
      {"empty", Bytes(), "unexpected end of input"},
      {"bad key variant", patched(0, 2), "invalid MemKey variant index 2"},
      {"bad id length", patched(4 + 8 + 1, 15), "node id length 15"},
      {"bad utf8 edge type", patched(4 + 8, 0xFF), "invalid UTF-8"},
      {"bad value variant", patched(4 + 9 + 48, 7), "invalid WalValue variant index 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_wal_entry(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
  }
}

TEST(MemtableCheckpointCodec, EmptyAndRoundTripWithTombstones) {
  Memtable empty;
  const Bytes e = encode_memtable_checkpoint(empty, 42);
  ASSERT_EQ(e.size(), 20u);
  auto de = decode_memtable_checkpoint(e);
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->version, 1u);
  EXPECT_EQ(de->last_lsn, 42u);
  EXPECT_TRUE(de->entries.empty());

  Memtable t;
  t.insert(MemKey::node(id_with_first(2)), std::nullopt, 8);
  t.insert(MemKey::node(id_with_first(1)), Bytes::copy_of("{\"p\":1}"), 9);
  t.insert(MemKey::edge("E", id_with_first(1), id_with_first(2)), Bytes::copy_of("{}"), 10);
  const Bytes s = encode_memtable_checkpoint(t, 10);
  EXPECT_EQ(s.size(), 20u + (28 + 8 + 12 + 7) + (28 + 8 + 4) + (61 + 8 + 12 + 2));
  // The writer judges an image by this size before building it.
  EXPECT_EQ(memtable_checkpoint_size(t), s.size());
  EXPECT_EQ(memtable_checkpoint_size(empty), e.size());
  // The tombstone entry (second in key order) ends with its LSN and the u32 1.
  const size_t tomb_at = 20 + 28 + 8 + 12 + 7;
  uint32_t variant;
  std::memcpy(&variant, s.data() + tomb_at + 28 + 8, 4);
  EXPECT_EQ(variant, 1u);

  auto d = decode_memtable_checkpoint(s);
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_EQ(d->entries.size(), 3u);
  size_t i = 0;
  for (const auto& [key, mv] : t.entries()) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d->entries[i].key, key);
    EXPECT_EQ(d->entries[i].lsn, mv.lsn);
    EXPECT_EQ(d->entries[i].value, mv.value);
    ++i;
  }
  EXPECT_FALSE(decode_memtable_checkpoint(s.slice(0, s.size() - 3)).has_value());
}

}  // namespace
}  // namespace velkor::storage
