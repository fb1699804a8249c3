#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/profile.h"
#include "platform/parquet/format.h"
#include "platform/parquet/reader.h"
#include "platform/runtime/tests/forked_child.h"
#include "storage/read/node_predicates.h"
#include "storage/read/node_probe.h"
#include "storage/read/node_tables.h"
#include "storage/sst/nodes/ranged.h"
#include "storage/sst/index_sidecars.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/nodes/writer.h"
#include "storage/manifest/manifest_store.h"
#include "storage/read/tests/read_test_util.h"

namespace velkor::storage {
namespace {

using read_test::job_ended;
using read_test::nid;

core::PropertyMap p(std::initializer_list<std::pair<const std::string, core::PropertyValue>> init) {
  return core::PropertyMap(init);
}

class NodeReads : public read_test::ReadFixture {
 protected:
  void upsert(const std::string& label, const core::NodeId& id, core::PropertyMap props) {
    ASSERT_TRUE(session().upsert_node(label, id, NodeWriteRecord{std::move(props), 1, {}}).has_value());
  }
  void tombstone(const core::NodeId& id) {
    ASSERT_TRUE(session().stage(MemKey::node(id), std::nullopt, session().take_lsn()).has_value());
  }
  void flush(core::Schema schema = {}) {
    auto f = session().flush(std::move(schema));
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
  }

  // Expected answer of a label: id -> property v (none = absent).
  void expect_label(const Snapshot& snap, const std::string& label, std::vector<std::pair<core::NodeId, int64_t>> want) {
    SCOPED_TRACE(label);
    auto scan = snap.scan_label(label);
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    ASSERT_EQ(scan->size(), want.size());
    std::vector<core::NodeId> ids;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*scan)[i].id, want[i].first);
      EXPECT_EQ((*scan)[i].properties, p({{"v", want[i].second}}));
      auto one = snap.lookup_node(label, want[i].first);
      ASSERT_TRUE(one.has_value()) << one.error().to_string();
      ASSERT_TRUE(one->has_value());
      EXPECT_EQ(**one, (*scan)[i]);
      ids.push_back(want[i].first);
    }
    auto batch = snap.batch_lookup_nodes(label, ids);
    ASSERT_TRUE(batch.has_value());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*batch)[i], (*scan)[i]);
  }
  // Publishes a node table of `label` (its declared properties as columns) holding `rows`
  // (ascending ids; none: a tombstone) at fresh LSNs, in row groups of `group_bytes` of records,
  // and reopens the session on it.
  void publish_node_table(const core::LabelDef& label,
                          std::vector<std::pair<core::NodeId, std::optional<core::PropertyMap>>> rows,
                          uint64_t group_bytes = nodes::kRowGroupRecordBytes) {
    const LoadedManifest base = session().manifest();
    const auto& names = base.manifest.label_dict.names();
    const auto at = std::find(names.begin(), names.end(), label.name);
    ASSERT_NE(at, names.end());
    const uint32_t label_id = static_cast<uint32_t>(at - names.begin());
    std::vector<NodeFlushRow> flushed;
    for (auto& [id, props] : rows) {
      const uint64_t lsn = session().take_lsn();
      if (!props) {
        flushed.push_back({std::nullopt, id, lsn});
        continue;
      }
      NodeWriteRecord r{std::move(*props), 1, {label_id}};
      flushed.push_back({*r.to_json(), id, lsn});
    }
    auto out = nodes::write_node_sst(label, flushed, group_bytes);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = label.name;
    d.path = "sst/level0/declared-" + label.name + ".parquet";
    d.size_bytes = out->parquet.size();
    d.row_count = out->row_count;
    d.min_key = out->min_key.bytes();
    d.max_key = out->max_key.bytes();
    d.min_lsn = out->min_lsn;
    d.max_lsn = out->max_lsn;
    d.schema_version_max = out->schema_version_max;
    d.property_stats = out->property_stats;
    d.kind_specific.value = KindSpecificNodes{out->tombstone_count};
    ASSERT_TRUE(store()->put("acme/" + d.path, out->parquet, platform::objstore::PutOptions::overwrite()).has_value());
    Manifest next = Manifest::successor(base.manifest, session().claim().writer_id);
    next.ssts.push_back(d);
    auto committed = manifest::commit(session().store_context(), session().claim(), base, next);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    reopen();
  }
  // The manifest's first table as stored: its object key, its bytes and their Parquet metadata.
  struct StoredTable {
    std::string key;
    platform::Bytes bytes;
    platform::parquet::MetadataPtr metadata;
  };
  StoredTable first_stored_table() {
    StoredTable t{"acme/" + session().manifest().manifest.ssts.at(0).path, {}, nullptr};
    auto stored = store()->get(t.key);
    EXPECT_TRUE(stored.has_value());
    if (!stored) return t;
    t.bytes = stored->bytes;
    auto md = platform::parquet::read_metadata(t.bytes.span());
    EXPECT_TRUE(md.has_value());
    if (md) t.metadata = *md;
    return t;
  }
  void expect_absent(const Snapshot& snap, const std::string& label, const core::NodeId& id) {
    auto one = snap.lookup_node(label, id);
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    EXPECT_FALSE(one->has_value());
  }
};

// Every kind of history a node can have across flushes, commits and staged writes.
TEST_F(NodeReads, LastWriteWinsAcrossMemtableOverlayAndTables) {
  upsert("Person", nid(1), p({{"v", int64_t{1}}}));   // updated after the flush
  upsert("Person", nid(2), p({{"v", int64_t{1}}}));   // deleted after the flush
  upsert("Person", nid(3), p({{"v", int64_t{1}}}));   // relabelled after the flush
  tombstone(nid(4));                                  // deleted, then written again in a later table
  upsert("Person", nid(5), p({{"v", int64_t{5}}}));   // rewritten in the second table
  upsert("Person", nid(7), p({{"v", int64_t{7}}}));   // deleted by a staged write
  flush();
  upsert("Person", nid(4), p({{"v", int64_t{4}}}));
  upsert("Person", nid(5), p({{"v", int64_t{6}}}));
  flush();
  upsert("Person", nid(1), p({{"v", int64_t{2}}}));
  tombstone(nid(2));
  upsert("Org", nid(3), p({{"v", int64_t{3}}}));
  commit();
  tombstone(nid(7));
  upsert("Person", nid(6), p({{"v", int64_t{6}}}));  // staged only

  const auto plain = session().snapshot();
  expect_label(plain, "Person", {{nid(1), 2}, {nid(4), 4}, {nid(5), 6}, {nid(7), 7}});
  expect_label(plain, "Org", {{nid(3), 3}});
  for (auto id : {nid(2), nid(3), nid(6)}) expect_absent(plain, "Person", id);

  const auto pending = session().snapshot_with_pending();
  expect_label(pending, "Person", {{nid(1), 2}, {nid(4), 4}, {nid(5), 6}, {nid(6), 6}});
  expect_absent(pending, "Person", nid(7));

  // The same after the memtable went to a third table.
  flush();
  expect_label(session().snapshot(), "Person", {{nid(1), 2}, {nid(4), 4}, {nid(5), 6}, {nid(6), 6}});
  auto by_id = session().snapshot().lookup_node_by_id(nid(3));
  ASSERT_TRUE(by_id.has_value());
  ASSERT_TRUE(by_id->has_value());
  EXPECT_EQ((*by_id)->labels, std::set<std::string>{"Org"});
}

