#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/sst/errors.h"
#include "storage/sst/nodes/ranged.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/tests/node_test_util.h"

namespace velkor::storage {
namespace {

using namespace nodes_test;
namespace os = platform::objstore;

struct Fixture {
  std::shared_ptr<os::FaultInjectingStore> store;
  platform::Bytes file;
};

Fixture stored_table(size_t rows) {
  std::vector<NodeFlushRow> list;
  for (size_t i = 0; i < rows; ++i) list.push_back(live(id(i + 1), i + 1, {{"n", static_cast<int64_t>(i)}}, {0}));
  auto out = nodes::write_node_sst(core::LabelDef{}, list);
  auto inner = std::make_shared<os::InMemoryObjectStore>();
  (void)inner->put("ns/t.parquet", out->parquet, os::PutOptions::create());
  return {std::make_shared<os::FaultInjectingStore>(inner), out->parquet};
}

const std::vector<std::string> kLabelNames = {"Person"};

TEST(NodeTableRanged, LookupReadsByRanges) {
  Fixture f = stored_table(3);
  ASSERT_LT(f.file.size(), nodes::kMetadataPrefetch);
  nodes::ObjectRangeSource source(f.store, "ns/t.parquet", f.file.size());
  auto got = nodes::read_node_columns_ranged(source, core::LabelDef{}, id(2), kLabelNames, "");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->match.kind, NodeRowMatch::Kind::Live);
  EXPECT_EQ(*got->match.view.properties.find("n"), core::PropertyValue(int64_t{1}));
  EXPECT_EQ(got->match.view.labels, std::set<std::string>{"Person"});
  // A small object: the footer prefetch took the whole object in one get, the chunks one
  // multi-range request.
  EXPECT_EQ(f.store->calls(os::FaultOp::Get) + f.store->calls(os::FaultOp::GetRanges), 2u);

  // With the metadata cached, nothing is fetched before the chunk read, and an id outside
  // every group's range fetches nothing at all.
  Fixture g = stored_table(3);
  nodes::ObjectRangeSource cached(g.store, "ns/t.parquet", g.file.size(), got->metadata);
  auto absent = nodes::read_node_columns_ranged(cached, core::LabelDef{}, id(99), kLabelNames, "");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->match.kind, NodeRowMatch::Kind::Absent);
  EXPECT_EQ(g.store->calls(os::FaultOp::Get) + g.store->calls(os::FaultOp::GetRanges), 0u);
}

// A source serves ranges from the blocks it fetched and keeps: the blocks a request lacks in
// one request (consecutive ones as one range), a range inside one fetched run as a slice of it
// (the same buffer each time), one spread over runs copied (kept once asked again); read
// whole, it holds the object once. The bytes are the object's either way.
TEST(NodeTableRanged, SourceServesRangesFromKeptBlocks) {
  Fixture f = stored_table(3);
  constexpr uint64_t kBlock = 64;
  ASSERT_GT(f.file.size(), 6 * kBlock);
  nodes::ObjectRangeSource source(f.store, "ns/t.parquet", f.file.size(), nullptr, kBlock);
  auto calls = [&] { return f.store->calls(os::FaultOp::Get) + f.store->calls(os::FaultOp::GetRanges); };
  const uint64_t size = f.file.size();
  const uint64_t last_block = (size - 1) / kBlock * kBlock;
  struct Step {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool one;               // read_range (one range) instead of read_ranges
    uint64_t calls;         // store calls so far
    uint64_t held;          // bytes held after the step
  };
  const Step steps[] = {
      {"two blocks apart, one request", {{10, 20}, {3 * kBlock + 5, 10}}, false, 1, 2 * kBlock},
      {"held already", {{0, kBlock}, {3 * kBlock, kBlock}}, false, 1, 2 * kBlock},
      {"one missing run, one get", {{kBlock + 1, kBlock}}, true, 2, 4 * kBlock},
      {"across runs, the rest fetched", {{0, size}}, true, 3, size},
      {"everything held", {{5, size - 5}, {last_block, size - last_block}}, false, 3, size},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<platform::Bytes> got;
    if (step.one) {
      auto one = source.read_range(step.ranges[0].first, step.ranges[0].second);
      ASSERT_TRUE(one) << one.error().text();
      got.push_back(*one);
    } else {
      auto many = source.read_ranges(step.ranges);
      ASSERT_TRUE(many) << many.error().text();
      got = *many;
    }
    ASSERT_EQ(got.size(), step.ranges.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].view(), f.file.view().substr(step.ranges[i].first, step.ranges[i].second));
    }
    EXPECT_EQ(calls(), step.calls);
    EXPECT_EQ(source.held_bytes(), step.held);
  }
  // A range inside one run is a slice of the kept buffer, not a copy.
  auto a = source.read_range(kBlock + 2, 8);
  auto b = source.read_range(kBlock + 2, 8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), b->data());
  // The whole object was fetched as one run in place of the runs it spanned: a range over
  // their old boundary is a slice now.
  auto joined = source.read_range(kBlock - 4, 8);
  auto again = source.read_range(kBlock - 4, 8);
  ASSERT_TRUE(joined && again);
  EXPECT_EQ(joined->data(), again->data());
  EXPECT_EQ(joined->view(), f.file.view().substr(kBlock - 4, 8));
  EXPECT_EQ(source.held_bytes(), size);
  EXPECT_EQ(calls(), 3u);
  // A range spread over held runs is copied; asked again, the copy is kept and served from then on.
  nodes::ObjectRangeSource split(f.store, "ns/t.parquet", size, nullptr, kBlock);
  ASSERT_TRUE(split.read_range(0, 4) && split.read_range(kBlock, 4));
  EXPECT_EQ(split.held_bytes(), 2 * kBlock);
  auto spread = [&] { return split.read_range(kBlock - 4, 8); };
  auto c1 = spread();
  EXPECT_EQ(split.held_bytes(), 2 * kBlock);
  auto c2 = spread();
  auto c3 = spread();
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ(c1->view(), f.file.view().substr(kBlock - 4, 8));
  EXPECT_EQ(c3->view(), c1->view());
  EXPECT_EQ(c2->data(), c3->data());
  EXPECT_EQ(split.held_bytes(), 2 * kBlock + 8);
  EXPECT_EQ(calls(), 5u);
  // A range past the object is the store's to refuse.
  const std::pair<uint64_t, uint64_t> past[] = {{size - 2, 4}};
  EXPECT_FALSE(source.read_ranges(past).has_value());
  EXPECT_EQ(source.held_bytes(), size);
}

