// A namespace in a memory store with a writer session, plus helpers that publish edge tables
// (and their bloom side-cars) the way the flush does, so that reads can be tested against
// memory, overlay and tables together.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "storage/codec/tagged_value.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/background_work.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/writer.h"
#include "core/testing/env_var.h"

namespace velkor::storage::read_test {

// Waits up to a minute for a background job to end; whether it did.
inline bool job_ended(const platform::runtime::BackgroundJob& job) {
  for (int i = 0; i < 60000 && job.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !job.running();
}

// Holds a session's background listings back while it lives: its own listing, queued first,
// waits for it to end (or for the job's stop), and the ones queued after it wait their turn.
class BackgroundHold {
 public:
  explicit BackgroundHold(BackgroundWork& work) {
    static std::atomic<int> holds{0};
    work.list("hold " + std::to_string(holds++), [released = released_] {
      return [released](const std::atomic<bool>& stop) {
        while (!released->load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    });
  }
  ~BackgroundHold() { released_->store(true); }
  BackgroundHold(const BackgroundHold&) = delete;
  BackgroundHold& operator=(const BackgroundHold&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

inline core::NodeId nid(uint8_t hi, uint8_t lo = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = hi;
  b[15] = lo;
  return core::NodeId(b);
}

// One stored edge version.
struct EdgeRow {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  bool tombstone = false;
  core::PropertyMap properties;
};

struct TableOptions {
  bool bloom = false;               // write a bloom side-car over the keys
  std::vector<core::NodeId> bloom_keys;  // keys of that filter (default: the table's keys)
};

class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<platform::objstore::InMemoryObjectStore>();
    reopen();
  }

  WriterSession& session() { return *session_; }
  const std::shared_ptr<platform::objstore::InMemoryObjectStore>& store() { return store_; }

  void reopen() {
    session_.reset();
    auto s = WriterSession::open("", "acme", store_);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    session_.emplace(std::move(*s));
  }

  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  uint64_t put_edge(std::string_view type, const core::NodeId& src, const core::NodeId& dst,
                    core::PropertyMap props = {}) {
    auto lsn = session_->upsert_edge(type, src, dst, EdgeWriteRecord{std::move(props), 1});
    EXPECT_TRUE(lsn.has_value());
    return lsn.value_or(0);
  }
  uint64_t del_edge(std::string_view type, const core::NodeId& src, const core::NodeId& dst) {
    auto lsn = session_->tombstone_edge(type, src, dst);
    EXPECT_TRUE(lsn.has_value());
    return lsn.value_or(0);
  }

  // Writes the forward and inverse tables of `rows` and commits a manifest that appends them;
  // the session is reopened on it (its memtable keeps what was committed before).
  void publish_edge_tables(const std::string& type, std::vector<EdgeRow> rows, TableOptions options = {}) {
    const LoadedManifest base = session_->manifest();
    Manifest next = Manifest::successor(base.manifest, session_->claim().writer_id);
    for (uint8_t dir : {0, 1}) next.ssts.push_back(write_table(type, rows, dir, options));
    auto committed = manifest::commit(session_->store_context(), session_->claim(), base, next);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    reopen();
  }

  // The forward (dir 0) or inverse (dir 1) table's object key of the last publication.
  std::string table_key(size_t pos) { return "acme/" + session_->manifest().manifest.ssts.at(pos).path; }

  // Replaces one byte of a stored object.
  void corrupt(const std::string& key, size_t offset_from_start) {
    auto got = store_->get(key, {});
    ASSERT_TRUE(got.has_value());
    auto bytes = got->bytes.to_vector();
    bytes.at(offset_from_start) ^= 0x5A;
    ASSERT_TRUE(store_->put(key, platform::Bytes(std::move(bytes)), platform::objstore::PutOptions::overwrite()).has_value());
  }

 private:
  SstDescriptor write_table(const std::string& type, std::vector<EdgeRow> rows, uint8_t dir, const TableOptions& options) {
    std::vector<EdgeSstRecord> records;
    for (const auto& r : rows) {
      EdgeSstRecord rec;
      rec.key = dir == 0 ? r.src : r.dst;
      rec.partner = dir == 0 ? r.dst : r.src;
      rec.lsn = r.lsn;
      rec.tombstone = r.tombstone;
      if (!r.tombstone && !r.properties.empty()) {
        std::string text;
        property_json::write_map(r.properties, text);
        rec.overflow_json = std::move(text);
      }
      records.push_back(std::move(rec));
    }
    std::sort(records.begin(), records.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
      return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
    });
    auto out = EdgeSstWriter::write(type, nullptr, records, dir == 0 ? SstKind::EdgesFwd : SstKind::EdgesInv);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    const std::string name = "t" + std::to_string(counter_++) + (dir == 0 ? "-fwd" : "-inv");
    SstDescriptor d;
    d.kind = dir == 0 ? SstKind::EdgesFwd : SstKind::EdgesInv;
    d.scope = type;
    d.path = "sst/level0/" + name + ".csr";
    d.size_bytes = out->bytes.size();
    d.row_count = out->edge_count;
    d.min_key = out->min_key.bytes();
    d.max_key = out->max_key.bytes();
    d.min_lsn = out->min_lsn;
    d.max_lsn = out->max_lsn;
    d.kind_specific.value = KindSpecificEdges{out->key_count, out->tombstone_count, out->degree_histogram};
    EXPECT_TRUE(store_->put("acme/" + d.path, out->bytes, platform::objstore::PutOptions::overwrite()).has_value());
    if (options.bloom) {
      BloomFilter bloom = BloomFilter::for_keys(records.size());
      if (options.bloom_keys.empty()) {
        for (const auto& r : records) bloom.insert(std::span<const uint8_t, 16>(r.key.bytes()));
      } else {
        for (const auto& k : options.bloom_keys) bloom.insert(std::span<const uint8_t, 16>(k.bytes()));
      }
      platform::Bytes body = bloom.encode();
      d.bloom = BloomDescriptor{"sst/level0/" + name + ".bloom", static_cast<uint32_t>(body.size()), records.size(),
                                10, static_cast<uint32_t>(bloom.blocks().size()), 0};
      EXPECT_TRUE(store_->put("acme/" + d.bloom->path, body, platform::objstore::PutOptions::overwrite()).has_value());
    }
    return d;
  }

  std::shared_ptr<platform::objstore::InMemoryObjectStore> store_;
  std::optional<WriterSession> session_;
  int counter_ = 0;
};

using core::test_env::EnvVar;

}  // namespace velkor::storage::read_test