// The nodes without a label, whichever source their newest version comes from; a label named ""
// is a label like any other.
TEST_F(NodeReads, UnlabelledScanFindsTheNodesWithoutALabel) {
  auto bare = [&](const core::NodeId& id, int64_t v) {
    ASSERT_TRUE(session().upsert_node(std::nullopt, id, NodeWriteRecord{p({{"v", v}}), 1, {}}).has_value());
  };
  bare(nid(1), 1);                                   // stays in the table
  bare(nid(2), 2);                                   // labelled after the flush
  upsert("Person", nid(3), p({{"v", int64_t{3}}}));  // loses its label after the flush
  bare(nid(4), 4);                                   // deleted after the flush
  upsert("", nid(6), p({{"v", int64_t{6}}}));
  flush();
  upsert("Person", nid(2), p({{"v", int64_t{2}}}));
  bare(nid(3), 3);
  tombstone(nid(4));
  bare(nid(5), 5);  // memtable only
  commit();
  for (int pass = 0; pass < 2; ++pass) {  // the second from the table cache
    SCOPED_TRACE(pass);
    const auto snap = session().snapshot();
    auto scan = snap.scan_unlabelled();
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    std::vector<core::NodeId> ids;
    for (const auto& n : *scan) {
      ids.push_back(n.id);
      EXPECT_TRUE(n.labels.empty());
    }
    EXPECT_EQ(ids, (std::vector<core::NodeId>{nid(1), nid(3), nid(5)}));
    const std::vector<PropertyPredicate> v_above_2{PropertyPredicate::gt("v", StatScalar::int64(2))};
    auto some = snap.scan_unlabelled(v_above_2, std::vector<std::string>{});
    ASSERT_TRUE(some.has_value());
    ASSERT_EQ(some->size(), 2u);
    EXPECT_EQ((*some)[0].id, nid(3));
    EXPECT_TRUE((*some)[0].properties.empty());
    expect_label(snap, "", {{nid(6), 6}});
    expect_label(snap, "Person", {{nid(2), 2}});
  }
}

TEST_F(NodeReads, PredicatesAreTestedBeforeProjectionOnTablesAndMemtable) {
  upsert("N", nid(1), p({{"a", int64_t{1}}, {"b", "x"}}));
  upsert("N", nid(2), p({{"a", int64_t{2}}, {"b", "y"}}));
  upsert("N", nid(3), p({{"a", int64_t{1}}, {"b", "z"}}));  // matches in the table, not any more after
  flush();
  upsert("N", nid(3), p({{"a", int64_t{2}}, {"b", "z"}}));
  upsert("N", nid(4), p({{"a", int64_t{1}}, {"b", "w"}}));
  commit();
  const std::vector<PropertyPredicate> a_is_1{PropertyPredicate::eq("a", StatScalar::int64(1))};
  auto scan = session().snapshot().scan_label("N", a_is_1, std::vector<std::string>{"b"});
  ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
  ASSERT_EQ(scan->size(), 2u);
  EXPECT_EQ((*scan)[0].id, nid(1));
  EXPECT_EQ((*scan)[0].properties, p({{"b", "x"}}));
  EXPECT_EQ((*scan)[1].id, nid(4));
  EXPECT_EQ((*scan)[1].properties, p({{"b", "w"}}));
  auto none = session().snapshot().scan_label("N", {}, std::vector<std::string>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 4u);
  EXPECT_TRUE(none->front().properties.empty());
}

// With one table and nothing in memory, a scan passes over the rows that fail its predicates
// without merging; as scanned nodes, as visited columns, and beside a second table that holds
// none of the label's rows but newer versions of its nodes, the same nodes pass, with the same
// values.
TEST_F(NodeReads, LoneTableScanTestsEveryRow) {
  const core::PropertyValue vs[] = {core::PropertyValue(int64_t{1}), core::PropertyValue(2.5),
                                    core::PropertyValue(int64_t{4}), core::PropertyValue(std::string("1")),
                                    core::PropertyValue(), core::PropertyValue(-1.0)};
  for (uint8_t i = 0; i < std::size(vs); ++i) upsert("N", nid(i + 1), p({{"v", vs[i]}}));
  upsert("N", nid(9), p({}));
  flush();
  const std::vector<PropertyPredicate> at_most_3{*PropertyPredicate::number_at_most("v", 3.0)};
  auto scanned = [&](const Snapshot& snap) {
    std::vector<core::NodeId> ids, visited;
    std::vector<core::PropertyValue> values, visited_values;
    auto scan = snap.scan_label("N", at_most_3, std::vector<std::string>{"v"});
    EXPECT_TRUE(scan.has_value());
    for (const auto& n : scan.value_or(std::vector<NodeView>{})) {
      ids.push_back(n.id);
      const core::PropertyValue* v = n.properties.find("v");
      values.push_back(v ? *v : core::PropertyValue());
    }
    auto ok = snap.visit_label_columns("N", at_most_3, {"v"},
                                       [&](const core::NodeId& id, std::span<const core::PropertyValue* const> v) {
                                         visited.push_back(id);
                                         visited_values.push_back(v[0] ? *v[0] : core::PropertyValue());
                                       });
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(ids, visited);
    EXPECT_EQ(values, visited_values);
    return ids;
  };
  EXPECT_EQ(scanned(session().snapshot()), (std::vector<core::NodeId>{nid(1), nid(2), nid(6)}));
  // A newer table: node 2 moves to another label, node 6 is deleted.
  upsert("M", nid(2), p({{"v", int64_t{0}}}));
  tombstone(nid(6));
  flush();
  EXPECT_EQ(scanned(session().snapshot()), (std::vector<core::NodeId>{nid(1)}));
}

