#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include "platform/columnar/array.h"
#include "platform/parquet/reader.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/tests/node_test_util.h"
#include "storage/sst/nodes/writer.h"

namespace velkor::storage {
namespace {

using namespace nodes_test;
using core::PropertyMap;
using core::PropertyValue;
using K = core::DataType::Kind;
namespace col = platform::columnar;

const std::vector<std::string> kNames = {"Person", "City", "Tag"};

// A definition under a name that from_repr refuses, to reach the writer's own name check. An
// explicit instantiation may name a private member; the friend it defines hands it out.
core::PropertyDefRepr& repr_of(core::PropertyDef& d);
template <core::PropertyDefRepr core::PropertyDef::*Member>
struct ReprAccess {
  friend core::PropertyDefRepr& repr_of(core::PropertyDef& d) { return d.*Member; }
};
template struct ReprAccess<&core::PropertyDef::repr_>;

core::LabelDef label_with_property_named(std::string name) {
  core::PropertyDef d = prop("ok", type(K::Int64));
  repr_of(d).name = std::move(name);
  return core::LabelDef{"L", {d}};
}

TEST(NodeTableLayout, Schema) {
  auto six = nodes::node_sst_schema({});
  std::vector<std::string> names;
  for (const auto& f : six->fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__overflow_json", "__schema_version"}));
  EXPECT_TRUE(six->field(3).type.child().nullable);

  std::vector<core::PropertyDef> props = {prop("v", core::DataType::float_vector(3)), prop("j", type(K::Json)),
                                          prop("big", type(K::LargeUtf8)), prop("t", type(K::TimestampMicrosUtc))};
  auto s = nodes::node_sst_schema(props);
  ASSERT_EQ(s->num_fields(), 10u);
  EXPECT_EQ(s->field(4).name, "prop_v");
  EXPECT_EQ(s->field(4).type.id(), col::TypeId::FixedSizeList);
  EXPECT_EQ(s->field(4).type.list_size(), 3);
  EXPECT_FALSE(s->field(4).type.child().nullable);
  EXPECT_EQ(s->field(5).type.id(), col::TypeId::Utf8);
  EXPECT_EQ(s->field(6).type.id(), col::TypeId::LargeUtf8);
  EXPECT_EQ(s->field(7).type.timezone(), "UTC");
}

// Every declared type and the overflow column round-trip through the writer and the reader.
TEST(NodeTable, RoundTripThroughLookups) {
  core::LabelDef label{"Person",
                       {prop("b", type(K::Bool)), prop("i32", type(K::Int32)), prop("i64", type(K::Int64)),
                        prop("f32", type(K::Float32)), prop("f64", type(K::Float64)), prop("s", type(K::Utf8)),
                        prop("ls", type(K::LargeUtf8)), prop("bin", type(K::Binary)), prop("d", type(K::Date32)),
                        prop("ts", type(K::TimestampMicrosUtc)), prop("vec", core::DataType::float_vector(2)),
                        prop("j", type(K::Json))}};
  PropertyMap full{{"b", true},
                   {"i32", int64_t{-1}},
                   {"i64", int64_t{1} << 40},
                   {"f32", 0.1},
                   {"f64", 2.5},
                   {"s", ""},
                   {"ls", "large"},
                   {"bin", std::vector<uint8_t>{1, 2}},
                   {"d", core::Date{5}},
                   {"ts", core::DateTime{-7}},
                   {"vec", std::vector<float>{1.5f, -2.0f}},
                   {"j", PropertyValue(std::vector<PropertyValue>{int64_t{1}, "x"})},
                   {"extra", "overflow"},
                   {"nothing", PropertyValue()}};
  std::vector<NodeFlushRow> rows = {live(id(1), 10, full, {2, 0, 0}, 3), tomb(id(2), 11),
                                    live(id(3), 12, {{"s", "declared"}}, {}, 1), live(id(4), 13, {}, {7})};
  auto out = nodes::write_node_sst(label, rows);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->row_count, 4u);
  EXPECT_EQ(out->tombstone_count, 1u);
  EXPECT_EQ(out->min_key, id(1));
  EXPECT_EQ(out->max_key, id(4));
  EXPECT_EQ(out->min_lsn, 10u);
  EXPECT_EQ(out->max_lsn, 13u);
  EXPECT_EQ(out->schema_version_min, 0u);
  EXPECT_EQ(out->schema_version_max, 3u);
  EXPECT_FALSE(out->bloom);
  ASSERT_EQ(out->property_stats.size(), label.properties.size());

  auto table = nodes::check_node_schema(out->parquet, label);
  ASSERT_TRUE(table) << table.error().to_string();
  auto one = nodes::read_node_columns(*table, id(1), kNames, "");
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->kind, NodeRowMatch::Kind::Live);
  PropertyMap want = full;
  // An undeclared Null travels in the overflow object and reads back as Null.
  want.insert("f32", static_cast<double>(0.1f));
  EXPECT_EQ(one->view.properties, want);
  EXPECT_EQ(one->view.labels, (std::set<std::string>{"Person", "Tag"}));
  EXPECT_EQ(one->view.lsn, 10u);
  EXPECT_EQ(one->view.schema_version, 3u);

