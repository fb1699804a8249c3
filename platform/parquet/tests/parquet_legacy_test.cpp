/*
 * Builds two kinds of Parquet input by hand and checks what the reader makes of them. The first is
 * a whole file with a two-level list, opened with read_metadata and decoded with read_batches, so
 * both the derived Arrow type and the row values are checked. The second is a bare footer struct
 * with an extra field, passed straight to decode_file_metadata.
 */
#include <gtest/gtest.h>

#include "platform/parquet/format.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/tests/single_chunk_file.h"
#include "platform/parquet/thrift_compact.h"

namespace velkor::platform::parquet {
namespace {

// Serves both the level length prefixes and the plain INT32 values, which share this layout: 3
// becomes 03 00 00 00.
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file in the shape older writers produce: a two-level list (`repeated int32 element`
// directly under the LIST group) in one uncompressed DATA_PAGE (version 1), whose levels carry
// their 4-byte length prefix. Rows: [1, 2], [], null, [3].
Bytes legacy_list_file() {
  std::vector<uint8_t> page;
  std::vector<uint8_t> levels;
  // Repetition 0 starts a row and 1 continues its list. Definition 0 is a null list, 1 an empty
  // list and 2 a present element, so [1, 2] gives the pairs (0,2) and (1,2), [] gives (0,1) and
  // null gives (0,0).
  const uint32_t rep[] = {0, 1, 0, 0, 0};
  const uint32_t def[] = {2, 2, 1, 0, 2};
  rle::encode(rep, 1, levels);
  put_le32(page, static_cast<uint32_t>(levels.size()));
  page.insert(page.end(), levels.begin(), levels.end());
  levels.clear();
  // Bit width 2, since definition levels reach 2; repetition levels fit in one bit.
  rle::encode(def, 2, levels);
  put_le32(page, static_cast<uint32_t>(levels.size()));
  page.insert(page.end(), levels.begin(), levels.end());
  // Only entries at definition level 2 store a value, so five level pairs go with three integers.
  for (int32_t v : {1, 2, 3}) put_le32(page, static_cast<uint32_t>(v));

  PageHeader h;
  h.type = PageType::DataPage;
  h.uncompressed_page_size = static_cast<int32_t>(page.size());
  h.compressed_page_size = static_cast<int32_t>(page.size());
  // The count covers level entries, including those of the empty and null lists, not the stored
  // values.
  h.data_page_header = DataPageHeader{5, Encoding::Plain, Encoding::Rle, Encoding::Rle};
  std::vector<uint8_t> file = {'P', 'A', 'R', '1'};
  encode_page_header(h, file);
  file.insert(file.end(), page.begin(), page.end());

  SchemaElement root, list, element;
  root.name = "root";
  root.num_children = 1;
  list.name = "numbers";
  list.repetition = Repetition::Optional;
  list.num_children = 1;
  list.converted_type = ConvertedType::List;
  element.name = "element";
  element.type = PhysicalType::Int32;
  element.repetition = Repetition::Repeated;
  return testing::finish_single_chunk_file(std::move(file), {root, list, element}, {"numbers", "element"}, 5, 4);
}

TEST(ParquetLegacy, TwoLevelListInVersionOnePage) {
  Bytes file = legacy_list_file();
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value()) << md.error().text();
  // A repeated element has no level to mark it null, hence "not null" inside a nullable list.
  EXPECT_EQ((*md)->arrow_schema()->field(0).type.to_string(), "list<element: int32 not null>");
  auto batches = read_batches(file, *md);
  ASSERT_TRUE(batches.has_value()) << batches.error().text();
  ASSERT_EQ(batches->size(), 1u);
  auto list = columnar::ListArray::from((*batches)[0].column(0));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->length(), 4);
  auto values = columnar::Int32Array::from(list->values());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(list->value_length(0), 2);
  EXPECT_EQ(values->value(list->value_offset(0)), 1);
  EXPECT_EQ(values->value(list->value_offset(0) + 1), 2);
  // Rows 1 and 2 both hold no values; only their definition levels tell empty from null.
  EXPECT_FALSE(list->is_null(1));
  EXPECT_EQ(list->value_length(1), 0);
  EXPECT_TRUE(list->is_null(2));
  EXPECT_EQ(list->value_length(3), 1);
  EXPECT_EQ(values->value(list->value_offset(3)), 3);
}

// Fields this reader does not know are skipped whatever their type. Inside a collection a
// boolean takes one byte of its own (unlike a boolean field, whose value is in its header).
TEST(ParquetLegacy, UnknownFooterFieldsAreSkipped) {
  struct Case {
    const char* name;
    uint8_t type;                 // of the unknown field
    std::vector<uint8_t> value;   // its encoded value
  };
  const Case cases[] = {
      {"list of booleans", thrift::kList, {0x31, 1, 2, 1}},
      {"set of booleans", thrift::kSet, {0x21, 2, 2}},
      {"map of booleans to booleans", thrift::kMap, {0x02, 0x11, 1, 2, 2, 1}},
      {"map of i32 to booleans", thrift::kMap, {0x01, 0x51, 0x04, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thrift::Writer w;
    w.begin_struct();
    w.field_i32(1, 2);
    w.field_list(2, thrift::kStruct, 1);
    w.begin_struct();
    w.field_binary(4, "root");
    w.field_i32(5, 0);
    w.end_struct();
    w.field_i64(3, 0);
    w.field_list(4, thrift::kStruct, 0);
    w.field(20, c.type);
    // The value goes in as raw bytes right behind its field header, so a skip of the wrong length
    // would misread the fields that follow.
    w.out().insert(w.out().end(), c.value.begin(), c.value.end());
    w.field_binary(21, "after");
    w.field_binary(6, "writer");
    w.end_struct();
    auto md = decode_file_metadata(w.out());
    ASSERT_TRUE(md.has_value()) << md.error().text();
    EXPECT_EQ(md->created_by, "writer");
  }
}

}  // namespace
}  // namespace velkor::platform::parquet