// A label scan keeps each table's label rows and property columns in the table cache. They
// belong to one immutable table, so later commits, deletions, relabellings and flushes must show
// through them: the merge with memory and the probes of the other tables decide.
TEST_F(NodeReads, CachedLabelScansFollowLaterWrites) {
  for (uint8_t i = 1; i <= 4; ++i) upsert("Person", nid(i), p({{"v", int64_t{1}}, {"w", int64_t{i}}}));
  upsert("Org", nid(9), p({{"v", int64_t{1}}}));
  flush();
  const std::vector<PropertyPredicate> v_is_1{PropertyPredicate::eq("v", StatScalar::int64(1))};
  const std::vector<std::string> only_w{"w"};
  // (id, w) of the Person nodes whose v is 1, through the cached columns and whole rows alike.
  auto check = [&](std::vector<std::pair<core::NodeId, int64_t>> want) {
    for (bool cached : {true, false}) {
      SCOPED_TRACE(cached ? "table cache" : "no table cache");
      auto snap = session().snapshot();
      if (!cached) snap.set_sst_cache(nullptr);
      for (const auto& projection : {std::optional<std::vector<std::string>>(only_w),
                                     std::optional<std::vector<std::string>>()}) {
        auto scan = snap.scan_label("Person", v_is_1, projection);
        ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
        ASSERT_EQ(scan->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*scan)[i].id, want[i].first);
          EXPECT_EQ((*scan)[i].labels, std::set<std::string>{"Person"});
          const core::PropertyValue* w = (*scan)[i].properties.find("w");
          ASSERT_NE(w, nullptr);
          EXPECT_EQ(*w, core::PropertyValue(want[i].second));
          EXPECT_EQ((*scan)[i].properties.size(), projection ? 1u : 2u);
        }
      }
    }
  };
  const auto& cache = session().sst_cache();
  check({{nid(1), 1}, {nid(2), 2}, {nid(3), 3}, {nid(4), 4}});
  const LabelScanCounters first = cache->label_scan_counters();
  EXPECT_EQ(first.inserts, 3u);  // the rows, the v column, the w column
  check({{nid(1), 1}, {nid(2), 2}, {nid(3), 3}, {nid(4), 4}});
  EXPECT_EQ(cache->label_scan_counters().inserts, first.inserts);
  EXPECT_GT(cache->label_scan_counters().hits, first.hits);

  // Committed after the cache was filled: an update that fails the predicate, a deletion, a
  // relabelling, a new node.
  upsert("Person", nid(1), p({{"v", int64_t{2}}, {"w", int64_t{1}}}));
  tombstone(nid(2));
  upsert("Org", nid(3), p({{"v", int64_t{1}}, {"w", int64_t{3}}}));
  upsert("Person", nid(5), p({{"v", int64_t{1}}, {"w", int64_t{5}}}));
  commit();
  check({{nid(4), 4}, {nid(5), 5}});
  // The same versions in a second table: the first table's cached rows are hidden by its
  // tombstone, its Org row and its failing row, which the Person rows of that table do not hold.
  flush();
  check({{nid(4), 4}, {nid(5), 5}});
  upsert("Person", nid(2), p({{"v", int64_t{1}}, {"w", int64_t{7}}}));  // back after its deletion
  commit();
  check({{nid(2), 7}, {nid(4), 4}, {nid(5), 5}});
}

TEST_F(NodeReads, LookupsAreRememberedPerSnapshotAndPerVersion) {
  upsert("Person", nid(1), p({{"v", int64_t{1}}}));
  flush();
  auto count = [](core::profile::Label label) { return core::profile::stat(label).value_or(core::profile::ProfileStat{}).count; };
  const uint64_t l1 = count(core::profile::Label::SnapshotLookupNodeL1Hit), l2 = count(core::profile::Label::SnapshotLookupNodeL2Hit);
  {
    auto snap = session().snapshot();
    ASSERT_TRUE(snap.lookup_node("Person", nid(1)).value().has_value());
    ASSERT_TRUE(snap.lookup_node("Person", nid(1)).value().has_value());
    EXPECT_FALSE(snap.lookup_node("Org", nid(1)).value().has_value());  // absence is cached too
  }
  EXPECT_EQ(count(core::profile::Label::SnapshotLookupNodeL1Hit), l1 + 1);
  auto again = session().snapshot();
  EXPECT_FALSE(again.lookup_node("Org", nid(1)).value().has_value());
  EXPECT_EQ(count(core::profile::Label::SnapshotLookupNodeL2Hit), l2 + 1);
  EXPECT_EQ(session().node_cache()->size(), 2u);
  // A staged write is seen by a pending snapshot, which bypasses the shared node cache.
  upsert("Person", nid(1), p({{"v", int64_t{9}}}));
  auto pending = session().snapshot_with_pending();
  EXPECT_EQ(pending.node_cache(), nullptr);
  EXPECT_EQ(pending.lookup_node("Person", nid(1)).value()->properties, p({{"v", int64_t{9}}}));
}

