/*
 * Writes sample batches to Parquet bytes in memory, reads them back and compares the result with
 * freshly generated rows. The sample generator takes a row count and a first row number, so
 * expected data can be rebuilt for whichever rows a batch holds. Around that round trip, the tests
 * check the writer's two ways of building row groups, chunk statistics, projection, empty tables
 * and the default group and page sizes.
 */
#include <gtest/gtest.h>

#include "platform/columnar/builder.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/tests/sample_table.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {
namespace {

using columnar::Array;
using columnar::RecordBatch;

// Structural equality of two arrays, slot by slot through their buffers.
void expect_same(const Array& a, const Array& b, const std::string& what) {
  // A failed ASSERT returns from this function only, so a caller carries on with its next column.
  // Types must agree before anything else, because the switch below picks one buffer layout for
  // both arrays.
  ASSERT_EQ(a.type(), b.type()) << what;
  ASSERT_EQ(a.length(), b.length()) << what;
  ASSERT_EQ(a.null_count(), b.null_count()) << what;
  // Once the null flags are known to agree, the cases below need to ask only one side whether a
  // slot is valid.
  for (int64_t i = 0; i < a.length(); ++i) ASSERT_EQ(a.is_null(i), b.is_null(i)) << what << " row " << i;
  switch (a.type().id()) {
    case columnar::TypeId::Boolean:
      for (int64_t i = 0; i < a.length(); ++i) {
        if (a.is_valid(i)) {
          ASSERT_EQ(columnar::bit_is_set(a.buffer(0).data(), i), columnar::bit_is_set(b.buffer(0).data(), i)) << what << i;
        }
      }
      break;
    case columnar::TypeId::Utf8:
    case columnar::TypeId::Binary: {
      for (int64_t i = 0; i < a.length(); ++i) {
        // Slot i spans offsets i and i + 1, so 8 bytes hold both 32-bit ends. The spans are
        // compared by content, which lets the two arrays place their bytes at different offsets.
        // Null slots are not skipped, so their spans must match too.
        int32_t oa[2], ob[2];
        std::memcpy(oa, a.buffer(0).data() + i * 4, 8);
        std::memcpy(ob, b.buffer(0).data() + i * 4, 8);
        ASSERT_EQ(std::string_view(a.buffer(1).view()).substr(oa[0], oa[1] - oa[0]),
                  std::string_view(b.buffer(1).view()).substr(ob[0], ob[1] - ob[0])) << what << i;
      }
      break;
    }
    case columnar::TypeId::LargeUtf8:
      for (int64_t i = 0; i < a.length(); ++i) {
        int64_t oa[2], ob[2];
        // The same comparison with 64-bit offsets: two of them take 16 bytes.
        std::memcpy(oa, a.buffer(0).data() + i * 8, 16);
        std::memcpy(ob, b.buffer(0).data() + i * 8, 16);
        ASSERT_EQ(a.buffer(1).view().substr(oa[0], oa[1] - oa[0]), b.buffer(1).view().substr(ob[0], ob[1] - ob[0]));
      }
      break;
    case columnar::TypeId::List:
      // A list array of n rows has n + 1 offsets of 4 bytes. Here the raw offsets must be equal,
      // so that the children can then be compared slot by slot.
      ASSERT_EQ(a.buffer(0).view().substr(0, (a.length() + 1) * 4), b.buffer(0).view().substr(0, (b.length() + 1) * 4)) << what;
      expect_same(*a.children()[0], *b.children()[0], what + ".item");
      break;
    case columnar::TypeId::FixedSizeList:
      // There are no offsets to compare: row i covers a fixed stretch of the child, so equal
      // children are enough.
      expect_same(*a.children()[0], *b.children()[0], what + ".item");
      break;
    default: {
      // Fixed-width values are compared as raw bytes, w at a time. Null slots are skipped, so
      // whatever bytes lie under them does not matter.
      size_t w = static_cast<size_t>(a.type().fixed_width());
      for (int64_t i = 0; i < a.length(); ++i) {
        if (a.is_valid(i)) {
          ASSERT_EQ(a.buffer(0).view().substr(i * w, w), b.buffer(0).view().substr(i * w, w)) << what << i;
        }
      }
    }
  }
}

// Uses EXPECT throughout, since a fatal ASSERT can only be used in a function returning void.
Bytes write_file(const std::vector<RecordBatch>& batches, WriterOptions options) {
  auto w = FileWriter::open(testing::sample_schema(), options);
  EXPECT_TRUE(w.has_value());
  for (const auto& b : batches) EXPECT_TRUE(w->write(b).has_value());
  auto bytes = w->close();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return *bytes;
}

// Row groups encoded apart from the file (as several threads would) and appended in order give
// the bytes that write and end_row_group give, with and without dictionary pages.
TEST(ParquetWriter, GroupsEncodedApartMatchWrite) {
  for (bool dictionary : {true, false}) {
    SCOPED_TRACE(dictionary);
    WriterOptions o;
    o.dictionary = dictionary;
    o.row_group_rows = 1000;
    o.data_page_rows = 300;
    // With 300 rows to a page, these cover a full group, a single row, a group ending in a page of
    // 40 rows, and a full group again.
    const std::vector<int64_t> sizes = {1000, 1, 640, 1000};
    auto w = FileWriter::open(testing::sample_schema(), o);
    auto apart = FileWriter::open(testing::sample_schema(), o);
    ASSERT_TRUE(w && apart);
    std::vector<EncodedRowGroup> groups;
    int64_t first = 0;
    for (int64_t n : sizes) {
      // Each batch carries on where the last one ended: they start at rows 0, 1000, 1001 and 1641.
      RecordBatch b = testing::sample_batch(n, first);
      first += n;
      ASSERT_TRUE(w->write(b));
      // Without this the 1-row and 640-row batches would share a group with later rows, and the
      // bytes could not match the groups encoded apart. It must also succeed right after a batch
      // that fills its group exactly.
      ASSERT_TRUE(w->end_row_group());
      auto g = apart->encode_row_group(b);
      ASSERT_TRUE(g) << g.error().text();
      groups.push_back(std::move(*g));
    }
    for (auto& g : groups) ASSERT_TRUE(apart->append_row_group(std::move(g)));
    auto want = w->close();
    auto got = apart->close();
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->to_string(), want->to_string());
  }

