// A decoded node table answers a row read alone exactly as its group decoded whole would, from
// the page window that holds the row; it keeps those windows under its weight, serves their
// other rows without decoding again, and drops them for the group once it is decoded whole.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/columnar/array.h"
#include "platform/parquet/writer.h"
#include "storage/cache/sst_cache.h"
#include "storage/sst/nodes/writer.h"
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
std::vector<NodeFlushRow> sample_rows() {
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
  return rows;
}

std::shared_ptr<DecodedNodeTable> decoded(const platform::Bytes& bytes, const core::LabelDef& label) {
  auto checked = nodes::check_node_schema(bytes, label);
  EXPECT_TRUE(checked) << checked.error().to_string();
  auto t = std::make_shared<DecodedNodeTable>();
  t->table = std::move(*checked);
  return t;
}

// The writer's table, cut into several row groups by small record budgets (one page a column).
std::shared_ptr<DecodedNodeTable> sample_table(const core::LabelDef& label) {
  auto out = nodes::write_node_sst(label, sample_rows(), 2000);
  EXPECT_TRUE(out) << out.error().to_string();
  return decoded(out->parquet, label);
}

// The same rows in two row groups of many small pages whose bounds differ from column to column:
// pages of 9 rows, the overflow texts' pages cut earlier by a small page byte limit.
std::shared_ptr<DecodedNodeTable> small_page_table(const core::LabelDef& label) {
  const std::vector<NodeFlushRow> rows = sample_rows();
  auto schema = nodes::node_sst_schema(label.properties);
  auto batch = nodes::build_node_batch(schema, label.properties, rows);
  EXPECT_TRUE(batch) << batch.error().to_string();
  platform::parquet::WriterOptions o;
  o.data_page_rows = 9;
  o.data_page_bytes = 48;
  o.row_group_rows = 64;
  auto w = platform::parquet::FileWriter::open(schema, o);
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE(w->write(*batch).has_value());
  auto bytes = w->close();
  EXPECT_TRUE(bytes.has_value());
  return decoded(*bytes, label);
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

using TableMaker = std::shared_ptr<DecodedNodeTable> (*)(const core::LabelDef&);
struct Layout {
  const char* name;
  TableMaker make;
};
const Layout kLayouts[] = {{"one page a column", sample_table}, {"small pages, bounds differing", small_page_table}};

// Runs `check` on every row group of every layout of `label`'s sample rows, with the group
// decoded whole on a table of its own: what every read of the group must answer.
void each_group(const core::LabelDef& label,
                const std::function<void(const Layout&, size_t g, const col::RecordBatch& rows)>& check) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto whole = layout.make(label);
    for (size_t g = 0; g < whole->group_count(); ++g) {
      SCOPED_TRACE(g);
      auto group = whole->group(g);
      ASSERT_TRUE(group) << group.error().to_string();
      check(layout, g, (*group)->batch);
    }
  }
}

// The batch a read returned against the group, row for row: the row asked, and every other row
// the batch holds at its place.
void expect_held(const DecodedNodeTable::RowRef& got, const col::RecordBatch& group, int64_t r) {
  EXPECT_EQ(row_text(got.held->batch, got.row), row_text(group, r));
  const col::RecordBatch& held = got.held->batch;
  const int64_t first = r - got.row;
  ASSERT_GE(first, 0);
  ASSERT_LE(first + held.num_rows(), group.num_rows());
  for (int64_t k = 0; k < held.num_rows(); ++k) {
    EXPECT_EQ(row_text(held, k), row_text(group, first + k)) << "held row " << k;
  }
}