// Every cache hit counts in the process-wide profile table, so a thread of the parent may be
// inside it at a fork: the fork waits for it, and the child's lookups find the table free.
TEST_F(NodeReads, ForkedChildLooksUpWhileAnotherThreadHeldTheProfileTable) {
  using core::profile::Label;
  upsert("Person", nid(1), p({{"v", int64_t{1}}}));
  flush();
  ASSERT_TRUE(session().snapshot().lookup_node("Person", nid(1)).value().has_value());  // now in the node cache
  auto count = [](Label label) { return core::profile::stat(label).value_or(core::profile::ProfileStat{}).count; };
  std::promise<void> held;
  std::thread holder([&held] {
    auto lock = core::profile::hold_table_for_testing();
    held.set_value();
    // Long enough that the fork below comes while the lock is held; a fork waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  held.get_future().wait();
  const int child = platform::runtime::testing::in_forked_child([&] {
    const uint64_t l1 = count(Label::SnapshotLookupNodeL1Hit), l2 = count(Label::SnapshotLookupNodeL2Hit);
    auto snap = session().snapshot();
    for (int i = 0; i < 2; ++i) {
      auto node = snap.lookup_node("Person", nid(1));
      if (!node || !*node || (*node)->properties != p({{"v", int64_t{1}}})) return 1;
    }
    return count(Label::SnapshotLookupNodeL2Hit) == l2 + 1 && count(Label::SnapshotLookupNodeL1Hit) == l1 + 1 ? 0 : 2;
  });
  holder.join();
  EXPECT_EQ(child, 0) << "-1: the child waited for good";
}

TEST_F(NodeReads, PropertyLookupScansOnceThenAnswersFromTheIndexCacheUntilCommit) {
  upsert("Person", nid(1), p({{"email", "a"}}));
  upsert("Person", nid(2), p({{"email", int64_t{5}}}));
  commit();
  auto snap = session().snapshot();
  auto found = snap.lookup_node_by_property("Person", "email", "a");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, nid(1));
  EXPECT_FALSE(snap.lookup_node_by_property("Person", "email", "5").value().has_value());  // only Str values
  EXPECT_EQ(session().sidecar_indexes()->size(), 1u);
  upsert("Person", nid(3), p({{"email", "b"}}));
  commit();
  EXPECT_EQ(session().sidecar_indexes()->size(), 0u);
  EXPECT_EQ(session().snapshot().lookup_node_by_property("Person", "email", "b").value()->id, nid(3));
}

// Side-cars only propose candidates: every candidate's newest version is checked, and every
// candidate that still holds the value is kept (not only the one of the newest table).
TEST_F(NodeReads, UniqueSideCarCandidatesAreSettledByTheirNewestVersion) {
  upsert("Person", nid(1), p({{"email", "a"}}));
  flush();
  upsert("Person", nid(2), p({{"email", "a"}}));
  flush();
  // Give both tables a unique index for "email", as a writer declaring it unique would.
  {
    const LoadedManifest base = session().manifest();
    Manifest next = Manifest::successor(base.manifest, session().claim().writer_id);
    const core::NodeId holders[] = {nid(1), nid(2)};
    size_t i = 0;
    for (auto& sst : next.ssts) {
      if (sst.kind != SstKind::Nodes) continue;
      const std::string path = "sst/level0/unique-" + std::to_string(i) + ".bin";
      auto body = sidecars::encode_unique_index(UniqueIndex{{"a", holders[i++]}});
      ASSERT_TRUE(store()->put("acme/" + path, body, {}).has_value());
      sst.unique_property_indices.push_back({"email", path, body.size(), 1});
    }
    ASSERT_EQ(i, 2u);
    ASSERT_TRUE(manifest::commit(session().store_context(), session().claim(), base, next).has_value());
    reopen();
  }
  upsert("Person", nid(2), p({{"email", "z"}}));  // the newest table's holder moved on
  commit();
  auto snap = session().snapshot();
  EXPECT_EQ(snap.sidecar_indexes()->size(), 0u);
  auto a = snap.lookup_node_by_property("Person", "email", "a");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->id, nid(1));
  EXPECT_EQ(snap.sidecar_indexes()->size(), 0u);  // the side-car path fills no cache
  EXPECT_EQ(snap.lookup_node_by_property("Person", "email", "z").value()->id, nid(2));
  // The unique probe sees the same, and skips the excluded node.
  auto holder = session().property_holders("Person", "email", core::PropertyValue("a"), nid(2));
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(*holder, nid(1));
  EXPECT_FALSE(session().property_holders("Person", "email", core::PropertyValue("a"), nid(1)).value().has_value());
  EXPECT_FALSE(session().property_holders("Person", "email", core::PropertyValue(std::nan("")), std::nullopt).value());
}

TEST_F(NodeReads, EqualitySideCarsServeManyNodeLookups) {
  core::Schema schema;
  auto def = core::PropertyDef::from_repr(core::PropertyDefRepr{"tag", core::DataType{core::DataType::Kind::Utf8}, true, false, true});
  ASSERT_TRUE(def.has_value());
  schema.labels.emplace("Note", core::LabelDef{"Note", {*def}});
  upsert("Note", nid(1), p({{"tag", "x"}}));
  upsert("Note", nid(2), p({{"tag", "x"}}));
  upsert("Other", nid(3), p({{"tag", "x"}}));
  flush(schema);
  ASSERT_FALSE(session().manifest().manifest.ssts.at(0).equality_property_indices.empty());
  upsert("Note", nid(2), p({{"tag", "y"}}));  // no longer holds it
  upsert("Note", nid(4), p({{"tag", "x"}}));  // newly holds it
  commit();
  auto found = session().snapshot().lookup_nodes_by_property("Note", "tag", "x");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, nid(1));
  EXPECT_EQ((*found)[1].id, nid(4));
  // A damaged side-car fails the lookup.
  corrupt("acme/" + session().manifest().manifest.ssts.at(0).equality_property_indices.at(0).path, 0);
  auto fresh = session().snapshot();
  fresh.set_sst_cache(nullptr);  // the session's cache still holds the good bytes
  auto bad = fresh.lookup_nodes_by_property("Note", "tag", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("invariant violation: equality-index compact decode: "))
      << bad.error().to_string();
}

// The numeric equality read finds exactly the nodes of the label whose newest version holds an
// I64 or F64 of that value as a double: declared Int64 and Float64 columns, undeclared values in
// the overflow text, rewrites and tombstones in a later table and in memory, other labels.
TEST_F(NodeReads, NumericEqualityAgreesWithTheScan) {
  core::Schema schema;
  auto i = core::PropertyDef::from_repr(core::PropertyDefRepr{"i", core::DataType{core::DataType::Kind::Int64}, true, false, true});
  auto f = core::PropertyDef::from_repr(core::PropertyDefRepr{"f", core::DataType{core::DataType::Kind::Float64}, true, false, false});
  ASSERT_TRUE(i.has_value() && f.has_value());
  schema.labels.emplace("Person", core::LabelDef{"Person", {*i, *f}});
  // The last value is an integer whose nearest double is 2^53.
  const core::PropertyValue values[] = {int64_t{1}, 1.0,     int64_t{2}, -0.0, int64_t{0}, std::nan(""), std::string("1"),
                                        true,       (int64_t{1} << 53) + 1};
  for (uint8_t n = 0; n < 27; ++n) {
    const auto& v = values[n % 9];
    const bool typed_int = v.get_if<int64_t>() && n % 3 == 0, typed_float = v.get_if<double>() && n % 3 == 0;
    core::PropertyMap props{{"k", int64_t{n}}};
    props.insert(typed_int ? "i" : typed_float ? "f" : "u", v);
    upsert(n % 5 == 4 ? "Org" : "Person", nid(n), std::move(props));
  }
  flush(schema);
  upsert("Person", nid(1), p({{"u", int64_t{2}}}));
  tombstone(nid(2));
  upsert("Org", nid(8), p({{"u", int64_t{1}}}));
  flush(schema);
  upsert("Person", nid(3), p({{"i", int64_t{1}}}));
  tombstone(nid(16));
  commit();
  upsert("Person", nid(10), p({{"f", 2.0}}));  // staged only

  size_t found = 0;
  for (auto [pending, ranged] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    const Snapshot whole = pending ? session().snapshot_with_pending() : session().snapshot();
    auto all = whole.scan_label("Person");
    ASSERT_TRUE(all.has_value());
    Snapshot snap = pending ? session().snapshot_with_pending() : session().snapshot();
    if (ranged) {
      snap.set_sst_cache(nullptr);
      snap.set_ranged_read_override(true);
    }
    for (const char* property : {"i", "f", "u", "none"}) {
      for (double key : {1.0, 2.0, 0.0, -0.0, std::nan(""), 5.0, 9007199254740992.0}) {
        SCOPED_TRACE(testing::Message() << property << " = " << key << (pending ? " pending" : "")
                                        << (ranged ? " ranged" : ""));
        std::vector<NodeView> want;
        for (const NodeView& n : *all) {
          const core::PropertyValue* v = n.properties.find(property);
          const double* d = v ? v->get_if<double>() : nullptr;
          const int64_t* k = v ? v->get_if<int64_t>() : nullptr;
          if ((d && *d == key) || (k && static_cast<double>(*k) == key)) want.push_back(n);
        }
        const double keys[] = {key};
        auto got = snap.nodes_by_numeric_property("Person", property, keys);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, want);
        found += want.size();
      }
    }
  }
  EXPECT_GE(found, 40u);
}