// A range that lacks blocks and touches held runs is fetched with those runs as one run that
// replaces them, when they are no longer than the range; else its missing blocks alone are
// fetched and the range is copied. Either way each block is held once and the bytes are the
// object's.
TEST(NodeTableRanged, SourceRefetchesNeighboursSoARangeLandsInOneRun) {
  Fixture f = stored_table(3);
  constexpr uint64_t kBlock = 64;
  ASSERT_GT(f.file.size(), 8 * kBlock);
  const uint64_t size = f.file.size();
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> held;  // read first, one request each
    std::pair<uint64_t, uint64_t> range;
    uint64_t held_after;
    bool one_run;  // served as a slice of one run (asked twice: the same bytes)
  };
  const Case cases[] = {
      {"a held block before the missing ones", {{kBlock, 4}}, {kBlock + 8, 2 * kBlock}, 3 * kBlock, true},
      {"held blocks on both sides", {{kBlock, 4}, {3 * kBlock, 4}}, {kBlock + 8, 2 * kBlock + 8}, 3 * kBlock, true},
      {"two held runs inside", {{0, 4}, {2 * kBlock, 4}}, {0, 4 * kBlock}, 4 * kBlock, true},
      {"neighbour run longer than the range", {{4 * kBlock, 2 * kBlock}}, {6 * kBlock - 4, 8}, 3 * kBlock, false},
      {"whole object", {{kBlock, 4}, {5 * kBlock, kBlock}}, {0, size}, size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<os::InMemoryObjectStore>();
    (void)inner->put("ns/t.parquet", f.file, os::PutOptions::create());
    auto store = std::make_shared<os::FaultInjectingStore>(inner);
    nodes::ObjectRangeSource source(store, "ns/t.parquet", size, nullptr, kBlock);
    for (const auto& [offset, length] : c.held) ASSERT_TRUE(source.read_range(offset, length));
    auto first = source.read_range(c.range.first, c.range.second);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->view(), f.file.view().substr(c.range.first, c.range.second));
    EXPECT_EQ(source.held_bytes(), c.held_after);
    auto second = source.read_range(c.range.first, c.range.second);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->view(), first->view());
    EXPECT_EQ(second->data() == first->data(), c.one_run);
    EXPECT_EQ(store->calls(os::FaultOp::Get) + store->calls(os::FaultOp::GetRanges), c.held.size() + 1);
  }
  // A failed fetch replaces nothing: the held run stays, weighed once, and the next ask fetches.
  auto store = std::make_shared<os::FaultInjectingStore>(f.store);
  nodes::ObjectRangeSource source(store, "ns/t.parquet", size, nullptr, kBlock);
  ASSERT_TRUE(source.read_range(kBlock, 4));
  store->add_rule({.op = os::FaultOp::Get, .action = os::FaultAction::FailBefore});
  EXPECT_FALSE(source.read_range(kBlock + 8, 2 * kBlock).has_value());
  EXPECT_EQ(source.held_bytes(), kBlock);
  auto got = source.read_range(kBlock + 8, 2 * kBlock);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->view(), f.file.view().substr(kBlock + 8, 2 * kBlock));
  EXPECT_EQ(source.held_bytes(), 3 * kBlock);
}

