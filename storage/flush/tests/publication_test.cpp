/*
 * Checks what a flush publishes for node and edge tables: object keys, descriptors, side-cars and
 * per-label statistics. The node tests build rows with live, or as tombstones without a record.
 * They pass them either through publish, which writes the table and then summarises the same rows,
 * or straight to the flush functions. The results are compared with values worked out by hand, or,
 * for pooled preparation, with those of a single pass. The edge tests write tables directly, or
 * flush a session on an in-memory store and read the inverse table back.
 */
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "storage/flush/edge_table.h"
#include "storage/flush/node_table.h"
#include "storage/flush/tests/flush_test_util.h"
#include "storage/sst/index_sidecars.h"
#include "storage/sst/nodes/writer.h"

namespace velkor::storage {
namespace {

using namespace flush_test;
using core::PropertyMap;
using core::PropertyValue;
using K = core::DataType::Kind;

// The last two flags pick the side-car a text property gets: unique gives an ".idx_" file, indexed
// an ".eqidx_" file.
core::PropertyDef property_def(std::string name, K k, bool unique, bool indexed) {
  return *core::PropertyDef::from_repr({std::move(name), {k, 0}, true, unique, indexed});
}

// Uses n for the id as well as for the row's last field, so rows listed by rising n are also in id
// order. The 1 is the record's schema version.
NodeFlushRow live(uint32_t n, PropertyMap props, std::vector<uint32_t> labels) {
  NodeWriteRecord r{std::move(props), 1, std::move(labels)};
  return {*r.to_json(), nid(n), n};
}

// With an empty prefix, object keys start at "acme/", while descriptor paths leave the namespace
// out.
const NamespacePaths kPaths{"", "acme"};

// A label id is an index into names, so with the default list 1 is "B" and 3 is "D", and ids from
// 4 up have no name.
std::expected<FlushOutput, StorageError> publish(std::span<const core::PropertyDef> props, std::vector<NodeFlushRow> rows,
                                                 const std::map<std::string, core::LabelDef, std::less<>>& labels = {},
                                                 std::vector<std::string> names = {"A", "B", "C", "D"}) {
  // The table and its summary must come from the same rows, so rows is passed to both calls and
  // the finished table is moved into the second.
  auto sst = nodes::write_node_sst(core::LabelDef{}, rows);
  EXPECT_TRUE(sst);
  return flush::write_node_table(kPaths, props, rows, std::move(*sst), labels, names);
}

TEST(NodeTablePublication, SidecarsAndNames) {
  std::vector<core::PropertyDef> props = {property_def("email", K::Utf8, true, false), property_def("city", K::Utf8, false, true),
                                          property_def("age", K::Int64, false, true)};
  // The rows cover the odd inputs: node 1 repeats label 3, nodes 1 and 2 share a unique value,
  // node 3 is a tombstone, and node 4 has a Null property and no labels.
  std::vector<NodeFlushRow> rows = {live(1, {{"email", "a"}, {"city", "x"}, {"age", int64_t{1}}}, {3, 1, 3}),
                                    live(2, {{"email", "a"}, {"city", "x"}}, {1}),
                                    {std::nullopt, nid(3), 3},
                                    live(4, {{"city", PropertyValue()}}, {})};
  auto out = publish(props, rows);
  ASSERT_TRUE(out) << out.error().to_string();
  const SstDescriptor& d = out->descriptor;
  const std::string id = platform::text::uuid_text(d.id);
  EXPECT_EQ(out->object_key, "acme/sst/level0/" + id + "-nodes.parquet");
  EXPECT_EQ(d.path, "sst/level0/" + id + "-nodes.parquet");
  EXPECT_EQ(d.scope, "");
  EXPECT_EQ(d.size_bytes, out->body.size());
  EXPECT_FALSE(out->bloom_body);
  // A unique-flagged entry (the flush never passes one) keeps the greater id; the equality
  // index lists both; "age" holds no text, so it has no side-car.
  ASSERT_EQ(d.unique_property_indices.size(), 1u);
  ASSERT_EQ(d.equality_property_indices.size(), 1u);
  // One unique index, one equality index and the label index, in that order; the checks below rely
  // on the positions.
  ASSERT_EQ(out->sidecars.size(), 3u);
  EXPECT_EQ(out->sidecars[0].first, "acme/sst/level0/" + id + "-nodes-.idx_email.bin");
  EXPECT_EQ(out->sidecars[1].first, "acme/sst/level0/" + id + "-nodes-.eqidx_city.bin");
  EXPECT_EQ(out->sidecars[2].first, "acme/sst/level0/" + id + "-nodes.labelidx.bin");
  // Nodes 1 and 2 both hold "a", and the greater id is the one left in the index.
  EXPECT_EQ(sidecars::decode_unique_index("u", out->sidecars[0].second.span())->at("a"), nid(2));
  EXPECT_EQ(sidecars::decode_equality_index("e", out->sidecars[1].second.span())->at("x"),
            (std::vector<core::NodeId>{nid(1), nid(2)}));
  auto labels = sidecars::decode_label_index("l", out->sidecars[2].second.span());
  // Node 1 is listed once under label 3 although its record names it twice. That makes 2 + 1 = 3
  // postings over two labels, with nothing added by the tombstone or the unlabelled node.
  EXPECT_EQ(*labels, (LabelIndex{{1, {nid(1), nid(2)}}, {3, {nid(1)}}}));
  ASSERT_TRUE(d.label_index);
  EXPECT_EQ(d.label_index->label_count, 2u);
  EXPECT_EQ(d.label_index->posting_count, 3u);
  EXPECT_EQ(d.label_index->per_label_counts, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 2}, {3, 1}}));
  EXPECT_EQ(d.equality_property_indices[0].size_bytes, out->sidecars[1].second.size());
  EXPECT_EQ(std::get<KindSpecificNodes>(d.kind_specific.value).tombstone_count, 1u);
}