TEST_F(NodeReads, RangedReadsOfLargeTablesAgreeWithWholeReads) {
  for (uint8_t i = 1; i <= 20; ++i) upsert("P", nid(i), p({{"v", int64_t{i}}}));
  flush();
  tombstone(nid(3));
  flush();
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged);
    auto snap = session().snapshot();
    snap.set_sst_cache(nullptr);
    snap.set_ranged_read_override(ranged);
    auto five = snap.lookup_node("P", nid(5));
    ASSERT_TRUE(five.has_value()) << five.error().to_string();
    ASSERT_TRUE(five->has_value());
    EXPECT_EQ((*five)->properties, p({{"v", int64_t{5}}}));
    EXPECT_FALSE(snap.lookup_node("P", nid(3)).value().has_value());
    EXPECT_FALSE(snap.lookup_node("P", nid(30)).value().has_value());
  }
}

// A table opened by ranges keeps the blocks it fetched with it, and the table cache weighs them
// with the decoded table: what it holds through its source is held as surely as a whole read's
// bytes.
TEST_F(NodeReads, RangedTableWeighsTheBlocksItHolds) {
  for (uint8_t i = 1; i <= 20; ++i) upsert("P", nid(i), p({{"v", int64_t{i}}}));
  flush();
  auto snap = session().snapshot();
  snap.set_sst_cache(std::make_shared<SstCache>(uint64_t{1} << 30));
  snap.set_ranged_read_override(true);
  const SstDescriptor& sst = session().manifest().manifest.ssts.at(0);
  auto table = read::open_node_table(snap, sst);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  const auto& source = (*table)->table.source;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->held_bytes(), 0u);  // the footer only, not kept as blocks
  const uint64_t before = SstCache::weigh(**table);
  ASSERT_TRUE(source->read_range(0, sst.size_bytes).has_value());
  EXPECT_EQ(source->held_bytes(), sst.size_bytes);
  EXPECT_EQ(SstCache::weigh(**table) - before, sst.size_bytes);
  // A lookup through the opened table reads from the blocks held: the same answer, nothing more.
  auto five = snap.lookup_node("P", nid(5));
  ASSERT_TRUE(five.has_value() && five->has_value());
  EXPECT_EQ((*five)->properties, p({{"v", int64_t{5}}}));
  EXPECT_EQ(source->held_bytes(), sst.size_bytes);
}

// An ask of an overflow property finds its candidates through the table's pages and leaves the
// label's column unbuilt; asks that go on build it (rent-or-buy) from the columns that hold the
// label's rows alone, a page window at a time: no row group is decoded whole. Every ask answers
// the same. Some Org rows are large enough to fill data
// pages of their own, which neither the walk nor the build reads.
TEST_F(NodeReads, NumericAsksBuildTheColumnOnceTheyHaveCostAsMuchOrInTheBackground) {
  for (uint8_t n = 0; n < 20; ++n) {
    const bool person = n % 3 == 0, big = n % 3 == 1;
    upsert(person ? "Person" : "Org", nid(n),
           p({{"u", int64_t{n % 4}}, {"w", std::string(big ? (1 << 20) + n : n, static_cast<char>('a' + n % 26))}}));
  }
  flush();
  const SstDescriptor& sst = session().manifest().manifest.ssts.at(0);
  {
    auto table = read::open_node_table(session().snapshot(), sst);
    ASSERT_TRUE(table.has_value());
    auto pages = nodes::column_page_rows((*table)->table, 0, nodes::kOverflowColumn);
    ASSERT_TRUE(pages.has_value() && pages->has_value());
    ASSERT_GT((*pages)->size(), 6u);  // the fixture holds many pages
  }
  const std::string key = "acme/" + sst.path;
  auto all = session().snapshot().scan_label("Person");
  ASSERT_TRUE(all.has_value());
  // A snapshot of its own, so that the asks meet the table undecoded: the first one decodes the
  // labels of every row and reads the overflow objects of the label's, which is more than the
  // build's one step a row, so the second ask builds.
  auto snap = session().snapshot();
  snap.set_sst_cache(nullptr);
  std::vector<bool> built;
  for (int ask = 0; ask < 4; ++ask) {
    SCOPED_TRACE(ask);
    const double keys[] = {static_cast<double>(ask % 4)};
    auto got = snap.nodes_by_numeric_property("Person", "u", keys);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<NodeView> want;
    for (const NodeView& n : *all) {
      if (*n.properties.find("u") == core::PropertyValue(int64_t{ask % 4})) want.push_back(n);
    }
    EXPECT_EQ(*got, want);
    built.push_back(snap.cached_label_column(key, "Person", "u") != nullptr);
    auto table = read::open_node_table(snap, sst);
    ASSERT_TRUE(table.has_value());
    for (size_t g = 0; g < (*table)->group_count(); ++g) EXPECT_EQ((*table)->decoded_group(g), nullptr) << g;
  }
  EXPECT_EQ(built, (std::vector<bool>{false, true, true, true}));
  auto rows = snap.cached_label_rows(key, "Person");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rows.size(), all->size());
  // Where the groups are decoded whole already, a walk would read what the build reads: the first
  // ask builds.
  auto decoded = session().snapshot();
  decoded.set_sst_cache(nullptr);
  auto table = read::open_node_table(decoded, sst);
  ASSERT_TRUE(table.has_value());
  for (size_t g = 0; g < (*table)->group_count(); ++g) ASSERT_TRUE((*table)->group(g).has_value());
  const double one[] = {1.0};
  ASSERT_TRUE(decoded.nodes_by_numeric_property("Person", "u", one).has_value());
  EXPECT_NE(decoded.cached_label_column(key, "Person", "u"), nullptr);
  // With the session's table cache, the first ask that walks also has the session build the
  // column in the background, for the asks after it.
  reopen();
  auto cached = session().snapshot();
  ASSERT_EQ(cached.cached_label_column(key, "Person", "u"), nullptr);
  auto got = cached.nodes_by_numeric_property("Person", "u", one);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(job_ended(session().background_work().listing));
  EXPECT_NE(session().snapshot().cached_label_column(key, "Person", "u"), nullptr);
  auto again = session().snapshot().nodes_by_numeric_property("Person", "u", one);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *got);
}