TEST(DecodedNodeTableRows, RowsReadAloneEqualTheWholeGroup) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto whole = layout.make(label);
    ASSERT_GE(whole->group_count(), 2u);
    for (size_t g = 0; g < whole->group_count(); ++g) {
      SCOPED_TRACE(g);
      auto group = whole->group(g);
      ASSERT_TRUE(group) << group.error().to_string();
      const col::RecordBatch& rows = (*group)->batch;
      // A fresh table per row, so that every first read is a read alone; then its neighbour,
      // which reads the pages' window whole when it shares the row's pages, and the row again.
      for (int64_t r = 0; r < rows.num_rows(); ++r) {
        SCOPED_TRACE(r);
        auto alone = layout.make(label);
        auto ids = alone->ids(g);
        ASSERT_TRUE(ids) << ids.error().to_string();
        EXPECT_EQ((*ids)->batch.num_columns(), 1u);
        EXPECT_TRUE((*ids)->ids_ascending);
        bool fresh = false;
        auto got = alone->row(g, r, &fresh);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(fresh);
        EXPECT_EQ(got->held->batch.num_rows(), 1);
        expect_held(*got, rows, r);
        if (rows.num_rows() < 2) continue;
        const int64_t next = r + 1 < rows.num_rows() ? r + 1 : r - 1;
        auto neighbour = alone->row(g, next, &fresh);
        ASSERT_TRUE(neighbour) << neighbour.error().to_string();
        EXPECT_TRUE(fresh);
        expect_held(*neighbour, rows, next);
        auto again = alone->row(g, r, &fresh);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_FALSE(fresh);
        expect_held(*again, rows, r);
        EXPECT_EQ(alone->decoded_group(g), nullptr);
      }
    }
  }
}

// Rows read alone and page windows weigh while kept; the batches held never overlap; after
// kReadsAloneBeforeWhole reads alone the group is decoded whole, which drops them and weighs as
// it did.
TEST(DecodedNodeTableRows, PageWindowsWeighUntilTheGroupIsDecodedWhole) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto whole = layout.make(label);
    ASSERT_TRUE(whole->group(0));
    const int64_t rows = (*whole->group(0))->batch.num_rows();
    const uint64_t group_weight = whole->decoded_weight();

    auto t = layout.make(label);
    EXPECT_EQ(t->decoded_weight(), 0u);
    ASSERT_TRUE(t->ids(0));
    uint64_t last = t->decoded_weight();
    EXPECT_GT(last, 0u);
    uint32_t reads = 0;
    int64_t r = 0;
    for (; r < rows && reads < DecodedNodeTable::kReadsAloneBeforeWhole; ++r) {
      SCOPED_TRACE(r);
      bool fresh = false;
      auto got = t->row(0, r, &fresh);
      ASSERT_TRUE(got) << got.error().to_string();
      if (fresh) {
        ++reads;
        EXPECT_GT(t->decoded_weight(), last);
      } else {
        EXPECT_EQ(t->decoded_weight(), last);
      }
      last = t->decoded_weight();
    }
    EXPECT_EQ(t->decoded_group(0), nullptr);
    // The rows read again: nothing is read, and no row is held by two batches.
    const int64_t read_rows = r;
    std::vector<int> held_by(static_cast<size_t>(rows), 0);
    std::set<const DecodedNodeTable::Group*> seen;
    for (r = 0; r < read_rows; ++r) {
      SCOPED_TRACE(r);
      bool fresh = true;
      auto got = t->row(0, r, &fresh);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_FALSE(fresh);
      if (seen.insert(got->held.get()).second) {
        for (int64_t k = 0; k < got->held->batch.num_rows(); ++k) ++held_by[static_cast<size_t>(r - got->row + k)];
      }
    }
    EXPECT_EQ(t->decoded_weight(), last);
    for (r = 0; r < read_rows; ++r) EXPECT_EQ(held_by[static_cast<size_t>(r)], 1) << "row " << r;
    // Windows shared rows: fewer batches than rows read.
    EXPECT_LT(seen.size(), static_cast<size_t>(read_rows));

    // The next read alone (of a row no batch holds) decodes the group whole.
    int64_t next_row = read_rows;
    while (next_row < rows && held_by[static_cast<size_t>(next_row)] > 0) ++next_row;
    if (next_row == rows) next_row = 0;
    bool fresh = false;
    auto next = t->row(0, next_row, &fresh);
    ASSERT_TRUE(next) << next.error().to_string();
    if (reads == DecodedNodeTable::kReadsAloneBeforeWhole && next_row > 0) {
      EXPECT_TRUE(fresh);
      ASSERT_NE(t->decoded_group(0), nullptr);
      EXPECT_EQ(next->held, t->decoded_group(0));
      EXPECT_EQ(next->row, next_row);
    }
    auto group = t->group(0, &fresh);
    ASSERT_TRUE(group) << group.error().to_string();
    EXPECT_EQ(t->decoded_weight(), group_weight);
    // The whole group serves the rows and the node_id column from now on.
    auto again = t->row(0, 0, &fresh);
    ASSERT_TRUE(again);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(again->held, *group);
    auto ids = t->ids(0);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, t->decoded_group(0));
  }
}