  // A group of more rows than a row group holds, or none, is refused; so is appending while
  // rows handed to write wait for their group.
  WriterOptions o;
  o.row_group_rows = 100;
  auto w = FileWriter::open(testing::sample_schema(), o);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->encode_row_group(testing::sample_batch(101, 0)));
  EXPECT_FALSE(w->encode_row_group(testing::sample_batch(0, 0)));
  // A group of acceptable size, so the refusal below can only come from the five rows left waiting
  // by write.
  auto g = w->encode_row_group(testing::sample_batch(10, 0));
  ASSERT_TRUE(g);
  ASSERT_TRUE(w->write(testing::sample_batch(5, 10)));
  EXPECT_FALSE(w->append_row_group(std::move(*g)));
}

TEST(ParquetRoundTrip, EveryTypeAcrossRowGroupsAndPages) {
  struct Case {
    const char* name;
    Codec codec;
    bool dictionary;
    int64_t rows;
    int64_t group_rows;
    int64_t page_rows;
  };
  const Case cases[] = {
      {"zstd dictionary", Codec::Zstd, true, 3000, 1000, 300},
      {"plain uncompressed", Codec::Uncompressed, false, 2500, 1024, 20000},
      {"one row", Codec::Zstd, true, 1, 131072, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions o;
    o.codec = c.codec;
    o.dictionary = c.dictionary;
    o.row_group_rows = c.group_rows;
    o.data_page_rows = c.page_rows;
    // Hand the rows over in uneven batches so row groups straddle them.
    std::vector<RecordBatch> in;
    for (int64_t r = 0; r < c.rows;) {
      // For 3000 rows the batches hold 777, 777, 777 and 669 rows, so the first group of 1000
      // takes 223 rows from the second batch.
      int64_t n = std::min<int64_t>(c.rows - r, 777);
      in.push_back(testing::sample_batch(n, r));
      r += n;
    }
    Bytes file = write_file(in, o);
    auto md = read_metadata(file.span());
    ASSERT_TRUE(md.has_value()) << md.error().text();
    EXPECT_EQ((*md)->num_rows(), c.rows);
    // Division rounded up: 2500 rows at 1024 per group give 3523 / 1024 = 3 groups, the last one
    // partly filled.
    EXPECT_EQ((*md)->num_row_groups(), static_cast<size_t>((c.rows + c.group_rows - 1) / c.group_rows));
    EXPECT_EQ(*(*md)->arrow_schema(), *testing::sample_schema());
    auto batches = read_batches(file, *md);
    ASSERT_TRUE(batches.has_value()) << batches.error().text();
    RecordBatch whole = testing::sample_batch(c.rows, 0);
    int64_t at = 0;
    for (const auto& b : *batches) {
      // The expected rows are generated again from the running position, so a batch that is out of
      // order or shifted fails here.
      RecordBatch expect = testing::sample_batch(b.num_rows(), at);
      for (size_t col = 0; col < b.num_columns(); ++col) {
        expect_same(*expect.column(col), *b.column(col), b.schema()->field(col).name);
      }
      at += b.num_rows();
    }
    // The loop checks only the batches it gets; this total catches missing ones.
    EXPECT_EQ(at, c.rows);
  }
}

TEST(ParquetRoundTrip, StatisticsUseUnsignedOrderAndCountNulls) {
  Bytes file = write_file({testing::sample_batch(100, 0)}, {});
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  auto lsn = (*md)->find_leaf("lsn");
  ASSERT_TRUE(lsn);
  auto st = (*md)->statistics(0, *lsn);
  ASSERT_TRUE(st && st->min && st->max);
  // The bounds are stored as raw value bytes, copied out here as 8-byte integers. In signed order
  // the rows with the top bit set would count as negative and supply the minimum instead of the
  // maximum.
  uint64_t lo, hi;
  std::memcpy(&lo, st->min->data(), 8);
  std::memcpy(&hi, st->max->data(), 8);
  EXPECT_EQ(lo, 1003u);                           // row 1; row 0 carries the top bit
  EXPECT_EQ(hi, (uint64_t{1} << 63) + 1000 + 98 * 3);  // row 98 is the last multiple of 7
  auto id = (*md)->find_leaf("node_id");
  auto ids = (*md)->statistics(0, *id);
  ASSERT_TRUE(ids && ids->min);
  EXPECT_EQ(ids->min->size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>((*ids->max)[15]), 99);
  auto s = (*md)->statistics(0, *(*md)->find_leaf("prop_s"));
  ASSERT_TRUE(s && s->null_count);
  int64_t nulls = 0;
  // Counts a row once even if both conditions hold: 9 rows match the first, 17 the second, and
  // rows 27 and 93 match both, which gives 24.
  for (int r = 0; r < 100; ++r) nulls += (r % 11 == 5 || r % 6 == 3);
  EXPECT_EQ(*s->null_count, nulls);
}

TEST(ParquetRoundTrip, ProjectionAndRowGroupSelection) {
  WriterOptions o;
  o.row_group_rows = 40;
  Bytes file = write_file({testing::sample_batch(100, 0)}, o);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  ReadOptions ro;
  // 100 rows at 40 per group split into 40, 40 and 20, so group 2 holds rows 80 to 99.
  ro.row_groups = std::vector<size_t>{2};
  // Leaves are chosen by leaf name, but the batch has top-level columns: the leaf "element" comes
  // back as the list column "__labels".
  ro.leaves = std::vector<size_t>{*(*md)->find_leaf("lsn"), *(*md)->find_leaf("element")};
  auto b = read_batches(file, *md, ro);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  ASSERT_EQ(b->size(), 1u);
  ASSERT_EQ((*b)[0].num_columns(), 2u);
  EXPECT_EQ((*b)[0].schema()->field(1).name, "__labels");
  EXPECT_EQ((*b)[0].num_rows(), 20);
  auto lsn = columnar::UInt64Array::from((*b)[0].column(0));
  ASSERT_TRUE(lsn.has_value());
  // Row 80 is not a multiple of 7, so its value has no top bit and is plainly 1240.
  EXPECT_EQ(lsn->value(0), 1000u + 80 * 3);
  // The typed view refuses a column of another type, even one of the same width.
  EXPECT_FALSE(columnar::Int64Array::from((*b)[0].column(0)).has_value());
}

TEST(ParquetRoundTrip, EmptyTableIsValid) {
  // Closing without a single write must still give a file whose metadata can be read, with no row
  // groups and so no batches.
  auto w = FileWriter::open(testing::sample_schema());
  ASSERT_TRUE(w.has_value());
  auto file = w->close();
  ASSERT_TRUE(file.has_value());
  auto md = read_metadata(file->span());
  ASSERT_TRUE(md.has_value()) << md.error().text();
  EXPECT_EQ((*md)->num_rows(), 0);
  EXPECT_EQ((*md)->num_row_groups(), 0u);
  auto b = read_batches(*file, *md);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->empty());
}

}  // namespace
}  // namespace velkor::platform::parquet