  auto two = nodes::read_node_columns(*table, id(2), kNames, "");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, NodeRowMatch::tombstone(11));
  // An unknown label id falls back to the fallback label.
  auto four = nodes::read_node_columns(*table, id(4), kNames, "Fallback");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->view.labels, (std::set<std::string>{"Fallback"}));
  EXPECT_EQ(four->view.properties, PropertyMap{});
  auto none = nodes::read_node_columns(*table, id(9), kNames, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, NodeRowMatch::Kind::Absent);

  // Tombstone row cells as the layout fixes them.
  auto batches = nodes::read_node_sst(*table, {}, std::nullopt);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->batches.size(), 1u);
  const col::RecordBatch& b = batches->batches[0];
  auto labels = col::ListArray::from(b.column_by_name("__labels"));
  EXPECT_FALSE(labels->is_null(1));
  EXPECT_EQ(labels->value_length(1), 0);
  EXPECT_TRUE(b.column_by_name("__overflow_json")->is_null(1));
  EXPECT_TRUE(b.column_by_name("__overflow_json")->is_null(2));  // every property declared
  EXPECT_TRUE(b.column_by_name("prop_s")->is_null(1));
  EXPECT_EQ(col::UInt64Array::from(b.column_by_name("__schema_version"))->value(1), 0u);
}

TEST(NodeTable, FlushLayoutKeepsEverythingInOverflow) {
  std::vector<NodeFlushRow> rows = {live(id(1), 1, {{"age", int64_t{3}}, {"name", "a"}}, {0}), tomb(id(2), 2)};
  auto out = nodes::write_node_sst(core::LabelDef{}, rows);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->property_stats.empty());
  auto table = nodes::check_node_schema(out->parquet, core::LabelDef{});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->schema->num_fields(), 6u);
  auto b = nodes::read_node_sst(*table, {}, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(col::StringArray::from(b->batches[0].column_by_name("__overflow_json"))->value(0),
            R"({"age":3,"name":"a"})");
  // A comparison on any property never skips a group of such a table; an empty In skips all.
  std::vector<PropertyPredicate> lt = {PropertyPredicate::lt("age", StatScalar::int64(0))};
  EXPECT_EQ(nodes::read_node_sst(*table, lt, std::nullopt)->batches.size(), 1u);
  std::vector<PropertyPredicate> none = {PropertyPredicate::in("age", {})};
  auto skipped = nodes::read_node_sst(*table, none, std::nullopt);
  EXPECT_TRUE(skipped->batches.empty());
  EXPECT_EQ(skipped->skipped, (std::vector<nodes::SkippedRow>{{id(1), 1}, {id(2), 2}}));
  // No rows at all: still a valid file.
  auto empty = nodes::write_node_sst(core::LabelDef{}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->row_count, 0u);
  EXPECT_EQ(empty->min_key, core::NodeId());
  EXPECT_EQ(empty->min_lsn, 0u);
  EXPECT_EQ(empty->schema_version_min, 0u);
  EXPECT_TRUE(nodes::check_node_schema(empty->parquet, core::LabelDef{}));
}

