/*
 * Checks how a file is fetched through a RangeReader: how many requests are made, which bytes they
 * ask for and what error text comes back. A file is built in memory and wrapped in a source that
 * logs requests before passing them to a memory reader, then read through load_metadata or
 * read_batches_ranged. The logs are compared with ranges worked out from the file size or from the
 * metadata.
 */
#include <gtest/gtest.h>

#include "platform/parquet/reader.h"
#include "platform/parquet/tests/sample_table.h"
#include "platform/parquet/writer.h"

namespace velkor::platform::parquet {
namespace {

// Records every request; fails them all when `fail_with` is set.
class RecordingSource : public RangeReader {
 public:
  explicit RecordingSource(Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  std::expected<Bytes, ParquetError> read_range(uint64_t offset, uint64_t length) override {
    // Logged before the failure check, so a refused request still shows up in the log.
    singles.emplace_back(offset, length);
    if (fail_with) return std::unexpected(ParquetError::external(*fail_with));
    return inner_.read_range(offset, length);
  }
  std::expected<std::vector<Bytes>, ParquetError> read_ranges(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) override {
    multis.emplace_back(ranges.begin(), ranges.end());
    if (fail_with) return std::unexpected(ParquetError::external(*fail_with));
    return inner_.read_ranges(ranges);
  }

  std::vector<std::pair<uint64_t, uint64_t>> singles;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> multis;
  std::optional<std::string> fail_with;

 private:
  MemoryRangeReader inner_;
};

// Hands all rows over in one write and lets the writer split them: 6000 rows at 1000 per group
// give six groups, 300 rows give one.
Bytes file_of_rows(int64_t rows, int64_t group_rows) {
  WriterOptions o;
  o.row_group_rows = group_rows;
  o.codec = Codec::Uncompressed;
  auto w = FileWriter::open(testing::sample_schema(), o);
  EXPECT_TRUE(w->write(testing::sample_batch(rows)).has_value());
  return *w->close();
}

TEST(ParquetRanged, FooterPrefetchTakesTheTailInOneRequest) {
  struct Case {
    const char* name;
    int64_t rows;
    uint64_t prefetch;
    size_t requests;  // single-range requests of load_metadata
  };
  const Case cases[] = {
      {"object below the prefetch size", 300, kFooterPrefetch, 1},
      {"object above the prefetch size", 6000, kFooterPrefetch, 1},
      {"metadata longer than the prefetch", 300, 64, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = file_of_rows(c.rows, 1000);
    RecordingSource src(file);
    auto md = load_metadata(src, c.prefetch);
    ASSERT_TRUE(md.has_value()) << md.error().text();
    // Fatal on a mismatch, because singles[0] is read below and must exist.
    ASSERT_EQ(src.singles.size(), c.requests);
    // Capped at the file size so that the unsigned subtraction below cannot wrap. A prefetch of 64
    // expects the last 64 bytes; a file smaller than the prefetch is expected whole, from offset
    // 0.
    uint64_t take = std::min<uint64_t>(file.size(), c.prefetch);
    EXPECT_EQ(src.singles[0], std::make_pair(file.size() - take, take));
    if (file.size() < c.prefetch) {
      EXPECT_EQ(src.singles[0].first, 0u);
    }
    EXPECT_EQ((*md)->num_rows(), c.rows);
    EXPECT_TRUE(src.multis.empty());
  }
  // If 6000 rows ever fitted in the prefetch, the second case would still pass while only
  // repeating the first; this check would fail instead.
  EXPECT_GT(file_of_rows(6000, 1000).size(), kFooterPrefetch);
}

TEST(ParquetRanged, KeptChunksComeInOneMultiRangeRequest) {
  Bytes file = file_of_rows(3000, 1000);
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  ReadOptions o;
  // Leaving out group 1 puts a gap between the kept chunks. Two groups of two leaves make four
  // ranges, all expected in a single request.
  o.row_groups = std::vector<size_t>{0, 2};
  o.leaves = std::vector<size_t>{*(*md)->find_leaf("node_id"), *(*md)->find_leaf("prop_s")};

  // A reader given cached metadata asks for nothing before the chunk read.
  RecordingSource src(file);
  auto ranged = read_batches_ranged(src, *md, o);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().text();
  EXPECT_TRUE(src.singles.empty());
  ASSERT_EQ(src.multis.size(), 1u);
  std::vector<std::pair<uint64_t, uint64_t>> want;
  for (size_t g : {0, 2}) {
    // Order counts, since the lists are compared element by element: group by group, and within a
    // group in the order of o.leaves.
    for (size_t l : *o.leaves) {
      ByteRange r = (*md)->chunk_range(g, l);
      want.emplace_back(r.offset, r.length);
    }
  }
  EXPECT_EQ(src.multis[0], want);

  auto whole = read_batches(file, *md, o);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(ranged->size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    // Column 1 is prop_s, the second leaf of the projection. Its null flags are compared first,
    // and values only where a cell is present.
    auto a = columnar::StringArray::from((*ranged)[b].column(1));
    auto e = columnar::StringArray::from((*whole)[b].column(1));
    ASSERT_TRUE(a && e);
    for (int64_t i = 0; i < a->length(); ++i) {
      ASSERT_EQ(a->is_null(i), e->is_null(i));
      if (!a->is_null(i)) {
        ASSERT_EQ(a->value(i), e->value(i));
      }
    }
  }
}

TEST(ParquetRanged, SourceFailuresKeepTheirText) {
  Bytes file = file_of_rows(100, 1000);
  // Taken from the bytes directly, because load_metadata fails on the source below and the ranged
  // read needs metadata to get as far as asking for chunks.
  auto md = read_metadata(file.span());
  ASSERT_TRUE(md.has_value());
  RecordingSource src(file);
  src.fail_with = "object store: GET sst/level0/x.parquet returned 503 SlowDown";
  auto meta = load_metadata(src);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().kind(), ParquetError::Kind::External);
  EXPECT_NE(meta.error().text().find("returned 503 SlowDown"), std::string::npos);
  auto rows = read_batches_ranged(src, *md);
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().text().find("returned 503 SlowDown"), std::string::npos);
}

}  // namespace
}  // namespace velkor::platform::parquet