// The columns a read of `columns` takes from a row, as text (node_id apart: narrow reads take it
// from the node_id column `ids` keeps).
std::string narrow_text(const col::RecordBatch& b, int64_t r, std::span<const std::string_view> columns) {
  std::string out;
  for (std::string_view name : columns) {
    const auto column = b.column_by_name(name);
    EXPECT_NE(column, nullptr) << name;
    if (!column) continue;
    out += std::string(name) + "=";
    if (name == nodes::kTombstoneColumn) {
      out += col::BooleanArray::from(column)->value(r) ? "dead" : "live";
    } else if (name == nodes::kLsnColumn || name == nodes::kSchemaVersionColumn) {
      out += std::to_string(col::UInt64Array::from(column)->value(r));
    } else if (name == nodes::kLabelsColumn) {
      for (const auto& l : nodes::row_labels(b, r, kNames, "")) out += ":" + l;
    } else if (name == nodes::kOverflowColumn) {
      auto texts = col::StringArray::from(column);
      out += texts->is_null(r) ? "null" : std::string(texts->value(r));
    } else {
      auto v = nodes::decode_property_column(column, r, core::DataType{K::Int64, 0});
      EXPECT_TRUE(v);
      out += v && *v ? std::to_string(*(*v)->get_if<int64_t>()) : "none";
    }
    out += " ";
  }
  return out;
}

// A narrow read answers the columns it asks exactly as the group decoded whole, from a row
// alone, then its page window, then (after kReadsAloneBeforeWhole reads alone) those columns over
// the whole group, and never decodes a column it did not ask for; a whole-row window or the
// whole group serves it once there, and decoding the group drops what it kept.
TEST(DecodedNodeTableRows, NarrowReadsTakeOnlyTheirColumns) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  using V = std::vector<std::string_view>;
  const V kLists[] = {
      {nodes::kTombstoneColumn, nodes::kLsnColumn, nodes::kSchemaVersionColumn, nodes::kLabelsColumn},
      {nodes::kTombstoneColumn, nodes::kLsnColumn, nodes::kSchemaVersionColumn, nodes::kLabelsColumn,
       nodes::kOverflowColumn, "prop_a"},
      {nodes::kLsnColumn, "prop_a"},
  };
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto whole = layout.make(label);
    for (const V& columns : kLists) {
      SCOPED_TRACE(columns.size());
      auto only_asked = [&](const col::RecordBatch& b) {
        for (const auto& f : b.schema()->fields()) {
          EXPECT_NE(std::find(columns.begin(), columns.end(), f.name), columns.end()) << f.name;
        }
      };
      for (size_t g = 0; g < whole->group_count(); ++g) {
        SCOPED_TRACE(g);
        auto group = whole->group(g);
        ASSERT_TRUE(group) << group.error().to_string();
        const col::RecordBatch& rows = (*group)->batch;
        const int64_t n = rows.num_rows();
        // Row by row on a fresh table: a row alone, its neighbour, the row again.
        for (int64_t r = 0; r < n; ++r) {
          SCOPED_TRACE(r);
          auto t = layout.make(label);
          bool fresh = false;
          auto got = t->narrow_row(g, r, columns, &fresh);
          ASSERT_TRUE(got) << got.error().to_string();
          EXPECT_TRUE(fresh);
          only_asked(got->held->batch);
          EXPECT_EQ(narrow_text(got->held->batch, got->row, columns), narrow_text(rows, r, columns));
          const int64_t next = r + 1 < n ? r + 1 : r - 1;
          if (next < 0) continue;
          auto neighbour = t->narrow_row(g, next, columns, &fresh);
          ASSERT_TRUE(neighbour) << neighbour.error().to_string();
          only_asked(neighbour->held->batch);
          EXPECT_EQ(narrow_text(neighbour->held->batch, neighbour->row, columns), narrow_text(rows, next, columns));
          auto again = t->narrow_row(g, r, columns, &fresh);
          ASSERT_TRUE(again) << again.error().to_string();
          EXPECT_FALSE(fresh);
          EXPECT_EQ(narrow_text(again->held->batch, again->row, columns), narrow_text(rows, r, columns));
          EXPECT_EQ(t->decoded_group(g), nullptr);
        }
        // Every row in turn on one table: reads alone until the list's columns are decoded over
        // the whole group; each fresh read alone weighs more, a read of a kept row nothing.
        auto t = layout.make(label);
        uint64_t last = t->decoded_weight();
        bool went_whole = false;
        for (int64_t r = 0; r < n; ++r) {
          SCOPED_TRACE(r);
          bool fresh = false;
          auto got = t->narrow_row(g, r, columns, &fresh);
          ASSERT_TRUE(got) << got.error().to_string();
          only_asked(got->held->batch);
          EXPECT_EQ(narrow_text(got->held->batch, got->row, columns), narrow_text(rows, r, columns));
          const bool whole_now = got->held->batch.num_rows() == n;
          // (The list decoded whole replaces the windows it had, and may weigh less.)
          if (!fresh) {
            EXPECT_EQ(t->decoded_weight(), last);
          } else if (!whole_now) {
            EXPECT_GT(t->decoded_weight(), last);
          }
          last = t->decoded_weight();
          went_whole = went_whole || whole_now;
        }
        EXPECT_EQ(t->decoded_group(g), nullptr);
        // The small pages of the second layout take more reads alone than the limit.
        if (layout.make == small_page_table) {
          EXPECT_TRUE(went_whole);
        }
        // A whole-row window serves a narrow read; the whole group serves it and drops the rest.
        auto u = layout.make(label);
        ASSERT_TRUE(u->row(g, 0));
        ASSERT_TRUE(u->row(g, n > 1 ? 1 : 0));
        const uint64_t windows = u->decoded_weight();
        auto in_window = u->narrow_row(g, 0, columns);
        ASSERT_TRUE(in_window);
        EXPECT_EQ(u->decoded_weight(), windows);
        ASSERT_TRUE(t->group(g));
        auto only_group = layout.make(label);
        ASSERT_TRUE(only_group->group(g));
        EXPECT_EQ(t->decoded_weight(), only_group->decoded_weight());
        bool fresh = true;
        auto served = t->narrow_row(g, 0, columns, &fresh);
        ASSERT_TRUE(served);
        EXPECT_FALSE(fresh);
        EXPECT_EQ(served->held, t->decoded_group(g));
      }
    }
  }
}