TEST(NodeTablePublication, PerLabelStatistics) {
  std::map<std::string, core::LabelDef, std::less<>> labels;
  labels["B"] = core::LabelDef{"B", {property_def("age", K::Int64, false, false), property_def("never", K::Utf8, false, false)}};
  // Label 1 is on nodes 1 and 2, which hold "age" as an integer and as a text, so its bounds have
  // to deal with two kinds of value.
  std::vector<NodeFlushRow> rows = {live(1, {{"age", int64_t{5}}, {"v", PropertyValue()}}, {3, 1}),
                                    live(2, {{"age", "x"}}, {1}), live(3, {{"k", true}}, {9})};
  auto out = publish({}, rows, labels);
  ASSERT_TRUE(out);
  const auto& s = out->descriptor.per_label_property_stats;
  std::vector<std::pair<uint32_t, std::string>> keys;
  for (const auto& e : s) keys.emplace_back(e.label_id, e.property);
  // Label 1 is "B": its declared "never" gets an empty entry; label 9 has no name, so only what
  // its nodes hold; a Null value gives no entry.
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, std::string>>{{1, "age"}, {1, "never"}, {3, "age"}, {9, "k"}}));
  EXPECT_EQ(s[0].min, StatScalar::utf8("x"));  // 5 then "x": min takes the other kind, max keeps 5
  EXPECT_EQ(s[0].max, StatScalar::int64(5));
  // Both nodes with label 1 hold "age", so neither counts as missing it.
  EXPECT_EQ(s[0].null_count, 0u);
  EXPECT_TRUE(s[0].ndv_estimate);
  // Neither of the two nodes holds "never". The null count is therefore the label's full node
  // count, and there are no bounds or distinct estimate to give.
  EXPECT_EQ(s[1].null_count, 2u);
  EXPECT_FALSE(s[1].min || s[1].max || s[1].ndv_estimate);

  // With tombstones alone there are no labels to list, and the label index is left out altogether
  // rather than written empty.
  auto tombstones = publish({}, {{std::nullopt, nid(1), 1}});
  ASSERT_TRUE(tombstones);
  EXPECT_TRUE(tombstones->sidecars.empty());
  EXPECT_FALSE(tombstones->descriptor.label_index);
  EXPECT_TRUE(tombstones->descriptor.per_label_property_stats.empty());
}