TEST(NodeTableWriter, Refusals) {
  struct Case {
    std::string name;
    core::LabelDef label;
    std::vector<NodeFlushRow> rows;
    std::string message;
  };
  auto one = [](std::string p, core::DataType t) { return core::LabelDef{"L", {prop(std::move(p), t)}}; };
  std::vector<Case> cases = {
      {"duplicate ids", core::LabelDef{}, {live(id(0x0102030405ull << 24, 0xab), 1, {}), live(id(0x0102030405ull << 24, 0xab), 2, {})},
       "invariant violation: node SST rows must be sorted by node_id ascending; observed ab000000\u2026 after "
       "ab000000\u2026 at row 1"},
      {"descending", core::LabelDef{}, {live(id(2), 1, {}), live(id(1), 2, {})},
       "invariant violation: node SST rows must be sorted by node_id ascending; observed 00000000\u2026 after "
       "00000000\u2026 at row 1"},
      {"int32 range", one("n", type(K::Int32)), {live(id(1), 1, {{"n", int64_t{2147483648}}})},
       "invariant violation: property 'n' i64=2147483648 does not fit Int32"},
      {"float32 overflow", one("f", type(K::Float32)), {live(id(1), 1, {{"f", 1e39}})},
       "invariant violation: property 'f' f64=1000000000000000000000000000000000000000 overflows Float32"},
      {"mismatch", one("f", type(K::Float64)), {live(id(1), 1, {{"f", int64_t{5}}})},
       "invariant violation: property 'f' value I64(5) does not match declared type Float64"},
      {"date range", one("d", type(K::Date32)), {live(id(1), 1, {{"d", int64_t{1} << 40}})},
       "invariant violation: property 'd' date i64=1099511627776 does not fit i32"},
      {"vector dim", one("v", core::DataType::float_vector(4)), {live(id(1), 1, {{"v", std::vector<float>{1, 2, 3}}})},
       "invariant violation: property 'v' float vector dim=3 != declared 4"},
      {"reserved '__' prefix", label_with_property_named("__labels"), {live(id(1), 1, {})},
       "invariant violation: label 'L' contains invalid property '__labels': schema error: property name '__labels' "
       "uses the reserved '__' prefix"},
      {"reserved 'prop_' prefix", label_with_property_named("prop_x"), {live(id(1), 1, {})},
       "invariant violation: label 'L' contains invalid property 'prop_x': schema error: property name 'prop_x' "
       "uses the reserved 'prop_' prefix"},
      {"engine column name", label_with_property_named("lsn"), {live(id(1), 1, {})},
       "invariant violation: label 'L' contains invalid property 'lsn': schema error: property name 'lsn' "
       "collides with an engine-managed column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = nodes::write_node_sst(c.label, c.rows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.message);
  }
  // Values that are stored: the Int32 minimum, NaN / infinity / a tiny value as Float32, an
  // integer as a date.
  std::vector<NodeFlushRow> ok = {live(id(1), 1, {{"n", int64_t{-2147483648}}, {"f", std::nan("")}, {"d", int64_t{5}}}),
                                  live(id(2), 1, {{"f", INFINITY}}), live(id(3), 1, {{"f", 1e-50}})};
  core::LabelDef label{"L", {prop("n", type(K::Int32)), prop("f", type(K::Float32)), prop("d", type(K::Date32))}};
  auto out = nodes::write_node_sst(label, ok);
  ASSERT_TRUE(out) << out.error().to_string();
  auto table = nodes::check_node_schema(out->parquet, label);
  auto got = nodes::read_node_columns(*table, id(1), kNames, "");
  EXPECT_EQ(*got->view.properties.find("d"), PropertyValue(core::Date{5}));
  EXPECT_EQ(*nodes::read_node_columns(*table, id(3), kNames, "")->view.properties.find("f"), PropertyValue(0.0));
}

TEST(NodeTableWriter, OffsetOverflowNamesTheColumn) {
  auto schema = nodes::node_sst_schema({});
  std::vector<NodeFlushRow> rows = {live(id(1), 1, {}, {1, 2}), live(id(2), 1, {}, {3, 4})};
  auto labels = nodes::build_node_batch(schema, {}, rows, 3);
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().kind(), StorageError::Kind::Invariant);
  EXPECT_NE(labels.error().to_string().find("'__labels'"), std::string::npos) << labels.error().to_string();
  std::vector<NodeFlushRow> text = {live(id(1), 1, {{"a", "xxxxxxxxxx"}})};
  auto overflow = nodes::build_node_batch(schema, {}, text, 10);
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().to_string().find("'__overflow_json'"), std::string::npos);
  std::vector<core::PropertyDef> props = {prop("s", type(K::Utf8))};
  auto declared = nodes::build_node_batch(nodes::node_sst_schema(props), props,
                                          std::vector<NodeFlushRow>{live(id(1), 1, {{"s", "xxxxxxxxxx"}})}, 10);
  EXPECT_TRUE(declared) << "the declared property holds only its own ten bytes";
  auto over = nodes::build_node_batch(nodes::node_sst_schema(props), props, std::vector<NodeFlushRow>{live(id(1), 1, {{"s", "elevenbytes"}})}, 10);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().to_string().find("'prop_s'"), std::string::npos);
}