// The walk of an overflow property reads its windows side by side, yet reports what a serial walk
// meets first: with two damaged pages holding Person rows, the earlier page's error, whichever
// window fails first. The damages word their errors apart: a flipped body byte fails the page's
// checksum, a header announcing one byte less than the page decompresses to fails its size.
TEST_F(NodeReads, NumericWalkReportsTheFirstDamagedPageInRowOrder) {
  namespace pq = platform::parquet;
  for (uint8_t n = 0; n < 20; ++n) {
    const bool person = n % 3 == 0, big = n % 3 == 1;
    upsert(person ? "Person" : "Org", nid(n),
           p({{"u", int64_t{n % 4}}, {"w", std::string(big ? (1 << 20) + n : n, static_cast<char>('a' + n % 26))}}));
  }
  flush();
  const auto [key, original, md] = first_stored_table();
  ASSERT_NE(md, nullptr);
  const size_t leaf = *md->find_leaf(nodes::kOverflowColumn);
  auto bounds = pq::chunk_page_rows(original, *md, 0, leaf);
  ASSERT_TRUE(bounds.has_value() && bounds->has_value());
  // The data pages of the overflow chunk: where each header starts, and whether it holds a
  // Person row (rows ascend by id: row r is node r).
  struct Page {
    size_t at;
    bool person;
  };
  std::vector<Page> pages;
  for (size_t pos = md->chunk_range(0, leaf).offset, k = 0; k + 1 < (*bounds)->size(); ++k) {
    auto h = pq::decode_page_header(original.span().subspan(pos));
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->first.type, pq::PageType::DataPageV2);  // no dictionary for the overflow objects
    bool person = false;
    for (int64_t r = (**bounds)[k]; r < (**bounds)[k + 1]; ++r) person = person || r % 3 == 0;
    pages.push_back({pos, person});
    pos += h->second + static_cast<size_t>(h->first.compressed_page_size);
  }
  std::vector<size_t> person_pages;
  for (size_t k = 0; k < pages.size(); ++k) {
    if (pages[k].person) person_pages.push_back(k);
  }
  ASSERT_GE(person_pages.size(), 3u);
  enum class Damage { Checksum, Size };
  auto damage = [&](std::vector<uint8_t>& bytes, size_t page, Damage how) {
    const size_t at = pages[page].at;
    auto h = pq::decode_page_header(std::span<const uint8_t>(bytes).subspan(at));
    ASSERT_TRUE(h.has_value());
    if (how == Damage::Checksum) {
      bytes[at + h->second + 1] ^= 0x40;
      return;
    }
    pq::PageHeader shorter = h->first;
    --shorter.uncompressed_page_size;
    std::vector<uint8_t> header;
    pq::encode_page_header(shorter, header);
    ASSERT_EQ(header.size(), h->second);  // the same width: the body stays where it was
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
  };
  // The error of the first ask of `Person.u = 1` over the table stored as `bytes`.
  auto ask_stored = [&](std::vector<uint8_t> bytes, bool ranged) -> std::string {
    EXPECT_TRUE(store()->put(key, platform::Bytes(std::move(bytes)), platform::objstore::PutOptions::overwrite()).has_value());
    auto snap = session().snapshot();
    snap.set_sst_cache(nullptr);
    snap.set_ranged_read_override(ranged);
    const double keys[] = {1.0};
    auto got = snap.nodes_by_numeric_property("Person", "u", keys);
    EXPECT_FALSE(got.has_value());
    return got ? std::string() : got.error().to_string();
  };
  // ... over the table damaged so.
  auto ask = [&](std::vector<std::pair<size_t, Damage>> damages, bool ranged) {
    std::vector<uint8_t> bytes(original.span().begin(), original.span().end());
    for (auto [page, how] : damages) damage(bytes, page, how);
    return ask_stored(std::move(bytes), ranged);
  };
  ASSERT_NE(session().snapshot().pool(), nullptr);
  // Neighbouring windows are read at once; a distant one after many others.
  for (auto [early, late] : {std::pair{person_pages[0], person_pages[1]}, {person_pages[1], person_pages.back()}})
  for (bool ranged : {false, true}) {
    for (auto [first, second] : {std::pair{Damage::Checksum, Damage::Size}, {Damage::Size, Damage::Checksum}}) {
      SCOPED_TRACE(testing::Message() << "pages " << early << ", " << late << (ranged ? " ranged " : " whole ")
                                      << static_cast<int>(first));
      const std::string alone = ask({{early, first}}, ranged), later_alone = ask({{late, second}}, ranged);
      ASSERT_NE(alone, later_alone);
      EXPECT_NE(alone.find(first == Damage::Checksum ? "page checksum mismatch" : "decompressed page size mismatch"),
                std::string::npos)
          << alone;
      EXPECT_EQ(ask({{early, first}, {late, second}}, ranged), alone);
      EXPECT_EQ(ask({{late, second}, {early, first}}, ranged), alone);
    }
  }
  // The node_id column and the overflow column's page bounds are read side by side; a serial
  // walk meets the node_id column first, so with both damaged its error is the one reported.
  const size_t id_leaf = *md->find_leaf(nodes::kNodeIdColumn);
  auto ask_bytes = [&](bool ids, bool bounds_header, bool ranged) {
    std::vector<uint8_t> bytes(original.span().begin(), original.span().end());
    if (ids) {
      const size_t at = md->chunk_range(0, id_leaf).offset;
      auto h = pq::decode_page_header(std::span<const uint8_t>(bytes).subspan(at));
      EXPECT_TRUE(h.has_value());
      if (h) bytes[at + h->second + 1] ^= 0x40;
    }
    if (bounds_header) bytes[md->chunk_range(0, leaf).offset] = 0xFF;  // no page header decodes
    return ask_stored(std::move(bytes), ranged);
  };
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "whole");
    const std::string ids_alone = ask_bytes(true, false, ranged), bounds_alone = ask_bytes(false, true, ranged);
    EXPECT_NE(ids_alone.find("page checksum mismatch"), std::string::npos) << ids_alone;
    EXPECT_NE(ids_alone, bounds_alone);
    // Asked a few times: whichever read ends first.
    for (int again = 0; again < 4; ++again) EXPECT_EQ(ask_bytes(true, true, ranged), ids_alone) << bounds_alone;
  }
}

