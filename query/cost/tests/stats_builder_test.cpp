// Planner statistics built from manifest table statistics.
#include <gtest/gtest.h>

#include <cmath>

#include "query/cost/planner_stats.h"
#include "storage/sst/hll.h"

namespace velkor::query {
namespace {

using storage::StatScalar;

// An encoded sketch of precision p: every register `fill`, register `set_index` `set_value`.
std::vector<std::uint8_t> sketch(std::uint8_t p, std::uint8_t fill, std::size_t set_index = 0,
                                 std::uint8_t set_value = 0) {
  // The header takes eight bytes, with the precision at offset 5, so register i sits at byte 8 +
  // i. The resize then appends 2^p registers, 16 of them for p = 4.
  std::vector<std::uint8_t> b = {'H', 'L', 'L', '+', 1, p, 0, 0};
  b.resize(b.size() + (std::size_t{1} << p), fill);
  // A set_value of 0 means no override, so the defaults give a uniform sketch; set_index has to
  // stay below 2^p.
  if (set_value) b[8 + set_index] = set_value;
  return b;
}

// Leaves the label index and all property statistics unset, so a test adds just the ones it is
// about.
storage::SstDescriptor node_table(std::string scope, std::uint64_t rows, std::uint64_t tombstones) {
  storage::SstDescriptor d;
  d.kind = storage::SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = rows;
  d.kind_specific.value = storage::KindSpecificNodes{tombstones};
  return d;
}

// Rows and degree sum are set independently, so a test can tell which of the two a result came
// from. The tombstone count stays at its default; a test that needs one sets it afterwards.
storage::SstDescriptor edge_table(storage::SstKind kind, std::string scope, std::uint64_t rows,
                                  std::uint64_t keys, std::uint64_t sum, std::uint64_t max) {
  storage::SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.row_count = rows;
  storage::KindSpecificEdges e;
  e.key_count = keys;
  e.degree_histogram.sum_degree = sum;
  e.degree_histogram.max_degree = max;
  d.kind_specific.value = e;
  return d;
}

storage::PerLabelPropertyStat stat(std::uint32_t label, std::string prop, std::uint64_t nulls,
                                   std::optional<StatScalar> min, std::optional<StatScalar> max,
                                   std::optional<std::vector<std::uint8_t>> sk) {
  return {label, std::move(prop), nulls, std::move(min), std::move(max), std::move(sk)};
}

// The type is fixed at Utf8 because the tests look only at the two flags.
core::PropertyDef prop(std::string name, bool unique, bool indexed) {
  core::PropertyDefRepr r;
  r.name = std::move(name);
  r.data_type.kind = core::DataType::Kind::Utf8;
  r.unique = unique;
  r.indexed = indexed;
  return *core::PropertyDef::from_repr(r);
}

PlannerStats build(const storage::Manifest& m) { return PlannerStats::from_snapshot(m); }

// A declaration alone, with no tables, has to produce an entry with zero counts, so that a lookup
// by a declared name succeeds. The unique and indexed flags come from the schema, while a distinct
// count needs a sketch and stays absent.
TEST(StatsBuilder, EmptyAndDeclared) {
  storage::Manifest m;
  PlannerStats empty = build(m);
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_TRUE(empty.edge_types.empty());
  EXPECT_EQ(empty.total_nodes, 0u);

  m.schema.labels["Person"] = core::LabelDef{"Person", {prop("email", true, false), prop("name", false, true)}};
  m.schema.edge_types["KNOWS"] = core::EdgeTypeDef{"KNOWS", "Person", "Person", {}};
  PlannerStats s = build(m);
  const LabelStats& p = s.labels.at("Person");
  EXPECT_EQ(p.node_count, 0u);
  EXPECT_TRUE(p.properties.at("email").unique);
  EXPECT_FALSE(p.properties.at("email").indexed);
  EXPECT_TRUE(p.properties.at("name").indexed);
  EXPECT_FALSE(p.properties.at("name").distinct_count.has_value());
  EXPECT_EQ(s.edge_types.at("KNOWS").src_label, std::optional<std::string>("Person"));
  EXPECT_EQ(s.edge_types.at("KNOWS").edge_count, 0u);
}

TEST(StatsBuilder, NodeCounts) {
  storage::Manifest m;
  m.label_dict = core::LabelDict::from_names({"A", "B"});
  auto t1 = node_table("A", 20, 2);
  t1.label_index = storage::LabelIndexDescriptor{};
  // Ids index the dictionary, so 0 is A and 1 is B. The 99 nodes of id 7 have no name to go under
  // and must not show up anywhere.
  t1.label_index->per_label_counts = {{0, 10}, {1, 3}, {7, 99}};
  auto t2 = node_table("A", 9, 0);
  t2.label_index = storage::LabelIndexDescriptor{};
  t2.label_index->per_label_counts = {{0, 5}};
  auto t3 = node_table("C", 4, 1);  // no label index: its live rows count for its scope
  // 1 - 5 has to come out as 0; an unsigned subtraction that wrapped would give a huge node count.
  auto t4 = node_table("D", 1, 5);  // more tombstones than rows
  m.ssts = {t1, t2, t3, t4};
  PlannerStats s = build(m);
  // 10 from t1 plus 5 from t2. Where a label index is present its counts are used and the scope's
  // live rows are not, otherwise A would get 18 + 9 = 27.
  EXPECT_EQ(s.labels.at("A").node_count, 15u);
  EXPECT_EQ(s.labels.at("B").node_count, 3u);
  EXPECT_EQ(s.labels.at("C").node_count, 3u);
  EXPECT_EQ(s.labels.at("D").node_count, 0u);
  EXPECT_EQ(s.labels.size(), 4u);  // id 7 is outside the dictionary
  // The total is rows minus tombstones per table, not the sum of the labels: 30 here, against 15 +
  // 3 + 3 + 0 = 21 over the labels.
  EXPECT_EQ(s.total_nodes, 18u + 9u + 3u + 0u);
}

// Two tables describe the same label, so every result below is a merge in manifest order. Null
// counts add up, bounds widen, and sketches combine.
TEST(StatsBuilder, PropertyStatistics) {
  storage::Manifest m;
  m.label_dict = core::LabelDict::from_names({"A"});
  auto t1 = node_table("A", 10, 0);
  t1.per_label_property_stats = {
      stat(0, "x", 2, StatScalar::int64(5), StatScalar::int64(5), sketch(4, 1)),
      stat(0, "u", 0, StatScalar::utf8("z"), StatScalar::utf8("z"), std::nullopt),
      stat(9, "x", 100, std::nullopt, std::nullopt, std::nullopt),  // unknown label id
  };
  // The prefix "prop_" is dropped from a column name, so the first two entries both land on y and
  // their nulls add to 2. The third has nothing left after the prefix and is kept under the empty
  // name.
  t1.property_stats = {storage::PropertyColumnStats{"prop_y", 1, std::nullopt, std::nullopt, std::nullopt},
                       storage::PropertyColumnStats{"y", 1, std::nullopt, std::nullopt, std::nullopt},
                       storage::PropertyColumnStats{"prop_", 0, std::nullopt, std::nullopt, std::nullopt}};
  // With no rows this table leaves the node count at 10, yet its statistics still take part in the
  // merge.
  auto t2 = node_table("A", 0, 0);
  t2.per_label_property_stats = {
      stat(0, "x", 3, StatScalar::int64(3), StatScalar::int64(9), sketch(4, 1, 2, 6)),
      stat(0, "u", 0, StatScalar::int64(1), StatScalar::int64(1), sketch(4, 1)),
  };
  m.ssts = {t1, t2};
  PlannerStats s = build(m);
  const auto& a = s.labels.at("A");
  EXPECT_EQ(a.node_count, 10u);
  const PropertyStats& x = a.properties.at("x");
  EXPECT_EQ(x.null_count, 5u);
  // Derived as node count minus nulls: 10 - (2 + 3) = 5. The 100 nulls under label id 9 must not
  // enter this sum.
  EXPECT_EQ(x.non_null_count, 5u);
  EXPECT_EQ(x.min, StatScalar::int64(3));
  EXPECT_EQ(x.max, StatScalar::int64(9));
  // Register-wise maximum of the two sketches: fifteen registers at 1 and one at 6.
  EXPECT_EQ(x.distinct_count, storage::HllSketch::decode(sketch(4, 1, 2, 6))->estimate());
  // Different kinds: the later minimum replaces, the earlier maximum stays; one missing sketch
  // leaves no distinct count.
  const PropertyStats& u = a.properties.at("u");
  EXPECT_EQ(u.min, StatScalar::int64(1));
  EXPECT_EQ(u.max, StatScalar::utf8("z"));
  EXPECT_FALSE(u.distinct_count.has_value());
  EXPECT_EQ(a.properties.at("y").null_count, 2u);
  EXPECT_TRUE(a.properties.contains(""));
  EXPECT_FALSE(a.properties.at("y").distinct_count.has_value());
}

TEST(StatsBuilder, SketchMergeRules) {
  // Builds one single-row table per element, in the given order, and returns the merged distinct
  // count of x.
  auto distinct = [](std::vector<std::optional<std::vector<std::uint8_t>>> sketches) {
    storage::Manifest m;
    m.label_dict = core::LabelDict::from_names({"A"});
    for (auto& sk : sketches) {
      auto t = node_table("A", 1, 0);
      t.per_label_property_stats = {stat(0, "x", 0, std::nullopt, std::nullopt, sk)};
      m.ssts.push_back(t);
    }
    return build(m).labels.at("A").properties.at("x").distinct_count;
  };
  EXPECT_TRUE(distinct({sketch(4, 2)}).has_value());
  EXPECT_FALSE(distinct({sketch(4, 2), std::nullopt}).has_value());
  // The order must not matter: a sketch that follows a table without one may not start a fresh
  // count, since it would leave out the values of the first table.
  EXPECT_FALSE(distinct({std::nullopt, sketch(4, 2)}).has_value());
  // Precision 4 has 16 registers and precision 5 has 32, so there is no register-by-register
  // maximum to take.
  EXPECT_FALSE(distinct({sketch(4, 2), sketch(5, 2)}).has_value());
  // These bytes stop after the precision, short of the eight-byte header and without registers.
  // One sketch that cannot be decoded drops the whole count, just as a missing one does.
  EXPECT_FALSE(distinct({sketch(4, 2), std::vector<std::uint8_t>{'H', 'L', 'L', '+', 1, 4}}).has_value());
  // Registers that are all zero mean that no value was added. The result is a present 0, which is
  // different from having no count.
  EXPECT_EQ(distinct({sketch(10, 0)}), 0u);
}

// Forward tables supply the edge count and the out-degrees, inverse tables only the in-degrees.
// Both directions list the same edges, so counting rows from both would double them.
TEST(StatsBuilder, EdgeStatistics) {
  storage::Manifest m;
  m.schema.edge_types["R"] = core::EdgeTypeDef{"R", "A", "B", {}};
  storage::SstDescriptor node_stats_on_edge = edge_table(storage::SstKind::EdgesFwd, "S", 7, 0, 0, 0);
  // If this 2 were taken for edge tombstones, S would come out as 5 instead of 7.
  node_stats_on_edge.kind_specific.value = storage::KindSpecificNodes{2};
  m.ssts = {edge_table(storage::SstKind::EdgesFwd, "R", 32, 5, 30, 12),
            edge_table(storage::SstKind::EdgesFwd, "R", 10, 5, 10, 4),
            edge_table(storage::SstKind::EdgesInv, "R", 42, 21, 42, 9),
            edge_table(storage::SstKind::EdgesInv, "Q", 6, 3, 6, 2),
            node_stats_on_edge};
  // The manifest holds its own copy of the table, so the change is made there. It leaves 30 live
  // edges out of 32 rows.
  std::get<storage::KindSpecificEdges>(m.ssts[0].kind_specific.value).tombstone_count = 2;
  PlannerStats s = build(m);
  const EdgeTypeStats& r = s.edge_types.at("R");
  // 32 - 2 from the first table plus 10 from the second; the 42 inverse rows are left out.
  EXPECT_EQ(r.edge_count, 40u);
  // Sums and key counts are added before dividing: (30 + 10) / (5 + 5) = 4. Averaging the two
  // tables' own averages, 6 and 2, happens to give 4 too because their key counts are equal.
  EXPECT_DOUBLE_EQ(r.avg_out_degree, 4.0);
  EXPECT_EQ(r.max_out_degree, 12u);
  EXPECT_DOUBLE_EQ(r.avg_in_degree, 2.0);
  EXPECT_EQ(r.max_in_degree, 9u);
  EXPECT_EQ(r.dst_label, std::optional<std::string>("B"));
  const EdgeTypeStats& q = s.edge_types.at("Q");
  // Q has only an inverse table, so it gets an entry and an in-degree of 6 / 3 = 2, but no edges.
  // It is not in the schema either, hence no endpoint labels.
  EXPECT_EQ(q.edge_count, 0u);
  EXPECT_DOUBLE_EQ(q.avg_out_degree, 0.0);
  EXPECT_DOUBLE_EQ(q.avg_in_degree, 2.0);
  EXPECT_FALSE(q.src_label.has_value());
  EXPECT_EQ(s.edge_types.at("S").edge_count, 7u);  // node statistics on an edge table: no tombstones
  // 40 for R, 0 for Q and 7 for S.
  EXPECT_EQ(s.total_edges, 47u);
}

}  // namespace
}  // namespace velkor::query