TEST(NodeTableWriter, ColumnStatistics) {
  core::LabelDef label{"L", {prop("n", type(K::Int64)), prop("v", core::DataType::float_vector(2)), prop("j", type(K::Json))}};
  std::vector<NodeFlushRow> rows = {live(id(1), 1, {{"n", int64_t{7}}, {"v", std::vector<float>{1, 2}}, {"j", "x"}}),
                                    live(id(2), 1, {{"n", int64_t{-3}}}), tomb(id(3), 2)};
  auto out = nodes::write_node_sst(label, rows);
  ASSERT_TRUE(out);
  const auto& n = out->property_stats[0];
  EXPECT_EQ(n.name, "prop_n");
  EXPECT_EQ(n.null_count, 1u);
  EXPECT_EQ(n.min, StatScalar::int64(-3));
  EXPECT_EQ(n.max, StatScalar::int64(7));
  EXPECT_TRUE(n.ndv_estimate);
  const auto& v = out->property_stats[1];
  EXPECT_EQ(v.null_count, 0u);
  EXPECT_FALSE(v.min || v.max || v.ndv_estimate);
  const auto& j = out->property_stats[2];
  EXPECT_EQ(j.min, StatScalar::binary({'"', 'x', '"'}));
  EXPECT_FALSE(j.ndv_estimate);
}

// A large value costs the table its encoded bytes, not copies of it in the footer: every
// statistic of a text or byte string is a short bound. The bounds still rule row groups in and
// out as the whole values would, and the manifest's statistics are those of the whole values.
TEST(NodeTableWriter, LongValuesKeepShortStatistics) {
  std::vector<uint8_t> big(256 << 10);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7919 % 251);
  auto flushed = nodes::write_node_sst(core::LabelDef{}, std::vector<NodeFlushRow>{
                                                              live(id(1), 1, {{"v", big}}), live(id(2), 1, {{"n", int64_t{1}}})});
  ASSERT_TRUE(flushed);
  uint32_t footer = 0;
  std::memcpy(&footer, flushed->parquet.data() + flushed->parquet.size() - 8, 4);
  EXPECT_LT(footer, 4096u);
  auto table = nodes::check_node_schema(flushed->parquet, core::LabelDef{});
  ASSERT_TRUE(table);
  auto found = nodes::read_node_columns(*table, id(1), kNames, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->view.properties, (PropertyMap{{"v", big}}));

  std::string e_acute;
  for (int i = 0; i < 100; ++i) e_acute += "\xc3\xa9";
  const std::string low_text = "a" + e_acute, high_text(100, 'z');
  const std::vector<uint8_t> low_bytes(100, 0x01), high_bytes(100, 0xFF);
  core::LabelDef label{"L", {prop("t", type(K::Utf8)), prop("b", type(K::Binary))}};
  auto out = nodes::write_node_sst(label, std::vector<NodeFlushRow>{live(id(1), 1, {{"t", low_text}, {"b", low_bytes}}),
                                                                     live(id(2), 1, {{"t", high_text}, {"b", high_bytes}})});
  ASSERT_TRUE(out);
  const PropertyColumnStats& t = out->property_stats[0];
  EXPECT_EQ(t.min, StatScalar::lower_bound(StatScalar::utf8(low_text)));
  EXPECT_EQ(t.max, StatScalar::upper_bound(StatScalar::utf8(high_text)));
  const PropertyColumnStats& b = out->property_stats[1];
  EXPECT_EQ(b.min, StatScalar::lower_bound(StatScalar::binary(low_bytes)));
  EXPECT_FALSE(b.max) << "no short bound above bytes 0xFF";

  auto typed = nodes::check_node_schema(out->parquet, label);
  ASSERT_TRUE(typed);
  struct Case {
    const char* name;
    PropertyPredicate predicate;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"equal to the smallest text", PropertyPredicate::eq("t", StatScalar::utf8(low_text)), true},
      {"equal to the largest text", PropertyPredicate::eq("t", StatScalar::utf8(high_text)), true},
      {"at least the largest text", PropertyPredicate::ge("t", StatScalar::utf8(high_text)), true},
      {"at most the smallest text", PropertyPredicate::le("t", StatScalar::utf8(low_text)), true},
      {"below every text", PropertyPredicate::lt("t", StatScalar::utf8("a")), false},
      {"above every text", PropertyPredicate::gt("t", StatScalar::utf8("{")), false},
      {"equal to the largest bytes", PropertyPredicate::eq("b", StatScalar::binary(high_bytes)), true},
      {"at least the largest bytes", PropertyPredicate::ge("b", StatScalar::binary(high_bytes)), true},
      {"below every byte string", PropertyPredicate::lt("b", StatScalar::binary({0x01})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = nodes::read_node_sst(*typed, std::vector<PropertyPredicate>{c.predicate}, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->batches.size(), c.kept ? 1u : 0u);
  }
}