// Every commit rewrites the manifest, so a label's statistics are capped: past the cap a label
// keeps the properties holding the most values (ties to the smaller name), and a label at the
// cap, declared properties without values included, keeps every entry as before.
TEST(NodeTablePublication, PerLabelStatisticsKeepTheMostCommonProperties) {
  const size_t cap = flush::kMaxLabelPropertyStats;
  auto names = [](char prefix, size_t from, size_t to) {
    std::vector<std::string> out;
    // Padding to three digits makes text order equal number order, which the expected lists need
    // because ties are settled by name.
    for (size_t i = from; i < to; ++i) out.push_back(fmt::format("{}{:03}", prefix, i));
    return out;
  };
  auto holding = [](const std::vector<std::string>& props) {
    PropertyMap p;
    for (const std::string& name : props) p.insert(name, PropertyValue(int64_t{7}));
    return p;
  };
  std::map<std::string, core::LabelDef, std::less<>> labels;
  labels["B"] = core::LabelDef{"B", {property_def("declared", K::Int64, false, false)}};
  // Label 0: cap + 2 names on node 1, the last two also on node 2. Label 1: cap - 1 names and
  // its one declared property, which no node holds.
  std::vector<NodeFlushRow> rows = {live(1, holding(names('p', 0, cap + 2)), {0}),
                                    live(2, holding(names('p', cap, cap + 2)), {0}),
                                    live(3, holding(names('q', 0, cap - 1)), {1})};
  auto out = publish({}, rows, labels);
  ASSERT_TRUE(out) << out.error().to_string();
  std::map<uint32_t, std::vector<std::string>> kept;
  for (const PerLabelPropertyStat& st : out->descriptor.per_label_property_stats) {
    kept[st.label_id].push_back(st.property);
    // The name numbered cap is on both nodes of label 0, so none lacks it.
    if (st.property == fmt::format("p{:03}", cap)) {
      EXPECT_EQ(st.null_count, 0u);
      EXPECT_EQ(st.min, StatScalar::int64(7));
      EXPECT_TRUE(st.ndv_estimate);
    }
    // Only node 1 of the label's two nodes holds p000, which leaves one null.
    if (st.property == "p000") {
      EXPECT_EQ(st.null_count, 1u);
    }
  }
  // With a cap of 64, label 0 has 66 names, p000 to p065. The pair on both nodes, p064 and p065,
  // takes two places, and the other 62 go to p000 to p061. The kept entries are still listed by
  // name, so the pair comes last.
  std::vector<std::string> want_a = names('p', 0, cap - 2);
  for (const std::string& n : names('p', cap, cap + 2)) want_a.push_back(n);
  EXPECT_EQ(kept[0], want_a);  // p062 and p063 dropped: one value each, the largest names
  std::vector<std::string> want_b = {"declared"};
  // One declared property and cap - 1 held ones come to exactly cap, so nothing is dropped, not
  // even the entry without values.
  for (const std::string& n : names('q', 0, cap - 1)) want_b.push_back(n);
  EXPECT_EQ(kept[1], want_b);
}

TEST(NodeTablePublication, UndecodableRecordFails) {
  // The record's JSON stops after the "labels" key. The table passed in is empty, because the
  // failure has to come from reading the record.
  std::vector<NodeFlushRow> rows = {{platform::Bytes::copy_of(std::string_view("{\"labels\":")), nid(1), 1}};
  auto out = flush::write_node_table(kPaths, {}, rows, NodeSstOutput{}, {}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StorageError::Kind::Json);
}

