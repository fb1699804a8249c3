// Property streams inside edge tables: which streams are written, their order and codec, the
// batch shape of the Arrow IPC stream, and the failures of reading them back.
#include <gtest/gtest.h>
#include <zstd.h>

#include "platform/columnar/builder.h"
#include "platform/columnar/ipc_stream.h"
#include "platform/zstd/testing/crafted_frames.h"
#include "platform/zstd/zstd.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/tests/edge_test_util.h"

namespace velkor::storage {
namespace {

using namespace edges_test;
namespace col = platform::columnar;
using edges::PropertyTexts;

// The position of a name here is the index its value takes in a record's properties. The result of
// from_repr is dereferenced directly, so pass only names it accepts.
core::EdgeTypeDef def_with(std::vector<std::string> names) {
  core::EdgeTypeDef d{"RATED", "User", "Film", {}};
  for (auto& n : names) {
    d.properties.push_back(*core::PropertyDef::from_repr(core::PropertyDefRepr{n, core::DataType{}, true}));
  }
  return d;
}

// The output buffer is sized from the content size in the frame header, so this takes only frames
// that state their size; for others zstd returns a huge marker value instead.
std::vector<uint8_t> unzstd(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(ZSTD_getFrameContentSize(in.data(), in.size()));
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(EdgePropertyStreams, WrittenInDeclaredOrderAndReadBack) {
  auto def = def_with({"weight", "unused", "since"});
  std::vector<EdgeSstRecord> recs;
  PropertyTexts weight, since, overflow;
  for (uint64_t i = 0; i < 1500; ++i) {
    // Three rows in a row share a key, giving 500 keys over 1500 edges, and every eleventh edge is
    // a tombstone, so the table also gets a Tombstones section.
    auto r = rec(id(0, i / 3), id(1, i), i, i % 11 == 0, 3);
    // Odd rows get a weight, row 7 alone gets a since, and slot 1, "unused", stays null throughout
    // so that its stream is left out.
    if (i % 2) r.properties[0] = std::to_string(i) + ".5";
    if (i == 7) r.properties[2] = "{\"$date\":19000}";
    if (i % 5 == 0) r.overflow_json = "{\"note\":\"n" + std::to_string(i) + "\"}";
    // The expected columns keep one entry per row, nulls included, so an index into them is a row
    // number. They are filled before the record is moved away below.
    weight.push_back(r.properties[0]);
    since.push_back(r.properties[2]);
    overflow.push_back(r.overflow_json);
    recs.push_back(std::move(r));
  }
  auto out = EdgeSstWriter::write("RATED", &def, recs, SstKind::EdgesFwd);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto r = EdgeSstReader::open(out->bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->header().flags & 1, 1u);

  std::vector<std::pair<uint16_t, std::string>> layout;
  for (const auto& s : r->sections()) layout.emplace_back(s.kind, s.name);
  // The overflow stream comes before the declared ones, which keep the definition's order and not
  // alphabetical order. Streams share kind 0x100, so the name is what tells them apart.
  EXPECT_EQ(layout, (std::vector<std::pair<uint16_t, std::string>>{
                        {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""},
                        {0x100, "__overflow_json"}, {0x100, "weight"}, {0x100, "since"}}));
  for (size_t i = 5; i < r->sections().size(); ++i) EXPECT_EQ(r->sections()[i].codec, 1) << i;

  EXPECT_EQ(**r->read_property_stream("__overflow_json"), overflow);
  std::vector<std::string> names = {"since", "unused", "weight"};
  // The answer follows the order of the request, not of the file, and a name without a stream is
  // skipped, so three names give two pairs.
  auto streams = r->read_property_streams(names);
  ASSERT_TRUE(streams.has_value());
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_EQ((*streams)[0], (std::pair<std::string, PropertyTexts>{"since", since}));
  EXPECT_EQ((*streams)[1], (std::pair<std::string, PropertyTexts>{"weight", weight}));

  // Lookups index the streams by row.
  auto l = r->lookup(id(0, 2));
  ASSERT_TRUE(l.has_value() && l->has_value());
  // Each key has three rows, so key 2 covers rows 6 to 8 and its second edge is row 7, the one row
  // with a since.
  EXPECT_EQ((*l)->first_row, 6u);
  EXPECT_EQ(since[(*l)->first_row + 1], "{\"$date\":19000}");
}

TEST(EdgePropertyStreams, BatchesOf1024Rows) {
  // The sizes sit around the batch edge: 1024 must give one full batch and no empty one after it,
  // 1025 adds a batch of one row, and 3000 gives 1024, 1024 and 952.
  for (size_t rows : {size_t{1024}, size_t{1025}, size_t{3000}}) {
    SCOPED_TRACE(rows);
    edges::PropertyStreamWriter w("p");
    for (size_t i = 0; i < rows; ++i) {
      ASSERT_TRUE(w.push(i % 3 ? std::optional<std::string_view>("x") : std::nullopt).has_value());
    }
    auto enc = w.finish(true);
    ASSERT_TRUE(enc.has_value() && enc->has_value());
    EXPECT_EQ((*enc)->codec, 1);
    auto ipc = col::IpcStreamReader::open(platform::Bytes(unzstd((*enc)->bytes)));
    ASSERT_TRUE(ipc.has_value());
    ASSERT_EQ(ipc->schema()->num_fields(), 1u);
    EXPECT_EQ(ipc->schema()->field(0).name, "p");
    EXPECT_TRUE(ipc->schema()->field(0).nullable);
    auto batches = ipc->read_all();
    ASSERT_TRUE(batches.has_value());
    std::vector<int64_t> sizes;
    for (const auto& b : *batches) sizes.push_back(b.num_rows());
    std::vector<int64_t> want;
    for (size_t left = rows; left > 0; left -= std::min<size_t>(left, 1024)) want.push_back(std::min<size_t>(left, 1024));
    EXPECT_EQ(sizes, want);
  }
}

TEST(EdgePropertyStreams, AllNullStreamsAreNotWritten) {
  auto def = def_with({"weight"});
  std::vector<EdgeSstRecord> recs = {rec(id(0, 1), id(0, 2), 1, false, 1), rec(id(0, 1), id(0, 3), 2, false, 1)};
  auto out = EdgeSstWriter::write("RATED", &def, recs, SstKind::EdgesFwd);
  ASSERT_TRUE(out.has_value());
  auto r = EdgeSstReader::open(out->bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header().flags & 1, 0u);
  EXPECT_EQ(r->sections().size(), 4u);
  // An absent stream is an empty optional inside a successful result, not an error.
  EXPECT_FALSE(r->read_property_stream("weight")->has_value());
}

// A table of three edges with one "weight" stream as the last section (entry 4).
std::vector<uint8_t> weighted_table() {
  auto def = def_with({"weight"});
  // With no tombstone there is no Tombstones section, which is why the stream is entry 4 here and
  // not entry 5. The weights read back as null, "2.5", null.
  std::vector<EdgeSstRecord> recs = {rec(id(0, 1), id(0, 2), 1, false, 1), rec(id(0, 1), id(0, 3), 2, false, 1),
                                     rec(id(0, 2), id(0, 3), 3, false, 1)};
  recs[1].properties[0] = "2.5";
  return EdgeSstWriter::write("RATED", &def, recs, SstKind::EdgesFwd)->bytes.to_vector();
}

// Replaces the body of the last section (the stream) and fixes offsets and hashes.
std::vector<uint8_t> with_stream_body(const std::vector<uint8_t>& base, std::span<const uint8_t> body, uint8_t codec) {
  size_t e = entry_at(base, 4);
  size_t off = get_le(base, e + 2, 8), len = get_le(base, e + 10, 8);
  std::vector<uint8_t> v(base.begin(), base.begin() + static_cast<ptrdiff_t>(off));
  v.insert(v.end(), body.begin(), body.end());
  v.insert(v.end(), base.begin() + static_cast<ptrdiff_t>(off + len), base.end());
  // A body of another length shifts the footer, so the entry has to be found again in the new
  // bytes. The offset stays as it was, and no later section needs moving because the stream is
  // last.
  size_t ne = entry_at(v, 4);
  put_le(v, ne + 10, body.size(), 8);
  v[ne + 18] = codec;
  // Without new hashes the read would stop at a hash mismatch and never reach the decoder.
  rehash_section(v, 4);
  return v;
}

// The column's own type goes into the schema, so a caller can build a well-formed stream of the
// wrong type.
std::vector<uint8_t> ipc_of(const col::ArrayPtr& column, int64_t rows) {
  auto schema = std::make_shared<const col::Schema>(std::vector<col::Field>{col::Field("weight", column->type(), true)});
  col::IpcStreamWriter w(schema);
  EXPECT_TRUE(w.write(*col::RecordBatch::make(schema, rows, {column})).has_value());
  return w.finish()->to_vector();
}

TEST(EdgePropertyStreams, ReadFailures) {
  const auto base = weighted_table();
  const std::string C = "corrupted artefact at <edges>: ";
  const std::string I = "invariant violation: ";

  col::NumericBuilder<int64_t> ints(col::DataType::int64());
  // Three integers match the table's three edges, so the column type is the only thing wrong; the
  // two texts further down have the right type and only the wrong count.
  for (int i = 0; i < 3; ++i) ints.append(i);
  auto int_stream = ipc_of(*ints.finish(), 3);
  col::StringBuilder texts(col::DataType::utf8());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(texts.append("a").has_value());
  auto short_stream = ipc_of(*texts.finish(), 2);
  std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};

  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    std::string error;
  };
  auto flipped = base;
  flipped[get_le(base, entry_at(base, 4) + 2, 8) + 3] ^= 1;
  auto bad_codec = base;
  bad_codec[entry_at(bad_codec, 4) + 18] = 7;
  // The codec byte lives in the footer, so the footer hash must be made to match or open would
  // refuse the table first.
  rehash_footer(bad_codec);
  std::vector<Case> cases = {
      {"body hash", flipped, C + "section 'weight' (kind 0x0100) xxhash mismatch"},
      {"unknown codec", bad_codec, C + "unknown codec 7 for property stream weight"},
      {"not zstd", with_stream_body(base, garbage, 1), I + "zstd decode (property stream weight): Unknown frame descriptor"},
      {"not IPC", with_stream_body(base, garbage, 0), ""},
      {"not Utf8", with_stream_body(base, int_stream, 0), I + "property IPC column (weight) is not Utf8"},
      {"row count", with_stream_body(base, short_stream, 0), C + "property stream weight row count 2 != edge_count 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EdgeSstReader::open(platform::Bytes(c.table));
    // Each damaged table here still opens, since stream bodies and codecs are judged only when a
    // stream is read.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto s = r->read_property_stream("weight");
    ASSERT_FALSE(s.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(s.error().to_string().starts_with(I + "property IPC reader (weight): ")) << s.error().to_string();
    } else {
      EXPECT_EQ(s.error().to_string(), c.error);
    }
    // Lookups do not touch the streams.
    EXPECT_TRUE(r->lookup(id(0, 1))->has_value());
  }
}

// A valid stream whose decompressed size is a whole multiple of the decoder's 128 KiB output
// step reads back (it was once refused as a truncated frame).
TEST(EdgePropertyStreams, StreamOfWhole128KiBStepsReads) {
  constexpr size_t kStep = 128 * 1024;
  const auto base = weighted_table();
  for (size_t steps : {1, 2}) {
    SCOPED_TRACE(steps);
    // Grow one text until the stream's bytes land on a whole number of steps. The stream ends at
    // the end of its input (no end-of-stream marker, which would leave it 8 bytes past a multiple
    // of 64).
    std::vector<uint8_t> ipc;
    std::string text;
    for (size_t len = steps * kStep - 2048; len < steps * kStep; len += 8) {
      col::StringBuilder b(col::DataType::utf8());
      text.assign(len, 'x');
      ASSERT_TRUE(b.append("a").has_value());
      ASSERT_TRUE(b.append(text).has_value());
      // The null makes three rows, the edge count of weighted_table; with fewer the read would
      // fail on the row count.
      b.append_null();
      ipc = ipc_of(*b.finish(), 3);
      ipc.resize(ipc.size() - 8);
      if (ipc.size() % kStep == 0) break;
    }
    ASSERT_EQ(ipc.size(), steps * kStep);
    for (bool stated : {true, false}) {
      SCOPED_TRACE(stated);
      std::vector<uint8_t> frame;
      if (stated) {
        frame = *platform::zstd::compress(ipc, 3);
      } else {
        // The same bytes as one raw block per step in a frame that states no size.
        frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
        for (size_t at = 0; at < ipc.size(); at += kStep) {
          // A zstd block header is three little-endian bytes: bit 0 marks the last block, the next
          // two bits are the type, 0 for raw, and the size starts at bit 3. For 131072 bytes that
          // is 0x100000, written 00 00 10, or 01 00 10 for the last block.
          uint32_t h = static_cast<uint32_t>(kStep << 3) | (at + kStep == ipc.size() ? 1u : 0u);
          frame.insert(frame.end(), {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)});
          frame.insert(frame.end(), ipc.begin() + static_cast<ptrdiff_t>(at), ipc.begin() + static_cast<ptrdiff_t>(at + kStep));
        }
      }
      auto r = EdgeSstReader::open(platform::Bytes(with_stream_body(base, frame, 1)));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      auto s = r->read_property_stream("weight");
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(**s, (PropertyTexts{"a", text, std::nullopt}));
    }
  }
}

// Streams that decompress past the cap are refused, whatever the frames state: zeros of 2 GiB
// with and without a stated size, and many frames that each fit.
TEST(EdgePropertyStreams, DecompressionIsBounded) {
  using platform::zstd::testing::zero_frame;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kCap = 1 << 20;
  const auto base = weighted_table();
  std::vector<uint8_t> many;
  // Each frame holds 32 KiB, so no frame alone passes the cap. The first 32 fill it exactly,
  // 1048576 bytes, and the 33rd brings the total to the 1081344 in the expected error.
  for (int i = 0; i < 64; ++i) {
    auto f = zero_frame(kCap / 32, i % 2 == 0);
    many.insert(many.end(), f.begin(), f.end());
  }
  const std::string I = "invariant violation: property stream weight not read: ";
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint64_t cap;
    // A stated size is reported whole, while an unstated one is noticed at the output step that
    // crosses the cap, 1048576 + 131072 = 1179648. The size of 4 GiB + 7 would look like 7 if it
    // were cut to 32 bits.
    std::string error;
  } cases[] = {
      {"2 GiB stated, default cap", zero_frame(2 * kGiB, true), edges::kMaxPropertyStreamBytes,
       I + "zstd output of 2147483648 bytes passes the cap of 1073741824 bytes"},
      {"2 GiB unstated", zero_frame(2 * kGiB, false), kCap, I + "zstd output of 1179648 bytes passes the cap of 1048576 bytes"},
      {"4 GiB stated", zero_frame(4 * kGiB + 7, true), kCap, I + "zstd output of 4294967303 bytes passes the cap of 1048576 bytes"},
      {"many frames", many, kCap, I + "zstd output of 1081344 bytes passes the cap of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EdgeSstReader::open(platform::Bytes(with_stream_body(base, c.body, 1)), c.cap);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto s = r->read_property_stream("weight");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), c.error);
    // A read past its limit is a resource running out, not a broken invariant.
    EXPECT_TRUE(s.error().is_exhausted());
  }
}

TEST(EdgePropertyStreams, SectionNamesMustBeUtf8) {
  struct Row {
    std::vector<uint8_t> name;  // replaces the six bytes of "weight"
    const char* detail;
  };
  // The names all have six bytes, so the length in the entry stays right. 0xFF can start no
  // sequence, 0xE2 opens a three-byte one that the name cuts short, and ED A0 80 encodes a
  // surrogate, which UTF-8 forbids.
  for (const auto& r : std::vector<Row>{{{0xFF, 'e', 'i', 'g', 'h', 't'}, "invalid utf-8 sequence of 1 bytes from index 0"},
                                        {{'w', 'e', 'i', 'g', 'h', 0xE2}, "incomplete utf-8 byte sequence from index 5"},
                                        {{'w', 0xED, 0xA0, 0x80, 'h', 't'}, "invalid utf-8 sequence of 1 bytes from index 1"}}) {
    SCOPED_TRACE(r.detail);
    auto v = weighted_table();
    size_t name_at = entry_at(v, 4) + 29;
    std::copy(r.name.begin(), r.name.end(), v.begin() + static_cast<ptrdiff_t>(name_at));
    // Names are part of the footer, so only its hash is redone; open then gets as far as the name
    // check.
    rehash_footer(v);
    auto o = EdgeSstReader::open(platform::Bytes(v));
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().to_string(), std::string("corrupted artefact at <edges>: section entry name not utf-8: ") + r.detail);
  }
}

}  // namespace
}  // namespace velkor::storage
