/*
 * Exercises the write-once and listing rules of WAL segments against an in-memory object store.
 * The first test writes one segment, tries to write its number again, then reads back to prove the
 * original survived. The second plants hand-named objects, so it can pin down which names a
 * listing accepts, ignores or rejects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "storage/wal/segments.h"

namespace velkor::storage {
namespace {

using platform::Bytes;
using platform::objstore::InMemoryObjectStore;
using platform::objstore::PutOptions;

TEST(WalSegmentStore, PutReadAndCollision) {
  InMemoryObjectStore store;
  const NamespacePaths paths{"tenants", "acme"};
  const std::vector<WalRecord> recs = {WalRecord{Bytes::copy_of("p1"), 3}};
  auto key = wal::put_segment(store, paths, recs, 26);
  ASSERT_TRUE(key.has_value());
  // 26 is 0x1a, zero-padded to 16 hex digits.
  EXPECT_EQ(*key, "tenants/acme/wal/000000000000001a.wal");

  auto again = wal::put_segment(store, paths, {}, 26);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: WAL segment 26 already exists; another writer raced ahead");
  EXPECT_TRUE(again.error().is_wal_segment_taken());
  auto read = wal::read_segment(store, paths, 26);
  ASSERT_TRUE(read.has_value());  // the first object is unchanged
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].payload.view(), "p1");

  auto missing = wal::read_segment(store, paths, 27);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().object_store_kind(), platform::objstore::ObjectStoreError::Kind::NotFound);
}

TEST(WalSegmentStore, ListingOrdersBySeqAndSkipsOtherNames) {
  InMemoryObjectStore store;
  const NamespacePaths paths{"", "acme"};
  // The +A.wal name is accepted as hex 10, while notes.txt is passed over. As '+' sorts before '0'
  // in ASCII, the expected 1, 2, 10 also shows that order follows the number, not the name.
  for (const char* name : {"0000000000000002.wal", "0000000000000001.wal", "notes.txt", "+A.wal"}) {
    ASSERT_TRUE(store.put(std::string("acme/wal/") + name, Bytes(), PutOptions::create()));
  }
  ASSERT_TRUE(store.put("acme/walrus/xyz.wal", Bytes(), PutOptions::create()));  // not under wal/
  auto listed = wal::list_segments(store, paths);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<uint64_t> seqs;
  for (const auto& s : *listed) seqs.push_back(s.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 10}));
  EXPECT_EQ(listed->front().path, "acme/wal/0000000000000001.wal");

  // A .wal name that does not parse fails the entire listing instead of being skipped.
  ASSERT_TRUE(store.put("acme/wal/xyz.wal", Bytes(), PutOptions::create()));
  auto bad = wal::list_segments(store, paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "corrupted artefact at acme/wal/xyz.wal: WAL filename 'xyz.wal' is not a 16-hex-digit seq");
}

}  // namespace
}  // namespace velkor::storage