TEST(NodeTableReader, SchemaCheck) {
  core::LabelDef label{"L", {prop("a", type(K::Int64))}};
  auto out = nodes::write_node_sst(core::LabelDef{}, std::vector<NodeFlushRow>{live(id(1), 1, {})});
  auto wrong = nodes::check_node_schema(out->parquet, label);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "corrupted artefact at <in-memory>: node SST has 6 columns, expected 7");
  auto typed = nodes::write_node_sst(label, std::vector<NodeFlushRow>{live(id(1), 1, {})});
  auto other = nodes::check_node_schema(typed->parquet, core::LabelDef{"L", {prop("a", type(K::Utf8))}});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("node SST column mismatch"), std::string::npos);
  auto garbage = nodes::check_node_schema(platform::Bytes::copy_of(std::string_view("not parquet")), label);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().to_string().starts_with("invariant violation: parquet open: "));
}

TEST(NodeTableReader, Helpers) {
  EXPECT_EQ(nodes::labels_from_ids(std::vector<uint32_t>{5, 1, 1}, kNames, "F"), (std::set<std::string>{"City"}));
  EXPECT_EQ(nodes::labels_from_ids(std::vector<uint32_t>{7}, kNames, "F"), (std::set<std::string>{"F"}));
  EXPECT_EQ(nodes::labels_from_ids(std::vector<uint32_t>{7}, kNames, ""), std::set<std::string>{});
  EXPECT_TRUE(nodes::parse_property_map_json("{} \n\r\t"));
  auto trailing = nodes::parse_property_map_json("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), StorageError::Kind::Json);
  PropertyMap dst{{"a", int64_t{1}}, {"b", int64_t{2}}};
  nodes::merge_property_maps(PropertyMap{{"a", "over"}}, dst);
  EXPECT_EQ(dst, (PropertyMap{{"a", "over"}, {"b", int64_t{2}}}));
}

// Two row groups; a key below every group's minimum reads nothing; statistics-skipped groups
// still report their ids so that they shadow older versions.
TEST(NodeTableReader, RowGroupsAndPredicates) {
  core::LabelDef label{"L", {prop("x", type(K::Int64))}};
  std::vector<NodeFlushRow> rows;
  rows.reserve(nodes::kRowGroupRows + 1);
  for (int64_t i = 0; i <= nodes::kRowGroupRows; ++i) {
    rows.push_back(live(id(static_cast<uint64_t>(i) + 10), 1, {{"x", i < nodes::kRowGroupRows ? int64_t{1} : int64_t{9}}}));
  }
  auto out = nodes::write_node_sst(label, rows);
  ASSERT_TRUE(out);
  auto table = nodes::check_node_schema(out->parquet, label);
  ASSERT_EQ(table->metadata->num_row_groups(), 2u);
  EXPECT_EQ(table->metadata->row_group_rows(1), 1);
  EXPECT_TRUE(nodes::row_groups_covering(*table->metadata, id(1)).empty());
  EXPECT_EQ(nodes::row_groups_covering(*table->metadata, id(10 + nodes::kRowGroupRows)), std::vector<size_t>{1});
  EXPECT_EQ(nodes::read_node_columns(*table, id(1), kNames, "")->kind, NodeRowMatch::Kind::Absent);

  std::vector<PropertyPredicate> eq9 = {PropertyPredicate::eq("x", StatScalar::int64(9))};
  auto read = nodes::read_node_sst(*table, eq9, std::vector<std::string>{});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->batches.size(), 1u);
  EXPECT_EQ(read->batches[0].num_rows(), 1);
  EXPECT_FALSE(read->batches[0].column_by_name("prop_x")) << "projection without x";
  EXPECT_EQ(read->skipped.size(), static_cast<size_t>(nodes::kRowGroupRows));
  // IS NULL: the chunks say no nulls, both groups skipped; a property with no column keeps them.
  std::vector<PropertyPredicate> null_x = {PropertyPredicate::is_null("x")};
  EXPECT_TRUE(nodes::read_node_sst(*table, null_x, std::nullopt)->batches.empty());
  std::vector<PropertyPredicate> null_y = {PropertyPredicate::is_null("y")};
  EXPECT_EQ(nodes::read_node_sst(*table, null_y, std::nullopt)->batches.size(), 2u);
}