// Runs of rows summarised side by side and folded in row order give the side-cars and statistics
// of one pass: equal bounds that differ in their bytes (0.0 and -0.0, a text and its prefix
// bound) keep the one a single pass keeps, and a property holding values of several kinds (which
// do not compare) gives the bounds of the rows in order. The error is the first bad row's.
TEST(NodeTablePublication, PooledPreparationMatchesOnePass) {
  std::vector<core::PropertyDef> props = {property_def("email", K::Utf8, true, false), property_def("city", K::Utf8, false, true)};
  std::map<std::string, core::LabelDef, std::less<>> labels;
  labels["B"] = core::LabelDef{"B", {property_def("never", K::Utf8, false, false)}};
  auto rows_of = [](auto value_of) {
    std::vector<NodeFlushRow> rows;
    for (uint32_t i = 1; i <= 40; ++i) {
      // Rows 9, 18, 27 and 36 are tombstones, so runs of several lengths contain rows without a
      // record.
      if (i % 9 == 0) {
        rows.push_back({std::nullopt, nid(i), i});
        continue;
      }
      // Six emails and four cities repeat along the rows, so the same value turns up in different
      // runs and folding has to merge it. For example, "e1" is on rows 1, 7 and 13.
      PropertyMap p{{"email", fmt::format("e{}", i % 6)}, {"city", fmt::format("c{}", i % 4)}, {"v", value_of(i)}};
      // When i % 3 is 1 the record names label 1 twice, so repeated labels are covered here too.
      rows.push_back(live(i, std::move(p), {i % 3, 1}));
    }
    return rows;
  };
  const std::string long_text(300, 'z');
  const std::vector<std::pair<std::string, std::vector<NodeFlushRow>>> cases = {
      {"ties", rows_of([](uint32_t i) { return PropertyValue(i % 2 ? 0.0 : -0.0); })},
      {"long texts", rows_of([&](uint32_t i) { return PropertyValue(long_text + std::to_string(i % 5)); })},
      {"integers", rows_of([](uint32_t i) { return PropertyValue(static_cast<int64_t>(i * 7 % 13)); })},
      {"kinds by run", rows_of([](uint32_t i) { return i > 20 ? PropertyValue(int64_t{1}) : PropertyValue(int64_t{5}); })},
      {"several kinds", rows_of([](uint32_t i) {
         // The kind changes at rows 3, 4 and 30, so some changes fall inside a run and others
         // between runs, depending on the run length.
         return i == 3 ? PropertyValue(int64_t{0}) : i < 30 ? PropertyValue("x") : PropertyValue(int64_t{1});
       })},
  };
  const std::vector<std::string> names = {"A", "B", "C"};
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    // The overload without a pool or run length gives the result the others are measured against.
    auto want = flush::prepare_node_table(kPaths, props, rows, labels, names);
    ASSERT_TRUE(want) << want.error().to_string();
    for (size_t threads : {0u, 4u}) {
      SCOPED_TRACE(threads);
      platform::runtime::WorkerPool pool(threads);
      // For 40 rows, a length of 1 gives 40 runs to fold, 7 gives five full runs and one of five
      // rows, and 64 puts everything in one run.
      for (size_t run_rows : {1u, 7u, 64u}) {
        SCOPED_TRACE(run_rows);
        auto got = flush::prepare_node_table(kPaths, props, rows, labels, names, pool, run_rows);
        ASSERT_TRUE(got) << got.error().to_string();
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(got->out.sidecars.size(), want->out.sidecars.size());
        for (size_t i = 0; i < got->out.sidecars.size(); ++i) {
          // Only the bodies are compared, since the object key beside each body carries its
          // table's id.
          EXPECT_EQ(got->out.sidecars[i].second.to_string(), want->out.sidecars[i].second.to_string()) << i;
        }
        const SstDescriptor& g = got->out.descriptor;
        const SstDescriptor& w = want->out.descriptor;
        // As the manifest writes them: -0.0 and 0.0 compare equal but are written apart.
        auto stats_text = [](const SstDescriptor& d) {
          platform::json::Writer out;
          for (const PerLabelPropertyStat& st : d.per_label_property_stats) st.write_json(out);
          return out.take();
        };
        EXPECT_EQ(stats_text(g), stats_text(w));
        EXPECT_EQ(g.label_index->per_label_counts, w.label_index->per_label_counts);
        ASSERT_EQ(g.unique_property_indices.size(), 1u);
        EXPECT_EQ(g.unique_property_indices[0].entry_count, w.unique_property_indices[0].entry_count);
      }
    }
  }

  std::vector<NodeFlushRow> bad = cases[0].second;
  // Indices 5 and 30 are nodes 6 and 31, neither a tombstone. In runs of 3 they fall in the second
  // and the eleventh run, so the later one may be met first in time, yet the error of row 5 must
  // be returned. The two records are broken in different ways so that the error text can tell them
  // apart.
  bad[5].record = platform::Bytes::copy_of(std::string_view("{\"labels\":"));
  bad[30].record = platform::Bytes::copy_of(std::string_view("{\"properties\":[}"));
  auto one = flush::prepare_node_table(kPaths, props, bad, labels, names);
  ASSERT_FALSE(one);
  platform::runtime::WorkerPool pool(4);
  auto many = flush::prepare_node_table(kPaths, props, bad, labels, names, pool, 3);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().to_string(), one.error().to_string());
}

