// A decoded node table answers a row read alone exactly as its group decoded whole would, keeps
// what it read under its weight, and decodes a group whole once enough of its rows were read.
#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "storage/cache/sst_cache.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/tests/node_test_util.h"

namespace velkor::storage {
namespace {

using namespace nodes_test;
namespace col = platform::columnar;
using K = core::DataType::Kind;

const std::vector<std::string> kNames = {"A", "B"};

// Rows of every shape: live rows with a declared value or none, overflow values (one of them
// named like the declared column), several label sets, and tombstones.
std::shared_ptr<DecodedNodeTable> sample_table(const core::LabelDef& label) {
  std::vector<NodeFlushRow> rows;
  for (uint64_t n = 0; n < 120; ++n) {
    if (n % 9 == 4) {
      rows.push_back(tomb(id(n), 100 + n));
      continue;
    }
    core::PropertyMap props;
    if (n % 3 != 0) props.insert("a", core::PropertyValue(static_cast<int64_t>(n)));
    if (n % 5 == 0) props.insert("note", core::PropertyValue(std::string(n % 7, 'x')));
    std::vector<uint32_t> labels = n % 4 == 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0};
    rows.push_back(live(id(n), 100 + n, std::move(props), std::move(labels), n % 2));
  }
  // Small record budgets cut the table into several row groups.
  auto out = nodes::write_node_sst(label, rows, 2000);
  EXPECT_TRUE(out) << out.error().to_string();
  auto checked = nodes::check_node_schema(out->parquet, label);
  EXPECT_TRUE(checked) << checked.error().to_string();
  auto t = std::make_shared<DecodedNodeTable>();
  t->table = std::move(*checked);
  return t;
}

// What a read takes from a row: id, tombstone, LSN, schema version, labels, overflow text and
// the declared column.
std::string row_text(const col::RecordBatch& b, int64_t r) {
  auto ids = col::FixedSizeBinaryArray::from(b.column_by_name(nodes::kNodeIdColumn));
  auto tomb = col::BooleanArray::from(b.column_by_name(nodes::kTombstoneColumn));
  auto lsn = col::UInt64Array::from(b.column_by_name(nodes::kLsnColumn));
  auto sv = col::UInt64Array::from(b.column_by_name(nodes::kSchemaVersionColumn));
  auto overflow = col::StringArray::from(b.column_by_name(nodes::kOverflowColumn));
  auto a = nodes::decode_property_column(b.column_by_name("prop_a"), r, core::DataType{K::Int64, 0});
  EXPECT_TRUE(ids && tomb && lsn && sv && overflow && a);
  std::string out = core::NodeId::from_bytes(ids->value(r).data()).to_string();
  out += tomb->value(r) ? " dead" : " live";
  out += " " + std::to_string(lsn->value(r)) + " " + std::to_string(sv->value(r));
  for (const auto& l : nodes::row_labels(b, r, kNames, "")) out += " :" + l;
  out += overflow->is_null(r) ? " {}" : " " + std::string(overflow->value(r));
  out += *a ? " a=" + std::to_string(*(*a)->get_if<int64_t>()) : " a=none";
  return out;
}

TEST(DecodedNodeTableRows, RowsReadAloneEqualTheWholeGroup) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  auto whole = sample_table(label);
  ASSERT_GT(whole->group_count(), 2u);
  for (size_t g = 0; g < whole->group_count(); ++g) {
    SCOPED_TRACE(g);
    auto group = whole->group(g);
    ASSERT_TRUE(group) << group.error().to_string();
    // A fresh table per row, so that every read is a read alone.
    for (int64_t r = 0; r < (*group)->batch.num_rows(); ++r) {
      SCOPED_TRACE(r);
      auto alone = sample_table(label);
      auto ids = alone->ids(g);
      ASSERT_TRUE(ids) << ids.error().to_string();
      EXPECT_EQ((*ids)->batch.num_columns(), 1u);
      EXPECT_TRUE((*ids)->ids_ascending);
      bool fresh = false;
      auto got = alone->row(g, r, &fresh);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(fresh);
      EXPECT_EQ(got->held->batch.num_rows(), 1);
      EXPECT_EQ(row_text(got->held->batch, got->row), row_text((*group)->batch, r));
      EXPECT_EQ(alone->decoded_group(g), nullptr);
    }
  }
}

// Kept rows and node_id columns weigh; a group decoded whole drops them and weighs as it did.
TEST(DecodedNodeTableRows, KeptReadsWeighUntilTheGroupIsDecodedWhole) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  auto whole = sample_table(label);
  ASSERT_TRUE(whole->group(0));
  const uint64_t group_weight = whole->decoded_weight();

  auto t = sample_table(label);
  EXPECT_EQ(t->decoded_weight(), 0u);
  ASSERT_TRUE(t->ids(0));
  const uint64_t ids_weight = t->decoded_weight();
  EXPECT_GT(ids_weight, 0u);
  uint64_t last = ids_weight;
  for (uint32_t r = 0; r < DecodedNodeTable::kRowReadsBeforeWhole; ++r) {
    SCOPED_TRACE(r);
    auto got = t->row(0, r);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_GT(t->decoded_weight(), last);
    last = t->decoded_weight();
    // A row read again is served from what was kept.
    bool fresh = true;
    auto again = t->row(0, r, &fresh);
    ASSERT_TRUE(again);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(again->held, got->held);
  }
  EXPECT_EQ(t->decoded_group(0), nullptr);
  bool fresh = false;
  auto next = t->row(0, DecodedNodeTable::kRowReadsBeforeWhole, &fresh);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(fresh);
  ASSERT_NE(t->decoded_group(0), nullptr);
  EXPECT_EQ(next->held, t->decoded_group(0));
  EXPECT_EQ(next->row, DecodedNodeTable::kRowReadsBeforeWhole);
  EXPECT_EQ(t->decoded_weight(), group_weight);
  // The whole group serves the node_id column too.
  auto ids = t->ids(0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, t->decoded_group(0));
}

}  // namespace
}  // namespace velkor::storage