// A label list's statistics rule a row group out of the search for rows without a known label
// only when every row lists known ids alone; each row here gets a group of its own.
TEST(NodeTableReader, RowGroupsWithoutKnownLabels) {
  const std::vector<std::vector<uint32_t>> lists = {{0}, {}, {1, 2}, {1, 3}, {3}, {0}};
  std::vector<NodeFlushRow> rows;
  for (uint64_t i = 0; i < lists.size(); ++i) rows.push_back(live(id(i + 1), 1, {{"t", "x"}}, lists[i]));
  rows.push_back(tomb(id(lists.size() + 1), 2));
  auto out = nodes::write_node_sst(core::LabelDef{}, rows, 1);
  ASSERT_TRUE(out) << out.error().to_string();
  auto table = nodes::check_node_schema(out->parquet, core::LabelDef{});
  ASSERT_TRUE(table);
  ASSERT_EQ(table->metadata->num_row_groups(), rows.size());
  // kNames knows ids 0..2: the empty list, an unknown id beside known ones, an unknown id alone
  // and the tombstone's list are not ruled out.
  EXPECT_EQ(nodes::row_groups_without_known_labels(*table->metadata, kNames.size()), (std::vector<size_t>{1, 3, 4, 6}));
  EXPECT_EQ(nodes::row_groups_without_known_labels(*table->metadata, 0).size(), rows.size());
}