// Lookups of many ids read ahead, a row group's rows together, and answer what lookups one by
// one answer; over a damaged page they fail with the error the lookups in turn meet first,
// whether the table is read whole or by ranges and wherever the damage lies.
TEST_F(NodeReads, ReadAheadAnswersAndFailsAsLookupsInTurn) {
  namespace pq = platform::parquet;
  constexpr uint8_t kNodes = 24;
  for (uint8_t n = 0; n < kNodes; ++n) {
    upsert(n % 3 == 1 ? "Org" : "Person", nid(n),
           p({{"u", int64_t{n}}, {"w", std::string(n % 4 == 0 ? (1 << 20) + n : n, static_cast<char>('a' + n))}}));
  }
  flush();
  const auto [key, original, md] = first_stored_table();
  ASSERT_NE(md, nullptr);
  const pq::ByteRange chunk = md->chunk_range(0, *md->find_leaf(nodes::kOverflowColumn));
  std::vector<core::NodeId> ids;
  for (uint8_t n = 0; n < kNodes; ++n) ids.push_back(nid(n));
  // What the lookups answer, in turn or together: the answers, or the first error's text.
  auto answers = [&](bool together, bool ranged) -> std::string {
    auto snap = session().snapshot();
    snap.set_sst_cache(nullptr);
    snap.set_ranged_read_override(ranged);
    read::NodeProbe probe(snap, "Person", {"u"});
    std::vector<std::optional<NodeView>> found;
    if (together) {
      auto got = probe.lookup_ascending(ids);
      if (!got) return got.error().to_string();
      found = std::move(*got);
    } else {
      for (const core::NodeId& n : ids) {
        auto got = probe.lookup(n);
        if (!got) return got.error().to_string();
        found.push_back(std::move(*got));
      }
    }
    std::string out;
    for (const auto& v : found) out += v ? std::to_string(*v->properties.find("u")->get_if<int64_t>()) + " " : "- ";
    return out;
  };
  std::string undamaged;
  for (uint8_t n = 0; n < kNodes; ++n) undamaged += n % 3 == 1 ? "- " : std::to_string(n) + " ";
  // No damage, then a byte flipped early, midway and late in the overflow texts.
  const std::optional<uint64_t> damages[] = {std::nullopt, chunk.offset + 40, chunk.offset + chunk.length / 2,
                                             chunk.offset + chunk.length - 40};
  for (const auto& at : damages) {
    SCOPED_TRACE(at ? static_cast<int64_t>(*at - chunk.offset) : -1);
    std::vector<uint8_t> bytes(original.span().begin(), original.span().end());
    if (at) bytes[*at] ^= 0x40;
    ASSERT_TRUE(store()->put(key, platform::Bytes(std::move(bytes)), platform::objstore::PutOptions::overwrite()).has_value());
    for (bool ranged : {false, true}) {
      SCOPED_TRACE(ranged);
      const std::string in_turn = answers(false, ranged);
      if (!at) {
        EXPECT_EQ(in_turn, undamaged);
      } else {
        EXPECT_NE(in_turn, undamaged);
      }
      EXPECT_EQ(answers(true, ranged), in_turn);
    }
  }
}

// A probe answers what `lookup_node` answers, cut to the wanted properties, whether its table
// answers row by row or from the label's listed rows. The small label is listed by the probe
// itself; the few lookups the large label gets read their rows alone and leave its listing to
// the session's background job, which the second pass finds in the table cache.
TEST_F(NodeReads, ProbesAnswerAsLookupsAndListRarelyMetLabelsInTheBackground) {
  auto id = [](uint8_t label, uint16_t i) {
    std::array<uint8_t, 16> b{};
    b[0] = label;
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    return core::NodeId(b);
  };
  constexpr uint16_t kPersons = 200, kPosts = 2000;  // a probe lists after 64 and 250 lookups
  for (uint16_t i = 0; i < kPersons; ++i) upsert("Person", id(1, i), p({{"v", int64_t{i}}, {"w", "x"}}));
  for (uint16_t i = 0; i < kPosts; ++i) upsert("Post", id(2, i), p({{"v", int64_t{i}}, {"w", "y"}}));
  flush();
  // Newer than the table: a changed value, a deletion, a relabelling, a node only in memory.
  upsert("Person", id(1, 3), p({{"v", int64_t{-3}}}));
  tombstone(id(1, 4));
  upsert("Org", id(1, 5), p({{"v", int64_t{5}}}));
  upsert("Person", id(1, 999), p({{"v", int64_t{999}}}));
  upsert("Post", id(2, 7), p({{"w", "z"}}));
  commit();
  const std::string key = "acme/" + session().manifest().manifest.ssts.at(0).path;

  std::vector<core::NodeId> persons, posts;
  for (uint16_t i = 0; i < kPersons; ++i) persons.push_back(id(1, i));
  persons.push_back(id(1, 999));
  persons.push_back(id(2, 1));  // another label's node
  for (uint16_t i = 0; i < 100; ++i) posts.push_back(id(2, static_cast<uint16_t>(i * 7)));
  for (int pass : {0, 1}) {
    SCOPED_TRACE(pass);
    auto snap = session().snapshot();
    auto expected = [&](const std::string& label, const core::NodeId& n) {
      auto one = snap.lookup_node(label, n);
      EXPECT_TRUE(one.has_value());
      std::optional<NodeView> view = one.value_or(std::nullopt);
      if (view) read::keep_properties(view->properties, {"v"});
      return view;
    };
    read::NodeProbe person_probe(snap, "Person", {"v"});
    for (const core::NodeId& n : persons) {
      auto got = person_probe.lookup(n);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, expected("Person", n));
    }
    read::NodeProbe post_probe(snap, "Post", {"v"});
    auto got = post_probe.lookup_ascending(posts);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    for (size_t k = 0; k < posts.size(); ++k) EXPECT_EQ((*got)[k], expected("Post", posts[k]));
    EXPECT_NE(snap.cached_label_rows(key, "Person"), nullptr);
    ASSERT_TRUE(job_ended(session().background_work().listing));
    EXPECT_NE(session().snapshot().cached_label_rows(key, "Post"), nullptr);
    EXPECT_NE(session().snapshot().cached_label_column(key, "Post", "v"), nullptr);
  }
}