namespace velkor::platform::parquet {
namespace {

TEST(ParquetRoundTrip, DefaultRowGroupsHoldAtMost131072Rows) {
  auto schema = std::make_shared<const columnar::Schema>(
      std::vector<columnar::Field>{columnar::Field("lsn", columnar::DataType::uint64(), false)});
  columnar::NumericBuilder<uint64_t> b(columnar::DataType::uint64());
  // One row more than a default group holds, so the second group gets exactly one row.
  for (uint64_t i = 0; i < 131073; ++i) b.append(i);
  auto batch = columnar::RecordBatch::make(schema, 131073, {*b.finish()});
  auto w = FileWriter::open(schema);
  ASSERT_TRUE(w->write(*batch).has_value());
  auto file = w->close();
  auto md = read_metadata(file->span());
  ASSERT_TRUE(md.has_value());
  ASSERT_EQ((*md)->num_row_groups(), 2u);
  EXPECT_EQ((*md)->row_group_rows(0), 131072);
  EXPECT_EQ((*md)->row_group_rows(1), 1);
  // 20000-row pages: the first chunk holds seven data pages.
  const ColumnMetaData& chunk = *(*md)->thrift().row_groups[0].columns[0].meta_data;
  size_t pos = static_cast<size_t>(chunk.data_page_offset), pages = 0;
  // Walks the chunk page by page from its first data page. The end is right only for a chunk
  // without a dictionary page, because the total size covers every page of the chunk.
  while (pos < static_cast<size_t>(chunk.data_page_offset + chunk.total_compressed_size)) {
    auto h = decode_page_header(file->span().subspan(pos));
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->first.type, PageType::DataPageV2);
    EXPECT_LE(h->first.data_page_header_v2->num_rows, 20000);
    // The second member of the pair is the encoded header's length; adding the compressed body
    // size leads to the next header.
    pos += h->second + static_cast<size_t>(h->first.compressed_page_size);
    ++pages;
  }
  EXPECT_EQ(pages, 7u);
}

}  // namespace
}  // namespace velkor::platform::parquet
