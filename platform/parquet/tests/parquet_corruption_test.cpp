#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/parquet/reader.h"
#include "platform/parquet/tests/sample_table.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {
namespace {

Bytes small_file(Codec codec) {
  WriterOptions o;
  o.codec = codec;
  o.row_group_rows = 16;
  o.data_page_rows = 7;
  auto w = FileWriter::open(testing::sample_schema(), o);
  EXPECT_TRUE(w->write(testing::sample_batch(20)).has_value());
  return *w->close();
}

// Opens and reads everything; true when both succeed.
bool read_fully(std::span<const uint8_t> bytes) {
  Bytes copy = Bytes::copy_of(bytes);
  auto md = read_metadata(copy.span());
  if (!md) return false;
  return read_batches(copy, *md).has_value();
}

TEST(ParquetCorruption, FooterDamageIsReported) {
  Bytes good = small_file(Codec::Zstd);
  auto footer_len = [&] {
    uint32_t n;
    std::memcpy(&n, good.data() + good.size() - 8, 4);
    return n;
  }();
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"too short", [] { return std::vector<uint8_t>{'P', 'A', 'R', '1', 'P'}; },
       "corrupt parquet file: file of 5 bytes is too short"},
      {"bad footer magic", [&] { auto v = good.to_vector(); v.back() = 'X'; return v; },
       "corrupt parquet file: bad footer magic"},
      {"bad header magic", [&] { auto v = good.to_vector(); v[0] = 'Q'; return v; },
       "corrupt parquet file: bad header magic"},
      {"metadata length beyond the file", [&] {
         auto v = good.to_vector();
         uint32_t n = static_cast<uint32_t>(v.size());
         std::memcpy(v.data() + v.size() - 8, &n, 4);
         return v;
       }, fmt::format("corrupt parquet file: metadata length {} beyond the file", good.size())},
      {"metadata cut short", [&] {
         auto v = good.to_vector();
         uint32_t n = footer_len - 10;
         std::memcpy(v.data() + v.size() - 8, &n, 4);
         return v;
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = read_metadata(c.bytes());
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().kind(), ParquetError::Kind::Corrupt);
    if (!c.text.empty()) {
      EXPECT_EQ(md.error().text(), c.text);
    }
  }
}

TEST(ParquetCorruption, TruncationsAndFlippedBytesNeverCrash) {
  for (Codec codec : {Codec::Zstd, Codec::Uncompressed}) {
    SCOPED_TRACE(static_cast<int>(codec));
    Bytes good = small_file(codec);
    ASSERT_TRUE(read_fully(good.span()));
    for (size_t n = 0; n < good.size(); ++n) {
      // A truncated file loses its footer: always an error.
      EXPECT_FALSE(read_fully(good.span().first(n))) << n;
    }
    // Compressed pages are opaque to the reader: a sparser sample of them is enough.
    const size_t stride = codec == Codec::Zstd ? 5 : 1;
    for (size_t i = 0; i < good.size(); i += stride) {
      std::vector<uint8_t> v = good.to_vector();
      v[i] ^= static_cast<uint8_t>(1u << (i % 8)) | 0x80;
      (void)read_fully(v);  // may succeed (a changed value) or fail; must not crash
    }
  }
}

// Where each page of a file lies: its header's start, its body's start and length, and the CRC
// its header carries.
struct PageSpan {
  size_t header = 0;
  size_t body = 0;
  size_t length = 0;
  std::optional<int32_t> crc;
};

std::vector<PageSpan> pages_of(const Bytes& file) {
  auto md = read_metadata(file.span());
  EXPECT_TRUE(md.has_value());
  std::vector<PageSpan> out;
  for (size_t g = 0; g < (*md)->num_row_groups(); ++g) {
    for (size_t c = 0; c < (*md)->num_leaves(); ++c) {
      ByteRange r = (*md)->chunk_range(g, c);
      for (size_t pos = r.offset; pos < r.offset + r.length;) {
        auto h = decode_page_header(file.span().subspan(pos));
        EXPECT_TRUE(h.has_value());
        if (!h) return out;
        PageSpan p{pos, pos + h->second, static_cast<size_t>(h->first.compressed_page_size), h->first.crc};
        out.push_back(p);
        pos = p.body + p.length;
      }
    }
  }
  return out;
}

// Every page we write carries the CRC-32 of its stored bytes; a flipped bit anywhere in a page's
// bytes is then a checksum error, never a changed value, whatever the codec.
TEST(ParquetCorruption, PageChecksumsCatchFlippedBits) {
  for (Codec codec : {Codec::Zstd, Codec::Uncompressed}) {
    SCOPED_TRACE(static_cast<int>(codec));
    Bytes good = small_file(codec);
    std::vector<PageSpan> pages = pages_of(good);
    ASSERT_GT(pages.size(), 10u);
    for (const PageSpan& p : pages) {
      SCOPED_TRACE(p.body);
      ASSERT_TRUE(p.crc.has_value());
      EXPECT_EQ(static_cast<uint32_t>(*p.crc), static_cast<uint32_t>(crc32_z(0, good.data() + p.body, p.length)));
      for (size_t at : {p.body, p.body + p.length / 2, p.body + p.length - 1}) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
          std::vector<uint8_t> v = good.to_vector();
          v[at] ^= bit;
          Bytes damaged(std::move(v));
          auto md = read_metadata(damaged.span());
          ASSERT_TRUE(md.has_value());
          auto read = read_batches(damaged, *md);
          ASSERT_FALSE(read.has_value()) << "flip at " << at;
          EXPECT_EQ(read.error().kind(), ParquetError::Kind::Corrupt);
          EXPECT_EQ(read.error().text(), "corrupt parquet file: page checksum mismatch");
        }
      }
    }
  }
}

TEST(ParquetCorruption, ChunkOutsideTheFileIsRejectedAtOpen) {
  Bytes good = small_file(Codec::Uncompressed);
  auto md = read_metadata(good.span());
  ASSERT_TRUE(md.has_value());
  // Re-encode the footer with a chunk that claims to run past the data.
  FileMetaData bad = (*md)->thrift();
  bad.row_groups[0].columns[2].meta_data->total_compressed_size = static_cast<int64_t>(good.size());
  std::vector<uint8_t> footer;
  encode_file_metadata(bad, footer);
  auto parsed = FileMetadata::parse(footer, good.size());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(), "corrupt parquet file: column chunk 2 of row group 0 lies outside the file");
}

}  // namespace
}  // namespace velkor::platform::parquet