// Row groups end by record bytes as well as rows, so that no row group, read whole, passes what
// one read may decode; a record larger than the cut gets a row group of its own. Every node reads
// back through the scan and the lookup, and the readers accept every section of the table.
TEST(NodeTableWriter, RowGroupsEndByRecordBytes) {
  std::vector<NodeFlushRow> rows;
  for (uint64_t i = 1; i <= 9; ++i) {
    std::string text(i == 5 ? 5000 : 900, static_cast<char>('a' + i));
    rows.push_back(i == 8 ? tomb(id(i), i) : live(id(i), i, {{"t", text}}, {0}));
  }
  const uint64_t cut = 2000;
  auto out = nodes::write_node_sst(core::LabelDef{}, rows, cut);
  ASSERT_TRUE(out) << out.error().to_string();
  auto table = nodes::check_node_schema(out->parquet, core::LabelDef{});
  ASSERT_TRUE(table);
  std::vector<int64_t> group_rows;
  for (size_t g = 0; g < table->metadata->num_row_groups(); ++g) group_rows.push_back(table->metadata->row_group_rows(g));
  // Records of about 950 bytes: two fit under the cut; the 5000-byte one stands alone; the
  // tombstone (no record) still fits beside two.
  EXPECT_EQ(group_rows, (std::vector<int64_t>{2, 2, 1, 3, 1}));
  EXPECT_TRUE(nodes::check_node_sst_readable(out->parquet, core::LabelDef{}));

  auto all = nodes::read_node_sst(*table, {}, std::nullopt);
  ASSERT_TRUE(all) << all.error().to_string();
  int64_t seen = 0;
  for (const auto& b : all->batches) seen += b.num_rows();
  EXPECT_EQ(seen, 9);
  for (uint64_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(i);
    auto m = nodes::read_node_columns(*table, id(i), kNames, "");
    ASSERT_TRUE(m) << m.error().to_string();
    if (i == 8) {
      EXPECT_EQ(m->kind, NodeRowMatch::Kind::Tombstone);
      continue;
    }
    ASSERT_EQ(m->kind, NodeRowMatch::Kind::Live);
    const PropertyValue* t = m->view.properties.find("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t->get_if<std::string>(), std::string(i == 5 ? 5000 : 900, static_cast<char>('a' + i)));
  }
}

// Row groups built and encoded on several threads give the one-thread table byte for byte, with
// the same statistics, and a failing call reports what one thread would: the failure of the first
// row group, in row order, that fails, even when a later group fails first.
TEST(NodeTableWriter, PooledWriteMatchesOneThread) {
  const core::LabelDef label{"L", {prop("x", type(K::Int64)), prop("s", type(K::Utf8))}};
  auto row = [](uint64_t i) {
    if (i % 7 == 0) return tomb(id(i), i);
    PropertyMap p{{"s", fmt::format("s{}", i * 37 % 11)}, {"t", std::string(i * 13 % 90, 'q')}};
    if (i % 5 != 0) p.insert("x", static_cast<int64_t>(i * 7919 % 1000) - 500);
    return live(id(i), 100 + i, std::move(p), {static_cast<uint32_t>(i % 3)}, i % 4);
  };
  std::vector<NodeFlushRow> rows;
  for (uint64_t i = 1; i <= 60; ++i) rows.push_back(row(i));
  const uint64_t cut = 300;  // a few rows per group: more groups than a wave holds
  auto want = nodes::write_node_sst(label, rows, cut);
  ASSERT_TRUE(want) << want.error().to_string();
  auto md = platform::parquet::read_metadata(want->parquet.span());
  ASSERT_TRUE(md);
  ASSERT_GT((*md)->num_row_groups(), 3 * nodes::kRowGroupsEncodedAtOnce);

  // Failing inputs: an undecodable record in a late group and a value of the wrong type in an
  // earlier one; rows out of order in an early group before an undecodable record.
  const platform::Bytes bad = platform::Bytes::copy_of(std::string_view("{\"properties\":"));
  std::vector<NodeFlushRow> two_faults = rows;
  two_faults[50].record = bad;
  two_faults[20] = live(id(21), 1, {{"x", "text"}});
  std::vector<NodeFlushRow> unsorted = rows;
  std::swap(unsorted[3].id, unsorted[4].id);
  unsorted[55].record = bad;
  // A damaged page in the last row group: the pooled read-back refuses it as one thread does.
  std::vector<uint8_t> damaged = want->parquet.to_vector();
  auto range = (*md)->chunk_range((*md)->num_row_groups() - 1, 0);
  damaged[range.offset + range.length - 1] ^= 0x10;
  const platform::Bytes damaged_table(std::move(damaged));
  auto damaged_one = nodes::check_node_sst_readable(damaged_table, label);
  ASSERT_FALSE(damaged_one);

  for (size_t threads : {0u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    platform::runtime::WorkerPool pool(threads);
    auto got = nodes::write_node_sst(label, rows, pool, cut);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->parquet.to_string(), want->parquet.to_string());
    EXPECT_EQ(got->property_stats, want->property_stats);
    EXPECT_EQ(std::tie(got->row_count, got->tombstone_count, got->min_key, got->max_key, got->min_lsn, got->max_lsn,
                       got->schema_version_min, got->schema_version_max),
              std::tie(want->row_count, want->tombstone_count, want->min_key, want->max_key, want->min_lsn, want->max_lsn,
                       want->schema_version_min, want->schema_version_max));
    EXPECT_TRUE(nodes::check_node_sst_readable(got->parquet, label, pool));
    auto damaged_many = nodes::check_node_sst_readable(damaged_table, label, pool);
    ASSERT_FALSE(damaged_many);
    EXPECT_EQ(damaged_many.error().to_string(), damaged_one.error().to_string());
    for (const auto* input : {&two_faults, &unsorted}) {
      auto one = nodes::write_node_sst(label, *input, cut);
      auto many = nodes::write_node_sst(label, *input, pool, cut);
      ASSERT_FALSE(one);
      ASSERT_FALSE(many);
      EXPECT_EQ(many.error().to_string(), one.error().to_string());
    }
  }
}

// The readers' verdict on a damaged table is what the flush acts on: a flipped bit in any page
// fails the page's checksum.
TEST(NodeTableReader, ReadableCheckRefusesADamagedPage) {
  std::vector<NodeFlushRow> rows;
  for (uint64_t i = 1; i <= 50; ++i) rows.push_back(live(id(i), i, {{"n", int64_t(i) * 7919}, {"s", std::string(40, 'x')}}, {0}));
  auto out = nodes::write_node_sst(core::LabelDef{}, rows);
  ASSERT_TRUE(out);
  ASSERT_TRUE(nodes::check_node_sst_readable(out->parquet, core::LabelDef{}));
  auto md = platform::parquet::read_metadata(out->parquet.span());
  ASSERT_TRUE(md);
  for (size_t leaf = 0; leaf < (*md)->num_leaves(); ++leaf) {
    SCOPED_TRACE(leaf);
    auto range = (*md)->chunk_range(0, leaf);
    std::vector<uint8_t> v = out->parquet.to_vector();
    v[range.offset + range.length - 1] ^= 0x10;  // the last byte of the chunk's last page
    auto checked = nodes::check_node_sst_readable(platform::Bytes(std::move(v)), core::LabelDef{});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              "invariant violation: parquet read: corrupt parquet file: page checksum mismatch");
  }
}

