// Small crafted files that would make a reader allocate gigabytes: every one must end in an
// error value, with memory bounded by the read's decode cap (or by the footer's own size).
#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "platform/parquet/column_reader.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/thrift_compact.h"
#include "platform/zstd/testing/crafted_frames.h"

namespace velkor::platform::parquet {
namespace {

using zstd::testing::frame_of;
using zstd::testing::zero_frame;

struct Page {
  PageHeader header;
  std::vector<uint8_t> body;
};

struct Column {
  SchemaElement leaf;
  Codec codec = Codec::Uncompressed;
  std::vector<Page> pages;
  int64_t num_values = 0;
};

SchemaElement leaf(std::string name, PhysicalType type, Repetition rep, std::optional<int32_t> type_length = {}) {
  SchemaElement e;
  e.name = std::move(name);
  e.type = type;
  e.repetition = rep;
  e.type_length = type_length;
  return e;
}

Page data_page(int32_t values, std::vector<uint8_t> body, Encoding enc = Encoding::Plain,
               int32_t uncompressed = -1) {
  Page p;
  p.header.type = PageType::DataPage;
  p.header.uncompressed_page_size = uncompressed >= 0 ? uncompressed : static_cast<int32_t>(body.size());
  p.header.data_page_header = DataPageHeader{values, enc, Encoding::Rle, Encoding::Rle};
  p.body = std::move(body);
  return p;
}

std::vector<uint8_t> u32_le(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_magic(std::vector<uint8_t>& out) {
  for (char c : kMagic) out.push_back(static_cast<uint8_t>(c));
}

// Definition levels of bit width 1 as one RLE run of `count` copies of `level`, length-prefixed.
std::vector<uint8_t> level_run(uint64_t count, uint8_t level) {
  std::vector<uint8_t> run;
  for (uint64_t v = count << 1; ; v >>= 7) {
    run.push_back(static_cast<uint8_t>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
    if (v < 0x80) break;
  }
  run.push_back(level);
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(run.size()));
  for (uint8_t b : run) out.push_back(b);
  return out;
}

// A file of one row group holding `columns`.
Bytes craft(int64_t rows, std::vector<Column> columns) {
  std::vector<uint8_t> file;
  put_magic(file);
  FileMetaData md;
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(columns.size());
  md.schema.push_back(root);
  md.num_rows = rows;
  RowGroup rg;
  rg.num_rows = rows;
  for (auto& c : columns) {
    md.schema.push_back(c.leaf);
    ColumnMetaData m;
    m.type = *c.leaf.type;
    m.encodings = {Encoding::Plain};
    m.path_in_schema = {c.leaf.name};
    m.codec = c.codec;
    m.num_values = c.num_values;
    const int64_t start = static_cast<int64_t>(file.size());
    m.data_page_offset = start;
    for (auto& p : c.pages) {
      p.header.compressed_page_size = static_cast<int32_t>(p.body.size());
      encode_page_header(p.header, file);
      file.insert(file.end(), p.body.begin(), p.body.end());
    }
    m.total_compressed_size = m.total_uncompressed_size = static_cast<int64_t>(file.size()) - start;
    ColumnChunk cc;
    cc.file_offset = start;
    cc.meta_data = m;
    rg.columns.push_back(cc);
    rg.total_byte_size += m.total_compressed_size;
  }
  md.row_groups.push_back(rg);
  std::vector<uint8_t> footer;
  encode_file_metadata(md, footer);
  file.insert(file.end(), footer.begin(), footer.end());
  put_u32(file, static_cast<uint32_t>(footer.size()));
  put_magic(file);
  return Bytes(std::move(file));
}

// Pages of one text each, every page a zstd frame of a 4-byte length and that many zeros.
Bytes text_pages(int pages, uint32_t text_bytes) {
  Column c{leaf("t", PhysicalType::ByteArray, Repetition::Required), Codec::Zstd, {}, pages};
  auto head = u32_le(text_bytes);
  for (int i = 0; i < pages; ++i) {
    c.pages.push_back(data_page(1, frame_of(head, text_bytes, i % 2 == 0), Encoding::Plain,
                                static_cast<int32_t>(text_bytes + 4)));
  }
  return craft(pages, {c});
}

// An optional column of `rows` nulls, in pages of at most 2^24 levels.
Bytes all_null(PhysicalType type, int64_t rows) {
  Column c{leaf("n", type, Repetition::Optional), Codec::Uncompressed, {}, rows};
  for (int64_t left = rows; left > 0;) {
    int64_t n = std::min<int64_t>(left, kMaxPageValues);
    left -= n;
    c.pages.push_back(data_page(static_cast<int32_t>(n), level_run(static_cast<uint64_t>(n), 0)));
  }
  return craft(rows, {c});
}

// One dictionary entry of `entry_bytes`, referenced by `refs` rows (RLE indices of bit width 0).
Bytes dictionary_fanout(uint32_t entry_bytes, int32_t refs) {
  Column c{leaf("d", PhysicalType::ByteArray, Repetition::Required), Codec::Zstd, {}, refs};
  Page dict;
  dict.header.type = PageType::DictionaryPage;
  dict.header.uncompressed_page_size = static_cast<int32_t>(entry_bytes + 4);
  dict.header.dictionary_page_header = DictionaryPageHeader{1, Encoding::Plain, std::nullopt};
  dict.body = frame_of(u32_le(entry_bytes), entry_bytes, true);
  c.pages.push_back(dict);
  std::vector<uint8_t> indices{0};  // bit width 0
  for (uint64_t v = uint64_t(refs) << 1; ; v >>= 7) {
    indices.push_back(static_cast<uint8_t>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
    if (v < 0x80) break;
  }
  c.pages.push_back(data_page(refs, frame_of(indices, 0, true), Encoding::RleDictionary, static_cast<int32_t>(indices.size())));
  return craft(refs, {c});
}

std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_all(const Bytes& file, uint64_t cap) {
  auto md = read_metadata(file.span());
  if (!md) return std::unexpected(md.error());
  ReadOptions o;
  o.max_decoded_bytes = cap;
  return read_batches(file, *md, o);
}

TEST(ParquetHostile, DecodedBytesStayUnderTheCap) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    Bytes file;
    uint64_t cap;
    ParquetError::Kind kind;
    std::string text;
  };
  const std::string over = "parquet read exhausted its resources: decoded data passes the cap of ";
  // Three texts of a page: two of 100 bytes, then a length past the page's end. The cap runs
  // out at the second, before the damage is reached, so the read reports the cap.
  std::vector<uint8_t> texts;
  for (uint32_t len : {100u, 100u, 0xFFFFu}) {
    auto l = u32_le(len);
    texts.insert(texts.end(), l.begin(), l.end());
    if (len == 100) texts.insert(texts.end(), 100, 'x');
  }
  const Case cases[] = {
      // 1024 null slots of a 1 GiB-wide fixed-length value: a terabyte of zeros.
      {"fixed-length binary of 1 GiB width with nulls",
       craft(1024, {Column{leaf("f", PhysicalType::FixedLenByteArray, Repetition::Optional, 1 << 30),
                           Codec::Uncompressed, {data_page(1024, level_run(1024, 0))}, 1024}}),
       kMaxDecodedBytes, ParquetError::Kind::Exhausted, over + "2147483648 bytes of one read"},
      // 32 pages of one 8 MiB text each from a few kilobytes.
      {"text pages of 8 MiB each", text_pages(32, 8 << 20), 32 * kMiB, ParquetError::Kind::Exhausted,
       over + "33554432 bytes of one read"},
      // 2^27 nulls whose levels alone take 512 MiB.
      {"all-null column of 2^27 rows", all_null(PhysicalType::Int64, int64_t{1} << 27), 16 * kMiB,
       ParquetError::Kind::Exhausted, over + "16777216 bytes of one read"},
      // One 1 MiB entry named by 2^24 rows: 16 TiB of copies.
      {"dictionary entry referenced 2^24 times", dictionary_fanout(1 << 20, 1 << 24), 64 * kMiB,
       ParquetError::Kind::Exhausted, over + "67108864 bytes of one read"},
      // A page header declaring 256 MiB over a frame of 10 bytes that states no size.
      {"page of 256 MiB declared, frame without size",
       craft(1, {Column{leaf("t", PhysicalType::ByteArray, Repetition::Required), Codec::Zstd,
                        {data_page(1, zero_frame(10, false), Encoding::Plain, 1 << 28)}, 1}}),
       kMaxDecodedBytes, ParquetError::Kind::Corrupt, "corrupt parquet file: decompressed page size mismatch"},
      {"cap passed before a damaged length",
       craft(3, {Column{leaf("t", PhysicalType::ByteArray, Repetition::Required), Codec::Uncompressed,
                        {data_page(3, texts)}, 3}}),
       150, ParquetError::Kind::Exhausted, over + "150 bytes of one read"},
      {"damaged length within the cap",
       craft(3, {Column{leaf("t", PhysicalType::ByteArray, Repetition::Required), Codec::Uncompressed,
                        {data_page(3, texts)}, 3}}),
       kMiB, ParquetError::Kind::Corrupt, "corrupt parquet file: byte array past the page end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_all(c.file, c.cap);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ParquetHostile, SmallVersionsStillRead) {
  // The same shapes within the cap decode as they should.
  auto nulls = read_all(all_null(PhysicalType::Int64, 3000), kMaxDecodedBytes);
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_EQ((*nulls)[0].column(0)->null_count(), 3000);
  auto texts = read_all(text_pages(3, 1000), kMaxDecodedBytes);
  ASSERT_TRUE(texts.has_value()) << texts.error().text();
  EXPECT_EQ((*texts)[0].num_rows(), 3);
  auto dict = read_all(dictionary_fanout(100, 50), kMaxDecodedBytes);
  ASSERT_TRUE(dict.has_value()) << dict.error().text();
  EXPECT_EQ((*dict)[0].num_rows(), 50);
}

// A footer of a million empty structs is refused at the first, not decoded into a million
// records.
TEST(ParquetHostile, FootersOfEmptyStructs) {
  auto file_of = [](const std::vector<uint8_t>& meta) {
    std::vector<uint8_t> f;
    put_magic(f);
    f.insert(f.end(), meta.begin(), meta.end());
    put_u32(f, static_cast<uint32_t>(meta.size()));
    put_magic(f);
    return f;
  };
  auto empties = [](thrift::Writer& w, int16_t id, size_t n) {
    w.field_list(id, thrift::kStruct, n);
    for (size_t i = 0; i < n; ++i) {
      w.begin_struct();
      w.end_struct();
    }
  };
  thrift::Writer elements;
  elements.begin_struct();
  empties(elements, 2, 1000000);
  elements.end_struct();

  thrift::Writer chunks;
  chunks.begin_struct();
  chunks.field_list(2, thrift::kStruct, 2);
  chunks.begin_struct();
  chunks.field_binary(4, "schema");
  chunks.field_i32(5, 1);
  chunks.end_struct();
  chunks.begin_struct();
  chunks.field_i32(1, 1);
  chunks.field_i32(3, 0);
  chunks.field_binary(4, "x");
  chunks.end_struct();
  chunks.field_i64(3, 0);
  chunks.field_list(4, thrift::kStruct, 1);
  chunks.begin_struct();
  empties(chunks, 1, 1000000);
  chunks.field_i64(2, 0);
  chunks.field_i64(3, 0);
  chunks.end_struct();
  chunks.end_struct();

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string text;
  } cases[] = {
      {"million schema elements", file_of(elements.out()),
       "corrupt parquet file: schema element without its required field 4"},
      {"million column chunks", file_of(chunks.out()), "corrupt parquet file: column chunk without its required field 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = read_metadata(c.file);
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().text(), c.text);
  }
}

}  // namespace
}  // namespace velkor::platform::parquet
