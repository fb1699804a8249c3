// Damaged stores that must never read as right: a manifest pointer naming another namespace's
// manifest, and objects far larger than their catalogue entry or format allows (sparse files
// on a local-directory store, so the test holds no such bytes in memory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/objstore/local/local_store.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/snapshot.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

namespace fs = std::filesystem;

// Sparse sizes: past the 4 GiB caps of manifest bodies, WAL segments and the memtable checkpoint,
// and far past the descriptor's size of a table or side-car and the pointer's cap. (The local
// store hashes a whole file for its e-tag, so the test keeps the largest files to the rows that
// need them.)
constexpr uint64_t kPastCap = (uint64_t{4} << 30) + 1;
constexpr uint64_t kFarPast = uint64_t{64} << 20;

using test_ids::nid;

class DamagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "velkor-damaged-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    auto store = platform::objstore::LocalFileObjectStore::open(dir_);
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<WriterSession, StorageError> open(const std::string& ns = "acme") {
    return WriterSession::open("", ns, store_);
  }

  // A namespace with one flushed node table (with an equality side-car) and one committed,
  // unflushed batch whose WAL segment the manifest names; with `checkpoint`, that commit also
  // writes the memtable checkpoint (which then covers the segment, so open does not read it).
  void write_namespace(const std::string& ns = "acme", bool checkpoint = false) {
    auto s = open(ns);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    core::Schema schema;
    auto def = core::PropertyDef::from_repr(
        core::PropertyDefRepr{"tag", core::DataType{core::DataType::Kind::Utf8}, true, false, true});
    ASSERT_TRUE(def.has_value());
    schema.labels.emplace("Note", core::LabelDef{"Note", {*def}});
    ASSERT_TRUE(s->upsert_node("Note", nid(1), NodeWriteRecord{{{"tag", core::PropertyValue(ns)}}, 1, {}}).has_value());
    auto f = s->flush(schema);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    ASSERT_TRUE(s->upsert_node("Note", nid(2), NodeWriteRecord{{{"tag", core::PropertyValue(ns)}}, 1, {}}).has_value());
    if (checkpoint) s->set_checkpoint_every_for_testing(1);
    auto c = s->commit_batch();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
  }

  // Makes the object at `key` a sparse file of `size` bytes.
  void inflate(const std::string& key, uint64_t size) {
    const fs::path path = fs::path(dir_) / key;
    ASSERT_TRUE(fs::exists(path)) << path;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }

  std::string dir_;
  platform::objstore::ObjectStorePtr store_;
};

void expect_corrupted(const StorageError& e, const std::string& path) {
  const auto* c = e.get_if<StorageError::Corrupted>();
  ASSERT_NE(c, nullptr) << e.to_string();
  EXPECT_EQ(c->path, path);
}

TEST_F(DamagedStore, PointerNamingAnotherNamespacesManifestIsRefused) {
  write_namespace("other");
  write_namespace("acme");
  // Point acme's pointer at other's body (same version, so only the root tells them apart).
  const fs::path acme = fs::path(dir_) / "acme/manifest/current.json";
  const fs::path other = fs::path(dir_) / "other/manifest/current.json";
  std::string text;
  {
    auto got = store_->get("other/manifest/current.json");
    ASSERT_TRUE(got.has_value());
    text = std::string(got->bytes.view());
  }
  ASSERT_NE(text.find("other/manifest/"), std::string::npos) << text;
  ASSERT_TRUE(store_->put("acme/manifest/current.json", platform::Bytes::copy_of(text),
                          platform::objstore::PutOptions::overwrite())
                  .has_value());
  auto s = open("acme");
  ASSERT_FALSE(s.has_value());
  expect_corrupted(s.error(), "acme/manifest/current.json");
  EXPECT_NE(s.error().to_string().find("outside the namespace root acme"), std::string::npos) << s.error().to_string();
  // A namespace whose name extends another's is outside it too.
  write_namespace("acme2");
  ASSERT_TRUE(store_->put("acme/manifest/current.json",
                          platform::Bytes::copy_of(std::string(store_->get("acme2/manifest/current.json")->bytes.view())),
                          platform::objstore::PutOptions::overwrite())
                  .has_value());
  auto s2 = open("acme");
  ASSERT_FALSE(s2.has_value());
  expect_corrupted(s2.error(), "acme/manifest/current.json");
}

// Table paths are relative to the root and may not climb out of it.
TEST_F(DamagedStore, TablePathLeavingTheRootIsRefused) {
  write_namespace("other");
  write_namespace("acme");
  auto s = open("acme");
  ASSERT_TRUE(s.has_value());
  Snapshot snap = s->snapshot();
  SstDescriptor d = snap.manifest().ssts.at(0);
  d.path = "../other/" + d.path;
  auto fetched = snap.fetch_sst(d);
  ASSERT_FALSE(fetched.has_value());
}

TEST_F(DamagedStore, ObjectsFarLargerThanAllowedFailAsDamage) {
  struct Row {
    const char* name;
    std::string key;  // a store key, or which object of the namespace it is
    bool fails_open;  // the session's open reads it; else a read of the node does
    uint64_t size;
  };
  Row rows[] = {
      {"manifest pointer", "acme/manifest/current.json", true, kFarPast},
      {"manifest body", "body", true, kPastCap},
      {"WAL segment", "wal", true, kPastCap},
      {"memtable checkpoint", "acme/memtable_snapshot.bin", true, kPastCap},
      {"node table", "table", false, kFarPast},
      {"equality side-car", "eq", false, kFarPast},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(fs::path(dir_) / "acme");
    write_namespace("acme", r.key == "acme/memtable_snapshot.bin");
    std::string key = r.key;
    {
      auto s = open();
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      const Manifest& m = s->manifest().manifest;
      if (key == "body") key = s->manifest().pointer.manifest_path;
      if (key == "wal") {
        ASSERT_FALSE(m.wal_segments.empty());
        key = m.wal_segments.back().path;
      }
      if (key == "table") key = "acme/" + m.ssts.at(0).path;
      if (key == "eq") key = "acme/" + m.ssts.at(0).equality_property_indices.at(0).path;
    }
    inflate(key, r.size);
    auto s = open();
    if (r.fails_open) {
      ASSERT_FALSE(s.has_value());
      expect_corrupted(s.error(), key);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    Snapshot snap = s->snapshot();
    if (key.ends_with(".parquet")) {
      auto got = snap.lookup_node_by_id(nid(1));
      ASSERT_FALSE(got.has_value());
      expect_corrupted(got.error(), key);
    } else {
      auto got = snap.lookup_nodes_by_property("Note", "tag", "acme");
      ASSERT_FALSE(got.has_value());
      expect_corrupted(got.error(), key);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