// Reads on several threads at once get the object's bytes, and no block is ever held twice.
TEST(NodeTableRanged, ConcurrentReadsHoldEachBlockOnce) {
  Fixture f = stored_table(40);
  constexpr uint64_t kBlock = 32;
  const uint64_t size = f.file.size();
  nodes::ObjectRangeSource source(f.store, "ns/t.parquet", size, nullptr, kBlock);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t offset = (i * 7919 + t * 104729) % size;
        const uint64_t length = std::min<uint64_t>(size - offset, 1 + (i * 31) % (3 * kBlock));
        const std::pair<uint64_t, uint64_t> r[] = {{offset, length}, {(offset * 3) % size, 1}};
        auto got = source.read_ranges(r);
        if (!got || (*got)[0].view() != f.file.view().substr(offset, length) ||
            (*got)[1].view() != f.file.view().substr((offset * 3) % size, 1)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(source.held_bytes(), size);
  ASSERT_TRUE(source.read_range(0, size));
  EXPECT_EQ(source.held_bytes(), size);
}

TEST(NodeTableRanged, PrefetchRange) {
  // An object shorter than the 256 KiB prefetch: the range starts at offset 0.
  Fixture f = stored_table(1);
  std::vector<uint64_t> starts;
  struct Recorder final : public platform::parquet::RangeReader {
    nodes::ObjectRangeSource* inner;
    std::vector<uint64_t>* starts;
    uint64_t size() const override { return inner->size(); }
    std::expected<platform::Bytes, platform::parquet::ParquetError> read_range(uint64_t o, uint64_t l) override {
      starts->push_back(o);
      return inner->read_range(o, l);
    }
    std::expected<std::vector<platform::Bytes>, platform::parquet::ParquetError> read_ranges(
        std::span<const std::pair<uint64_t, uint64_t>> r) override {
      return inner->read_ranges(r);
    }
  };
  nodes::ObjectRangeSource source(f.store, "ns/t.parquet", f.file.size());
  Recorder rec;
  rec.inner = &source;
  rec.starts = &starts;
  ASSERT_TRUE(platform::parquet::load_metadata(rec, nodes::kMetadataPrefetch));
  EXPECT_EQ(starts, std::vector<uint64_t>{0});
}

// Each failing step of a ranged read names the table's object key; store failures keep the
// store's text inside the Parquet error's.
TEST(NodeTableRanged, FailuresNameTheStepAndTheObject) {
  struct Case {
    std::string name;
    std::vector<os::FaultRule> rules;
    core::LabelDef label;
    std::string prefix;
    bool store_text;
  };
  const core::LabelDef with_n{"L", {prop("n", core::DataType{core::DataType::Kind::Int64})}};
  const std::vector<Case> cases = {
      {"footer get fails", {{.op = os::FaultOp::Get, .action = os::FaultAction::FailBefore}}, core::LabelDef{},
       "invariant violation: parquet open async ns/t.parquet: ", true},
      {"chunk get fails", {{.op = os::FaultOp::GetRanges, .action = os::FaultAction::FailBefore}}, core::LabelDef{},
       "invariant violation: parquet stream collect async ns/t.parquet: ", true},
      {"column count differs", {}, with_n,
       "corrupted artefact at ns/t.parquet: node SST has 6 columns, expected 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = stored_table(2);
    for (const auto& r : c.rules) f.store->add_rule(r);
    nodes::ObjectRangeSource source(f.store, "ns/t.parquet", f.file.size());
    auto got = nodes::read_node_columns_ranged(source, c.label, id(1), kLabelNames, "");
    ASSERT_FALSE(got);
    const std::string text = got.error().to_string();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    if (c.store_text) {
      EXPECT_NE(text.find("injected fault"), std::string::npos) << text;
    } else {
      EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted);
    }
  }
}

// A node-table read that ran out of memory or passed its decode limit is marked exhausted (the
// binding raises MemoryError for it); other Parquet failures stay broken invariants.
TEST(NodeTableRanged, ExhaustedReadsAreMarked) {
  namespace pq = platform::parquet;
  struct Case {
    const char* name;
    StorageError error;
    bool exhausted;
  };
  const Case cases[] = {
      {"whole read, exhausted", sst_errors::node_step("parquet read", pq::ParquetError::exhausted("out of memory")), true},
      {"whole read, corrupt", sst_errors::node_step("parquet read", pq::ParquetError::corrupt("bad page")), false},
      {"ranged open, exhausted", sst_errors::node_ranged_open("ns/t", pq::ParquetError::exhausted("cap")), true},
      {"ranged collect, exhausted", sst_errors::node_ranged_collect("ns/t", pq::ParquetError::exhausted("cap")), true},
      {"ranged collect, external", sst_errors::node_ranged_collect("ns/t", pq::ParquetError::external("down")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_exhausted(), c.exhausted);
    EXPECT_EQ(c.error.kind(), StorageError::Kind::Invariant);
  }
}

}  // namespace
}  // namespace velkor::storage