// A read of some properties (none: the labels alone) decodes only the columns they may come
// from, and answers what a whole read cut to them answers: declared and overflow values,
// tombstones, versions across tables, memory on
// top; whether each read is the table's first (a row alone), among many (page windows, then
// the columns over the whole group), whole or by ranges. A probe that wants nothing answers the
// same way.
TEST_F(NodeReads, NarrowReadsAnswerAsWholeReadsCut) {
  core::Schema schema;
  auto i = core::PropertyDef::from_repr(core::PropertyDefRepr{"i", core::DataType{core::DataType::Kind::Int64}, true, false, false});
  ASSERT_TRUE(i.has_value());
  schema.labels.emplace("Person", core::LabelDef{"Person", {*i}});
  constexpr uint8_t kNodes = 60;
  for (uint8_t n = 0; n < kNodes; ++n) {
    core::PropertyMap props;
    if (n % 3 != 0) props.insert("i", int64_t{n});
    if (n % 2 == 0) props.insert("u", std::string(n % 7, 'u'));
    upsert(n % 5 == 4 ? "Org" : "Person", nid(n), std::move(props));
  }
  flush(schema);
  // A second table: rewrites (one to another label, one without properties), tombstones.
  for (uint8_t n = 0; n < kNodes; n += 4) tombstone(nid(n));
  upsert("Org", nid(1), p({{"u", int64_t{-1}}}));
  upsert("Person", nid(5), {});
  upsert("Person", nid(7), p({{"i", int64_t{70}}, {"u", "seven"}}));
  flush(schema);
  // A table with `i` as a declared column: values there and in the overflow object, a node
  // without properties, a tombstone.
  publish_node_table(core::LabelDef{"Person", {*i}},
                     {{nid(11), p({{"i", int64_t{110}}})},
                      {nid(12), p({{"i", int64_t{120}}, {"u", "twelve"}})},
                      {nid(13), p({})},
                      {nid(14), std::nullopt},
                      {nid(15), p({{"u", int64_t{150}}})}});
  // Memory on top.
  upsert("Person", nid(8), p({{"i", int64_t{80}}}));
  tombstone(nid(9));
  commit();
  upsert("Person", nid(10), p({{"u", "ten"}}));  // staged only

  const std::set<std::string> kWanted[] = {{}, {"i"}, {"u"}, {"i", "u", "absent"}};
  for (auto [pending, ranged, shared] : {std::tuple{false, false, false}, {true, false, true}, {false, true, false},
                                         {true, true, true}, {false, false, true}}) {
    SCOPED_TRACE(testing::Message() << "pending " << pending << " ranged " << ranged << " shared " << shared);
    const Snapshot whole = pending ? session().snapshot_with_pending() : session().snapshot();
    for (const auto& wanted : kWanted) {
      SCOPED_TRACE(wanted.size());
      // A shared table cache: the reads meet each other's windows and go whole; else every read
      // is a table's first.
      auto cache = std::make_shared<SstCache>(uint64_t{1} << 30);
      for (uint8_t n = 0; n < kNodes + 2; ++n) {
        SCOPED_TRACE(int{n});
        auto expected = whole.lookup_node_by_id(nid(n));
        ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
        if (*expected) read::keep_properties((*expected)->properties, wanted);
        Snapshot snap = pending ? session().snapshot_with_pending() : session().snapshot();
        snap.set_sst_cache(shared ? cache : std::make_shared<SstCache>(uint64_t{1} << 30));
        snap.set_ranged_read_override(ranged);
        auto got = snap.lookup_node_by_id(nid(n), &wanted);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, *expected);
        if (!wanted.empty()) continue;
        for (const std::string label : {"Person", "Org"}) {
          read::NodeProbe probe(snap, label, {});
          auto probed = probe.lookup(nid(n));
          ASSERT_TRUE(probed.has_value()) << probed.error().to_string();
          EXPECT_EQ(*probed, *expected && (*expected)->labels.contains(label) ? *expected : std::nullopt) << label;
        }
      }
    }
  }
}

// Marking held ids finds each asked id in whichever row group holds it (a version or a
// tombstone), and none that falls before, between or after the groups' ids; an id marked
// already stays marked. Whether the groups are read whole or their node_id columns alone.
TEST_F(NodeReads, HeldIdsAreMarkedInEveryRowGroup) {
  upsert("Person", nid(200), {});
  flush();
  std::vector<std::pair<core::NodeId, std::optional<core::PropertyMap>>> rows;
  for (uint8_t n = 10; n < 100; n += 3) {
    rows.emplace_back(nid(n), n % 9 == 1 ? std::nullopt : std::optional(p({{"w", std::string(40, 'w')}})));
  }
  publish_node_table(core::LabelDef{"Person", {}}, rows, /*group_bytes=*/200);
  const SstDescriptor sst = session().manifest().manifest.ssts.back();
  ASSERT_EQ(sst.kind, SstKind::Nodes);
  auto stored = store()->get("acme/" + sst.path);
  ASSERT_TRUE(stored.has_value());
  auto md = platform::parquet::read_metadata(stored->bytes.span());
  ASSERT_TRUE(md.has_value());
  ASSERT_GT((*md)->num_row_groups(), 3u);

  std::vector<core::NodeId> ids;
  std::vector<uint8_t> want;
  for (uint8_t n = 0; n < 120; ++n) {
    ids.push_back(nid(n));
    want.push_back((n >= 10 && n < 100 && (n - 10) % 3 == 0) || n == 5);
  }
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged);
    auto snap = session().snapshot();
    snap.set_sst_cache(nullptr);
    snap.set_ranged_read_override(ranged);
    std::vector<uint8_t> held(ids.size(), 0);
    held[5] = 1;
    ASSERT_TRUE(read::mark_held_ids(snap, sst, ids, held).has_value());
    EXPECT_EQ(held, want);
  }
}

}  // namespace
}  // namespace velkor::storage