TEST(NodeTableReader, MissingNullCountIsUnknown) {
  core::LabelDef label{"L", {prop("x", type(K::Int64))}};
  auto out = nodes::write_node_sst(label, std::vector<NodeFlushRow>{live(id(1), 1, {})});  // x is null
  auto table = nodes::check_node_schema(out->parquet, label);
  // Drop the null count from the chunk's statistics, as a writer that leaves it out would.
  auto md = *table->metadata;
  auto thrift = md.thrift();
  thrift.row_groups[0].columns[4].meta_data->statistics->null_count.reset();
  std::vector<uint8_t> encoded;
  platform::parquet::encode_file_metadata(thrift, encoded);
  auto parsed = platform::parquet::FileMetadata::parse(encoded, out->parquet.size());
  ASSERT_TRUE(parsed);
  auto s = nodes::row_group_stats(**parsed, 0, label.properties, "x");
  EXPECT_EQ(s.null_count, nodes::kUnknownNullCount);
  EXPECT_TRUE(PropertyPredicate::is_null("x").may_match_stats(s));
  EXPECT_EQ(nodes::row_group_stats(*table->metadata, 0, label.properties, "x").null_count, 1u);
}

// The newer table's version of a node fails the predicate by statistics while an older table's
// version matches: the scan must not bring the older version back.
TEST(NodeTableReader, SkippedGroupsShadowOlderVersions) {
  core::LabelDef label{"L", {prop("x", type(K::Int64))}};
  auto older = nodes::write_node_sst(label, std::vector<NodeFlushRow>{live(id(1), 5, {{"x", int64_t{5}}})});
  auto newer = nodes::write_node_sst(label, std::vector<NodeFlushRow>{live(id(1), 7, {{"x", int64_t{7}}})});
  std::vector<PropertyPredicate> eq5 = {PropertyPredicate::eq("x", StatScalar::int64(5))};
  // A minimal scan merge: tables newest first, an id's first (newest) entry wins.
  std::map<core::NodeId, std::optional<NodeView>> merged;
  for (const auto* t : {&newer, &older}) {
    auto table = nodes::check_node_schema((*t)->parquet, label);
    auto read = nodes::read_node_sst(*table, eq5, std::nullopt);
    ASSERT_TRUE(read);
    for (const nodes::SkippedRow& r : read->skipped) merged.try_emplace(r.id, std::nullopt);
    for (const auto& b : read->batches) {
      auto ids = col::FixedSizeBinaryArray::from(b.column_by_name("node_id"));
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        core::NodeId nid = core::NodeId::from_bytes(ids->value(i).data());
        auto m = nodes::decode_node_rows(std::span(&b, 1), label.properties, nid, kNames, "");
        merged.try_emplace(nid, m->view);
      }
    }
  }
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged.begin()->second) << "the older matching version came back";
}

}  // namespace
}  // namespace velkor::storage
