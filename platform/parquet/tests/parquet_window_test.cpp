// Row-window reads: the window's batch must equal the same rows of a whole read, cell by cell,
// whatever pages the window starts, ends or crosses, and the pages it decodes keep every check.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/bytes/endian.h"
#include "platform/parquet/format.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/tests/sample_table.h"
#include "platform/parquet/tests/single_chunk_file.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {
namespace {

using columnar::Array;
using columnar::TypeId;

// A cell as text, nested cells included, so that two arrays compare row by row however their
// buffers are laid out.
std::string cell_text(const Array& a, int64_t i) {
  if (a.is_null(i)) return "null";
  const auto& t = a.type();
  switch (t.id()) {
    case TypeId::Boolean: return columnar::bit_is_set(a.buffer(0).data(), i) ? "true" : "false";
    case TypeId::Utf8:
    case TypeId::Binary: {
      int32_t o[2];
      std::memcpy(o, a.buffer(0).data() + i * 4, 8);
      return fmt::format("'{}'", a.buffer(1).view().substr(o[0], o[1] - o[0]));
    }
    case TypeId::LargeUtf8: {
      int64_t o[2];
      std::memcpy(o, a.buffer(0).data() + i * 8, 16);
      return fmt::format("'{}'", a.buffer(1).view().substr(o[0], o[1] - o[0]));
    }
    case TypeId::List:
    case TypeId::FixedSizeList: {
      int64_t from = 0, to = 0;
      if (t.id() == TypeId::List) {
        int32_t o[2];
        std::memcpy(o, a.buffer(0).data() + i * 4, 8);
        from = o[0], to = o[1];
      } else {
        from = i * t.list_size(), to = from + t.list_size();
      }
      std::string out = "[";
      for (int64_t k = from; k < to; ++k) out += cell_text(*a.children()[0], k) + ",";
      return out + "]";
    }
    default: {
      const size_t w = static_cast<size_t>(t.fixed_width());
      std::string out;
      for (uint8_t b : a.buffer(0).view().substr(static_cast<size_t>(i) * w, w)) out += fmt::format("{:02x}", b);
      return out;
    }
  }
}

// The window's batch against rows [first, first + count) of the whole group, every column.
void expect_window(const columnar::RecordBatch& whole, const columnar::RecordBatch& window, int64_t first, int64_t count) {
  ASSERT_EQ(window.num_rows(), count);
  ASSERT_EQ(window.num_columns(), whole.num_columns());
  for (size_t c = 0; c < whole.num_columns(); ++c) {
    ASSERT_EQ(window.column(c)->length(), count) << "column " << c;
    for (int64_t r = 0; r < count; ++r) {
      ASSERT_EQ(cell_text(*window.column(c), r), cell_text(*whole.column(c), first + r)) << "column " << c << " row " << r;
    }
  }
}

struct Window {
  int64_t first, count;
};

// Pages of 7 rows in groups of 45 rows: windows at page edges, inside one page, across pages,
// the first and last rows, empty windows and the whole group.
const Window kWindows[] = {{0, 1},  {0, 7},  {6, 1},  {6, 2},  {7, 7},   {13, 9}, {3, 30},
                           {44, 1}, {42, 3}, {0, 45}, {0, 0},  {20, 0},  {45, 0}, {35, 10}};

Bytes sample_file(bool dictionary, Codec codec) {
  WriterOptions o;
  o.dictionary = dictionary;
  o.codec = codec;
  o.data_page_rows = 7;
  o.row_group_rows = 45;
  auto w = FileWriter::open(testing::sample_schema(), o);
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE(w->write(testing::sample_batch(100)).has_value());
  auto bytes = w->close();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

TEST(ParquetWindow, WindowsEqualTheSameRowsOfAWholeRead) {
  struct Case {
    const char* name;
    bool dictionary;
    Codec codec;
  };
  const Case cases[] = {
      {"dictionary pages, zstd", true, Codec::Zstd},
      {"plain pages, zstd", false, Codec::Zstd},
      {"plain pages, uncompressed", false, Codec::Uncompressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = sample_file(c.dictionary, c.codec);
    auto md = read_metadata(file.span());
    ASSERT_TRUE(md.has_value()) << md.error().text();
    ASSERT_EQ((*md)->num_row_groups(), 3u);
    for (size_t g : {size_t{0}, size_t{2}}) {
      ReadOptions whole_opts;
      whole_opts.row_groups = std::vector<size_t>{g};
      auto whole = read_batches(file, *md, whole_opts);
      ASSERT_TRUE(whole.has_value()) << whole.error().text();
      const int64_t rows = (*md)->row_group_rows(g);
      for (const auto& w : kWindows) {
        if (w.first + w.count > rows) continue;
        SCOPED_TRACE(fmt::format("group {} window {}+{}", g, w.first, w.count));
        ReadOptions o = whole_opts;
        o.rows = RowWindow{w.first, w.count};
        auto got = read_batches(file, *md, o);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        ASSERT_EQ(got->size(), 1u);
        expect_window((*whole)[0], (*got)[0], w.first, w.count);
        // A projection keeps the window.
        o.leaves = std::vector<size_t>{0, 3};
        auto projected = read_batches(file, *md, o);
        ASSERT_TRUE(projected.has_value()) << projected.error().text();
        ASSERT_EQ((*projected)[0].num_rows(), w.count);
      }
    }
  }
}

// A value of a megabyte or more alone in its page is kept in the decompressed page rather than
// copied out: the whole read and every window must still hold the written cells, whether the
// value is its chunk's only one or later pages follow it.
TEST(ParquetWindow, LargeValuesLeftInTheirPageReadAsWritten) {
  auto schema = std::make_shared<const columnar::Schema>(
      std::vector<columnar::Field>{columnar::Field("blob", columnar::DataType::binary(), true),
                                   columnar::Field("text", columnar::DataType::large_utf8(), true)});
  std::string big(size_t{1} << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> cells;
    std::vector<Window> windows;
  };
  const Case cases[] = {
      {"the chunk's one value", {big}, {{0, 1}, {0, 0}}},
      // Pages [null, big] and [x, null, yz].
      {"pages after it",
       {std::nullopt, big + "!", "x", std::nullopt, "yz"},
       {{0, 5}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 3}, {4, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    columnar::StringBuilder blob(columnar::DataType::binary());
    columnar::LargeStringBuilder text(columnar::DataType::large_utf8());
    for (const auto& cell : c.cells) {
      if (!cell) {
        blob.append_null();
        text.append_null();
        continue;
      }
      ASSERT_TRUE(blob.append(*cell));
      ASSERT_TRUE(text.append(*cell));
    }
    const auto rows = static_cast<int64_t>(c.cells.size());
    auto batch = columnar::RecordBatch::make(schema, rows, {*blob.finish(), *text.finish()});
    ASSERT_TRUE(batch);
    WriterOptions o;
    o.dictionary = false;
    auto w = FileWriter::open(schema, o);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(*batch));
    auto file = w->close();
    ASSERT_TRUE(file);
    auto md = read_metadata(file->span());
    ASSERT_TRUE(md.has_value());
    auto whole = read_batches(*file, *md, ReadOptions{});
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    ASSERT_EQ(whole->size(), 1u);
    expect_window(*batch, (*whole)[0], 0, rows);
    for (const auto& win : c.windows) {
      SCOPED_TRACE(fmt::format("window {}+{}", win.first, win.count));
      ReadOptions ro;
      ro.rows = RowWindow{win.first, win.count};
      auto got = read_batches(*file, *md, ro);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      expect_window(*batch, (*got)[0], win.first, win.count);
    }
  }
}

TEST(ParquetWindow, PageRowsOfWriterChunks) {
  Bytes file = sample_file(true, Codec::Zstd);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  for (size_t leaf = 0; leaf < (*md)->num_leaves(); ++leaf) {
    SCOPED_TRACE((*md)->leaf(leaf).name);
    auto rows = chunk_page_rows(file, **md, 2, leaf);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_TRUE(rows->has_value());
    // The last group holds rows 90..99: pages of 7 rows, then the rest.
    EXPECT_EQ(**rows, (std::vector<int64_t>{0, 7, 10}));
  }
}

TEST(ParquetWindow, RefusedWindows) {
  Bytes file = sample_file(true, Codec::Zstd);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  struct Case {
    const char* name;
    std::optional<std::vector<size_t>> groups;
    RowWindow window;
    const char* text;
  };
  const Case cases[] = {
      {"every group", std::nullopt, {0, 1}, "a row window reads one row group, not 3"},
      {"two groups", std::vector<size_t>{0, 1}, {0, 1}, "a row window reads one row group, not 2"},
      {"past the group", std::vector<size_t>{2}, {5, 6}, "row window of 6 rows from row 5 outside a row group of 10 rows"},
      {"negative first", std::vector<size_t>{0}, {-1, 1}, "row window of 1 rows from row -1 outside a row group of 45 rows"},
      {"negative count", std::vector<size_t>{0}, {1, -1}, "row window of -1 rows from row 1 outside a row group of 45 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions o;
    o.row_groups = c.groups;
    o.rows = c.window;
    auto got = read_batches(file, *md, o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ParquetError::Kind::InvalidArgument);
    EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
  }
}

// The file with a bit of the second data page of node_id (rows 7..13 of group 0) flipped.
Bytes second_page_damaged(const Bytes& file, const FileMetadata& md) {
  std::vector<uint8_t> bytes(file.span().begin(), file.span().end());
  size_t pos = md.chunk_range(0, 0).offset;
  auto first = decode_page_header(std::span<const uint8_t>(bytes).subspan(pos));
  EXPECT_TRUE(first.has_value());
  if (!first) return file;
  pos += first->second + static_cast<size_t>(first->first.compressed_page_size);
  auto second = decode_page_header(std::span<const uint8_t>(bytes).subspan(pos));
  EXPECT_TRUE(second.has_value());
  if (!second) return file;
  bytes[pos + second->second + 1] ^= 0x40;
  return Bytes(std::move(bytes));
}

// A page the window decodes keeps its checks; a page it passes over is not read past its
// header. The body of the second data page of node_id (rows 7..13 of group 0) is damaged.
TEST(ParquetWindow, DecodedPagesKeepTheirChecks) {
  Bytes file = sample_file(false, Codec::Zstd);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  Bytes damaged = second_page_damaged(file, **md);
  struct Case {
    Window w;
    bool ok;
  };
  const Case cases[] = {{{0, 7}, true}, {{14, 5}, true}, {{6, 2}, false}, {{7, 1}, false}, {{13, 1}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("window {}+{}", c.w.first, c.w.count));
    ReadOptions o;
    o.row_groups = std::vector<size_t>{0};
    o.leaves = std::vector<size_t>{0};
    o.rows = RowWindow{c.w.first, c.w.count};
    auto got = read_batches(damaged, *md, o);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(got.error().text().find("page checksum mismatch"), std::string::npos) << got.error().text();
    }
  }
}

// Pages decompressed ahead on lanes are decoded as pages decompressed in turn: the same batches,
// and the same error for a damaged page or a budget a page passes, whichever lane met it first.
TEST(ParquetWindow, PagesDecompressedAheadReadAsInTurn) {
  // Runs the tasks on threads of their own, the last first.
  const PageLanes lanes = [](size_t count, const std::function<void(size_t)>& run) {
    std::vector<std::thread> threads;
    for (size_t i = count; i-- > 0;) threads.emplace_back(run, i);
    for (auto& t : threads) t.join();
  };
  auto read = [&](const Bytes& file, const MetadataPtr& md, size_t g, uint64_t budget, bool ahead) {
    ReadOptions o;
    o.row_groups = std::vector<size_t>{g};
    o.max_decoded_bytes = budget;
    if (ahead) o.lanes = lanes;
    return read_batches(file, md, o);
  };
  for (bool dictionary : {true, false}) {
    SCOPED_TRACE(dictionary ? "dictionary pages" : "plain pages");
    Bytes file = sample_file(dictionary, Codec::Zstd);
    auto md = read_metadata(file.span());
    ASSERT_TRUE(md.has_value());
    for (size_t g = 0; g < (*md)->num_row_groups(); ++g) {
      auto in_turn = read(file, *md, g, kMaxDecodedBytes, false);
      auto ahead = read(file, *md, g, kMaxDecodedBytes, true);
      ASSERT_TRUE(in_turn.has_value() && ahead.has_value());
      expect_window((*in_turn)[0], (*ahead)[0], 0, (*md)->row_group_rows(g));
    }
    // A budget that the pages pass part way.
    for (uint64_t budget : {uint64_t{200}, uint64_t{2000}}) {
      auto in_turn = read(file, *md, 0, budget, false);
      auto ahead = read(file, *md, 0, budget, true);
      ASSERT_FALSE(in_turn.has_value());
      ASSERT_FALSE(ahead.has_value());
      EXPECT_EQ(ahead.error().text(), in_turn.error().text());
    }
  }
  Bytes file = sample_file(false, Codec::Zstd);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  Bytes damaged = second_page_damaged(file, **md);
  auto in_turn = read(damaged, *md, 0, kMaxDecodedBytes, false);
  auto ahead = read(damaged, *md, 0, kMaxDecodedBytes, true);
  ASSERT_FALSE(in_turn.has_value());
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().text(), in_turn.error().text());
}

// What a visit of a window hands over, as cell_text words it: the cells in row order.
std::expected<std::vector<std::string>, ParquetError> visited(const Bytes& file, const MetadataPtr& md, size_t group,
                                                              size_t leaf, Window w, size_t stop_after = SIZE_MAX) {
  ReadOptions o;
  o.row_groups = std::vector<size_t>{group};
  o.leaves = std::vector<size_t>{leaf};
  o.rows = RowWindow{w.first, w.count};
  std::vector<std::string> cells;
  int64_t expect = 0;
  auto r = visit_byte_arrays(file, md, o, [&](int64_t i, std::optional<std::string_view> v) {
    EXPECT_EQ(i, expect++);
    cells.push_back(v ? fmt::format("'{}'", *v) : "null");
    return cells.size() < stop_after;
  });
  if (!r) return std::unexpected(r.error());
  return cells;
}

// A visit of a window of a byte-array column hands over what a whole read holds in those rows,
// in row order, null cells as none, whatever pages the window starts, ends or crosses; a visit
// that says stop is handed nothing more.
TEST(ParquetWindow, VisitsSeeTheCellsOfAWholeRead) {
  // Uncompressed pages are visited in the file's own bytes, compressed ones in the page buffer.
  for (auto [dictionary, codec] : {std::pair{true, Codec::Zstd}, {false, Codec::Zstd}, {false, Codec::Uncompressed}}) {
    Bytes file = sample_file(dictionary, codec);
    auto md = read_metadata(file.span());
    ASSERT_TRUE(md.has_value());
    for (const char* column : {"prop_s", "prop_ls", "prop_bin", "__overflow_json"}) {
      const auto leaf = (*md)->find_leaf(column);
      ASSERT_TRUE(leaf.has_value());
      for (size_t g : {size_t{0}, size_t{2}}) {
        ReadOptions whole_opts;
        whole_opts.row_groups = std::vector<size_t>{g};
        auto whole = read_batches(file, *md, whole_opts);
        ASSERT_TRUE(whole.has_value());
        const Array& cells = *(*whole)[0].column_by_name(column);
        for (const auto& w : kWindows) {
          if (w.first + w.count > (*md)->row_group_rows(g)) continue;
          SCOPED_TRACE(fmt::format("{} {} {} group {} window {}+{}", dictionary ? "dictionary" : "plain",
                                   codec == Codec::Zstd ? "zstd" : "uncompressed", column, g, w.first, w.count));
          std::vector<std::string> want;
          for (int64_t r = 0; r < w.count; ++r) want.push_back(cell_text(cells, w.first + r));
          auto got = visited(file, *md, g, *leaf, w);
          ASSERT_TRUE(got.has_value()) << got.error().text();
          EXPECT_EQ(*got, want);
          if (w.count > 2) {
            auto cut = visited(file, *md, g, *leaf, w, 2);
            ASSERT_TRUE(cut.has_value());
            EXPECT_EQ(*cut, std::vector<std::string>(want.begin(), want.begin() + 2));
          }
        }
      }
    }
  }
}

// A visit meets the errors a window read meets, in the same words: a damaged page it decodes
// (the second data page of prop_s, rows 7..13 of group 0), and what it cannot visit.
TEST(ParquetWindow, VisitsFailAsWindowReadsDo) {
  Bytes file = sample_file(false, Codec::Zstd);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  const size_t s = *(*md)->find_leaf("prop_s");
  std::vector<uint8_t> bytes(file.span().begin(), file.span().end());
  size_t pos = (*md)->chunk_range(0, s).offset;
  for (int page = 0; page < 2; ++page) {
    auto h = decode_page_header(std::span<const uint8_t>(bytes).subspan(pos));
    ASSERT_TRUE(h.has_value());
    if (page == 1) bytes[pos + h->second + 1] ^= 0x40;
    pos += h->second + static_cast<size_t>(h->first.compressed_page_size);
  }
  Bytes damaged(std::move(bytes));
  struct Case {
    const char* name;
    std::vector<size_t> leaves;
    Window w;
    const char* text;  // none: the visit succeeds
  };
  const Case cases[] = {
      {"pages before the damage", {s}, {0, 7}, nullptr},
      {"the damaged page", {s}, {6, 2}, "page checksum mismatch"},
      {"past the group", {s}, {40, 6}, "row window of 6 rows from row 40 outside a row group of 45 rows"},
      {"a column of numbers", {*(*md)->find_leaf("prop_i64")}, {0, 7}, "is not a column of byte arrays"},
      {"a list column", {(*md)->schema().tops[*(*md)->arrow_schema()->field_index("__labels")].leaf}, {0, 7}, "is not a column of byte arrays"},
      {"two columns", {s, *(*md)->find_leaf("prop_ls")}, {0, 7}, "a visit of values reads one column, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions o;
    o.row_groups = std::vector<size_t>{0};
    o.leaves = c.leaves;
    o.rows = RowWindow{c.w.first, c.w.count};
    auto got = visit_byte_arrays(damaged, *md, o, [](int64_t, std::optional<std::string_view>) { return true; });
    ASSERT_EQ(got.has_value(), c.text == nullptr);
    if (got) continue;
    EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
    if (c.leaves.size() == 1 && c.leaves[0] == s) {
      auto read = read_batches(damaged, *md, o);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(got.error().text(), read.error().text());
    }
  }
  ReadOptions unwindowed;
  unwindowed.row_groups = std::vector<size_t>{0};
  unwindowed.leaves = std::vector<size_t>{s};
  auto got = visit_byte_arrays(file, *md, unwindowed, [](int64_t, std::optional<std::string_view>) { return true; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text().find("a visit of values reads a row window") != std::string::npos, true);
}

// A file of one int32 column in uncompressed version 1 pages, as older writers write them:
// `list` makes it a two-level list (rows of one to three values) with the pages cut at the
// given level counts, else an optional column (every fourth row null) with pages of the given
// row counts. Levels carry their 4-byte length prefix.
Bytes v1_file(bool list, const std::vector<int>& pages, int64_t* rows_out) {
  std::vector<uint8_t> file = {'P', 'A', 'R', '1'};
  int64_t levels_total = 0, rows = 0, next_value = 0;
  for (int count : pages) {
    std::vector<uint32_t> rep, def;
    std::vector<int32_t> values;
    for (int k = 0; k < count; ++k) {
      const int64_t level = levels_total + k;
      if (list) {
        // Rows of lengths 1, 2, 3, 1, 2, 3, ...: a level starts a row where the running length
        // sums say so.
        const bool starts = level == 0 || [&] {
          int64_t at = 0, len = 1;
          while (at < level) at += len, len = len % 3 + 1;
          return at == level;
        }();
        rep.push_back(starts ? 0 : 1);
        rows += starts;
        def.push_back(1);
        values.push_back(static_cast<int32_t>(next_value++));
      } else {
        const bool null = level % 4 == 3;
        def.push_back(null ? 0 : 1);
        if (!null) values.push_back(static_cast<int32_t>(level * 10));
        ++rows;
      }
    }
    std::vector<uint8_t> page, levels;
    for (const auto* run : {list ? &rep : nullptr, &def}) {
      if (!run) continue;
      levels.clear();
      rle::encode(*run, 1, levels);
      append_le<uint32_t>(page, static_cast<uint32_t>(levels.size()));
      page.insert(page.end(), levels.begin(), levels.end());
    }
    for (int32_t v : values) append_le<uint32_t>(page, static_cast<uint32_t>(v));
    PageHeader h;
    h.type = PageType::DataPage;
    h.uncompressed_page_size = static_cast<int32_t>(page.size());
    h.compressed_page_size = static_cast<int32_t>(page.size());
    h.data_page_header = DataPageHeader{count, Encoding::Plain, Encoding::Rle, Encoding::Rle};
    encode_page_header(h, file);
    file.insert(file.end(), page.begin(), page.end());
    levels_total += count;
  }
  SchemaElement root, col, element;
  root.name = "root";
  root.num_children = 1;
  col.name = "numbers";
  std::vector<SchemaElement> schema;
  if (list) {
    col.repetition = Repetition::Required;
    col.num_children = 1;
    col.converted_type = ConvertedType::List;
    element.name = "element";
    element.type = PhysicalType::Int32;
    element.repetition = Repetition::Repeated;
    schema = {root, col, element};
  } else {
    col.type = PhysicalType::Int32;
    col.repetition = Repetition::Optional;
    schema = {root, col};
  }
  *rows_out = rows;
  return testing::finish_single_chunk_file(std::move(file), std::move(schema),
                                           list ? std::vector<std::string>{"numbers", "element"} : std::vector<std::string>{"numbers"},
                                           levels_total, rows);
}

// Version 1 pages: a flat column's pages are passed over by their value counts; a list
// column's headers do not tell its rows (a row may even continue on the next page), so its
// window decodes every page and still holds exactly its rows.
TEST(ParquetWindow, VersionOnePages) {
  struct Case {
    const char* name;
    bool list;
    std::vector<int> pages;
    bool rows_known;
  };
  const Case cases[] = {
      {"optional column", false, {5, 8, 3, 9}, true},
      {"list column, rows across pages", true, {5, 8, 3, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t rows = 0;
    Bytes file = v1_file(c.list, c.pages, &rows);
    auto md = read_metadata(file.span());
    ASSERT_TRUE(md.has_value()) << md.error().text();
    auto whole = read_batches(file, *md);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    auto page_rows = chunk_page_rows(file, **md, 0, 0);
    ASSERT_TRUE(page_rows.has_value()) << page_rows.error().text();
    ASSERT_EQ(page_rows->has_value(), c.rows_known);
    if (c.rows_known) {
      EXPECT_EQ(**page_rows, (std::vector<int64_t>{0, 5, 13, 16, 25}));
    }
    for (int64_t first = 0; first <= rows; ++first) {
      for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{9}}) {
        if (first + count > rows) continue;
        SCOPED_TRACE(fmt::format("window {}+{}", first, count));
        ReadOptions o;
        o.rows = RowWindow{first, count};
        auto got = read_batches(file, *md, o);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        expect_window((*whole)[0], (*got)[0], first, count);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::platform::parquet