TEST(EdgeTablePublication, NamesAndDescriptor) {
  std::vector<EdgeSstRecord> records(1);
  records[0].key = nid(1);
  records[0].partner = nid(2);
  records[0].lsn = 7;
  records[0].tombstone = true;
  // The slash in the edge type is deliberate input: it must come through unchanged in the object
  // key, the path and the scope.
  auto fwd = EdgeSstWriter::write("a/b", nullptr, records, SstKind::EdgesFwd);
  // The same record serves both directions without being turned round, because this test looks at
  // names and descriptors, not at row order.
  auto inv = EdgeSstWriter::write("a/b", nullptr, records, SstKind::EdgesInv);
  ASSERT_TRUE(fwd && inv);
  FlushOutput f = flush::write_edge_table(kPaths, "a/b", SstKind::EdgesFwd, std::move(*fwd));
  FlushOutput i = flush::write_edge_table(kPaths, "a/b", SstKind::EdgesInv, std::move(*inv));
  EXPECT_NE(f.descriptor.id, i.descriptor.id);
  const std::string id = platform::text::uuid_text(f.descriptor.id);
  EXPECT_EQ(f.object_key, "acme/sst/level0/" + id + "-edges-fwd-a/b.csr");
  EXPECT_EQ(f.descriptor.path, "sst/level0/" + id + "-edges-fwd-a/b.csr");
  // Resolving the relative path has to give back the key the object is stored under, or a reader
  // starting from the manifest would not find it.
  EXPECT_EQ(*kPaths.resolve(f.descriptor.path), f.object_key);
  EXPECT_EQ(f.descriptor.kind, SstKind::EdgesFwd);
  EXPECT_EQ(i.descriptor.kind, SstKind::EdgesInv);
  EXPECT_EQ(f.descriptor.scope, "a/b");
  EXPECT_EQ(f.descriptor.row_count, 1u);
  EXPECT_EQ(std::get<KindSpecificEdges>(f.descriptor.kind_specific.value).tombstone_count, 1u);
  EXPECT_EQ(f.descriptor.min_lsn, 7u);
  EXPECT_FALSE(f.descriptor.bloom || f.bloom_body || f.bloom_object_key);
  EXPECT_TRUE(f.sidecars.empty());
}

// The inverse table holds every forward edge turned round, sorted by (key, partner).
TEST(EdgeTablePublication, InverseOrderThroughTheFlush) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_ok(store);
  for (auto [a, b] : {std::pair{1u, 9u}, {2u, 3u}, {5u, 3u}}) ASSERT_TRUE(s.upsert_edge("E", nid(a), nid(b), EdgeWriteRecord{}));
  auto out = s.flush({});
  ASSERT_TRUE(out) << out.error().to_string();
  // The one edge type gives a forward table and then its inverse, so the inverse is at index 1.
  const SstDescriptor& inv = out->manifest.manifest.ssts.at(1);
  ASSERT_EQ(inv.kind, SstKind::EdgesInv);
  auto reader = EdgeSstReader::open(store->get(*s.paths().resolve(inv.path))->bytes);
  ASSERT_TRUE(reader);
  std::vector<std::pair<core::NodeId, core::NodeId>> rows;
  auto decoded = reader->decode_all();
  ASSERT_TRUE(decoded);
  for (const EdgeSstRow& r : *decoded) rows.emplace_back(r.key, r.partner);
  // The edges 1 to 9, 2 to 3 and 5 to 3 turn into (9,1), (3,2) and (3,5). Sorting by key and then
  // partner puts the two rows of node 3 first, with 2 ahead of 5.
  EXPECT_EQ(rows, (std::vector<std::pair<core::NodeId, core::NodeId>>{{nid(3), nid(2)}, {nid(3), nid(5)}, {nid(9), nid(1)}}));
}

}  // namespace
}  // namespace velkor::storage