// A batch of rows read together leaves each of them kept, answered exactly as the group decoded
// whole answers it; a batch of few rows reads their pages and leaves the group undecoded, and a
// batch that takes the group past its reads alone, by its own rows or with earlier ones, decodes
// it whole, as reading those rows one by one would. Each case runs its batches in turn on a fresh
// table; rows past the group's end are left out.
TEST(DecodedNodeTableRows, BatchReadsAnswerAsWholeReads) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  const int64_t many = DecodedNodeTable::kReadsAloneBeforeWhole + 1;
  std::vector<int64_t> first_many;
  for (int64_t r = 0; r < many; ++r) first_many.push_back(r);
  // Whether the last batch decodes the group whole: never, always (when no row of the case was
  // left out), or exactly when some of its rows were not kept before it; and what holds each row
  // of a batch of a group not decoded whole: anything, a window of several rows, or the row
  // alone.
  enum class Whole { Never, Always, IfNotKept };
  enum class Held { Any, Window, Alone };
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> batches;
    Whole whole;
    Held held = Held::Any;
  };
  const Case cases[] = {
      {"rows apart", {{0, 20, 40}}, Whole::Never},
      {"rows next to each other", {{3, 4}}, Whole::Never, Held::Window},
      {"one row", {{7}}, Whole::Never, Held::Alone},
      {"more rows than the group reads alone", {first_many}, Whole::Always},
      {"rows kept before", {{0, 20, 40}, {0, 20}}, Whole::Never},
      {"rows up to the reads alone", {{0, 20, 40}, {10, 30, 50, 1, 11}}, Whole::Never},
      {"rows past the reads alone left", {{0, 20, 40}, {10, 30, 50, 1, 11, 21}}, Whole::Always},
      {"after enough reads alone", {{0, 10, 20, 30, 40, 50, 12, 22}, {1, 45}}, Whole::IfNotKept},
  };
  each_group(label, [&](const Layout& layout, size_t g, const col::RecordBatch& rows) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto t = layout.make(label);
      bool left_out = false;
      for (const std::vector<int64_t>& asked : c.batches) {
        std::vector<int64_t> batch;
        for (int64_t r : asked) {
          if (r < rows.num_rows()) batch.push_back(r);
          else left_out = true;
        }
        std::ranges::sort(batch);
        bool fresh = false;
        auto read = t->read_rows(g, batch, &fresh);
        ASSERT_TRUE(read) << read.error().to_string();
        if (&asked == &c.batches.back()) {
          const bool decoded = t->decoded_group(g) != nullptr;
          if (c.whole == Whole::Never) { EXPECT_FALSE(decoded); }
          if (c.whole == Whole::Always && !left_out) { EXPECT_TRUE(decoded); }
          if (c.whole == Whole::IfNotKept) { EXPECT_EQ(decoded, fresh) << "a read after enough reads alone decodes whole"; }
        }
        for (int64_t r : batch) {
          SCOPED_TRACE(r);
          auto got = t->row(g, r, &fresh);
          ASSERT_TRUE(got) << got.error().to_string();
          EXPECT_FALSE(fresh) << "kept by the batch";
          expect_held(*got, rows, r);
          if (t->decoded_group(g)) continue;
          if (c.held == Held::Window) { EXPECT_GT(got->held->batch.num_rows(), 1); }
          if (c.held == Held::Alone) { EXPECT_EQ(got->held->batch.num_rows(), 1); }
        }
      }
    }
  });
}

