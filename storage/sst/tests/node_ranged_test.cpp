#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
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

TEST(NodeTableRanged, StoreFailureKeepsItsText) {
  Fixture f = stored_table(2);
  f.store->add_rule({.op = os::FaultOp::GetRanges, .action = os::FaultAction::FailBefore});
  f.store->add_rule({.op = os::FaultOp::Get, .skip = 1, .action = os::FaultAction::FailBefore});
  nodes::ObjectRangeSource source(f.store, "ns/t.parquet", f.file.size());
  auto got = nodes::read_node_columns_ranged(source, core::LabelDef{}, id(1), kLabelNames, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("invariant violation: parquet read: ")) << got.error().to_string();
  EXPECT_NE(got.error().to_string().find("injected fault"), std::string::npos) << got.error().to_string();
}

}  // namespace
}  // namespace velkor::storage