// A narrow batch leaves each of its rows kept for `narrow_row`, answered as the group decoded
// whole answers it, with only the asked columns: a batch that the reads alone would carry past
// kReadsAloneBeforeWhole decodes the list's columns over the whole group at once (never the
// group's other columns), a smaller one reads its rows alone, and a batch of kept rows reads
// nothing.
TEST(DecodedNodeTableRows, NarrowBatchReadsAnswerAsNarrowReads) {
  const core::LabelDef label{"A", {prop("a", type(K::Int64))}};
  const std::vector<std::string_view> columns = {nodes::kTombstoneColumn, nodes::kLsnColumn,
                                                 nodes::kSchemaVersionColumn, nodes::kLabelsColumn};
  const int64_t limit = DecodedNodeTable::kReadsAloneBeforeWhole;
  std::vector<int64_t> past_limit;
  for (int64_t r = 0; r <= limit; ++r) past_limit.push_back(r * 7);
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> batches;
    bool whole;  // whether the last batch leaves the list's columns decoded over the group
  };
  const Case cases[] = {
      {"rows apart", {{0, 20, 40}}, false},
      {"more rows than reads alone before whole", {past_limit}, true},
      {"past the limit with the reads alone before", {{0, 20, 40}, {1, 21, 41, 50, 51, 52}}, true},
      {"rows kept before", {{0, 20, 40}, {0, 40}}, false},
  };
  each_group(label, [&](const Layout& layout, size_t g, const col::RecordBatch& rows) {
    const int64_t n = rows.num_rows();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto t = layout.make(label);
      std::set<int64_t> asked_before;
      for (const std::vector<int64_t>& asked : c.batches) {
        std::vector<int64_t> batch;
        for (int64_t r : asked) {
          if (r < n) batch.push_back(r);
        }
        std::ranges::sort(batch);
        const bool all_kept = std::ranges::all_of(batch, [&](int64_t r) { return asked_before.contains(r); });
        bool fresh = false;
        auto read = t->read_narrow_rows(g, batch, columns, &fresh);
        ASSERT_TRUE(read) << read.error().to_string();
        if (all_kept) { EXPECT_FALSE(fresh); }
        asked_before.insert(batch.begin(), batch.end());
        for (int64_t r : batch) {
          SCOPED_TRACE(r);
          auto got = t->narrow_row(g, r, columns, &fresh);
          ASSERT_TRUE(got) << got.error().to_string();
          EXPECT_FALSE(fresh) << "kept by the batch";
          EXPECT_EQ(got->held->batch.num_columns(), columns.size());
          EXPECT_EQ(narrow_text(got->held->batch, got->row, columns), narrow_text(rows, r, columns));
          if (&asked == &c.batches.back() && static_cast<int64_t>(asked_before.size()) > limit) {
            EXPECT_EQ(got->held->batch.num_rows() == n, c.whole);
          }
        }
      }
      EXPECT_EQ(t->decoded_group(g), nullptr);
    }
  });
}
}  // namespace
}  // namespace velkor::storage
