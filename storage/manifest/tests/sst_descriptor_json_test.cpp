/*
 * Pins the JSON text of an SST descriptor and the rules for reading it back, down to the wording
 * of the errors. Two builders supply a sparse and a densely filled descriptor; `to_json` and
 * `read` carry a descriptor to text and back. The sparse one must match `kBareText` byte for byte,
 * and that text, with the positional list `kRequiredValues`, is the base from which the error
 * cases are cut. A change to the sparse builder therefore has to be repeated in both texts, and a
 * change of spelling there can break the patterns that the error cases search for.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {
namespace {

using platform::json::Reader;
using platform::json::Writer;

// All sixteen bytes are zero but the last. For 255 the base64 form is twenty `A`s and then `/w==`;
// the `/` belongs to the standard alphabet only, so the expected text also fixes which alphabet is
// written.
SstKey key_ending(uint8_t last) {
  SstKey k{};
  k[15] = last;
  return k;
}

// Leaves the bloom filter, the label index, the lists and the schema versions unset, so its JSON
// shows how defaults are written: `null` for the two optional descriptors, `[]` for the lists and
// 0 for the versions.
SstDescriptor bare_descriptor() {
  SstDescriptor d;
  d.id = *platform::text::parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  d.kind = SstKind::Nodes;
  d.level = 0;
  d.path = "sst/level0/x.parquet";
  d.size_bytes = 10;
  d.row_count = 2;
  // Seconds and nanoseconds since the Unix epoch: 1700000000 is 2023-11-14T22:13:20Z, and
  // 120'000'000 ns gives the `.120` in the expected text.
  d.created_at = {1700000000, 120'000'000};
  d.min_key = key_ending(0);
  d.max_key = key_ending(255);
  d.min_lsn = 1;
  d.max_lsn = 9;
  d.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{0}};
  return d;
}

// Fills what the sparse descriptor leaves at its defaults and keeps its id, path, keys and LSNs.
// The largest u32 and u64 values are there to expose a number that passes through a narrower or
// signed type, or through a double, which cannot hold 18446744073709551615 exactly.
SstDescriptor full_descriptor() {
  SstDescriptor d = bare_descriptor();
  d.kind = SstKind::EdgesInv;
  // The quotes make the writer escape the string and the reader undo it.
  d.scope = "KNOWS \"x\"";
  d.level = 4294967295u;
  d.schema_version_min = 1;
  d.schema_version_max = 18446744073709551615ull;
  d.property_stats = {{"a", 1, StatScalar::int32(1), StatScalar::int32(2), std::vector<uint8_t>{1, 2}}};
  DegreeHistogram h;
  h.add_key(2);
  d.kind_specific = KindSpecificStats{KindSpecificStats::Edges{1, 0, h}};
  d.bloom = BloomDescriptor{"sst/level0/x.bloom", 68, 5, 10, 1, 18446744073709551615ull};
  d.unique_property_indices = {{"email", "sst/level0/x.idx_email.bin", 100, 3}};
  d.equality_property_indices = {{"city", "sst/level0/x.eqidx_city.bin", 50, 2}, {"zip", "z", 1, 1}};
  // The counts agree with the pairs: two labels, and 1 + 2 = 3 postings. Each pair is written as a
  // two-element array, not as an object member.
  d.label_index = LabelIndexDescriptor{"sst/level0/x.labelidx.bin", 40, 2, 3, {{0, 1}, {4294967295u, 2}}};
  // Two of the optional values are absent and one is set, whereas `property_stats` above sets all
  // three, so the round trip meets both states.
  d.per_label_property_stats = {{3, "a", 0, std::nullopt, StatScalar::utf8("z"), std::nullopt}};
  return d;
}

std::string to_json(const SstDescriptor& d) {
  Writer w;
  d.write_json(w);
  return w.take();
}

// The descriptor read from `text`, or the error message without its position.
std::expected<SstDescriptor, std::string> read(std::string_view text) {
  Reader r(text);
  auto d = SstDescriptor::read_json(r);
  if (!d) return std::unexpected(d.error().message);
  // A complete descriptor is not enough: text left over after it counts as an error too.
  if (auto f = r.finish(); !f) return std::unexpected(f.error().message);
  return std::move(*d);
}

// Members stand in field order without whitespace, because the comparison with the writer's output
// is exact. `"kind":"Nodes"` occurs twice, at the top and inside `kind_specific`, so an edit aimed
// at the first one includes the `"scope"` that follows it.
const std::string kBareText =
    R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","kind":"Nodes","scope":"","level":0,)"
    R"("path":"sst/level0/x.parquet","size_bytes":10,"row_count":2,"created_at":"2023-11-14T22:13:20.120Z",)"
    R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==","max_key":"AAAAAAAAAAAAAAAAAAAA/w==","min_lsn":1,"max_lsn":9,)"
    R"("schema_version_min":0,"schema_version_max":0,"property_stats":[],)"
    R"("kind_specific":{"kind":"Nodes","tombstone_count":0},"bloom":null,"unique_property_indices":[],)"
    R"("equality_property_indices":[],"label_index":null,"per_label_property_stats":[]})";

// The first 14 values in field order (through schema_version_max), for the positional form.
const std::string kRequiredValues =
    R"("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","Nodes","",0,"sst/level0/x.parquet",10,2,)"
    R"("2023-11-14T22:13:20.120Z","AAAAAAAAAAAAAAAAAAAAAA==","AAAAAAAAAAAAAAAAAAAA/w==",1,9,0,0)";

TEST(SstDescriptorJson, WritesEveryMemberAndReadsBackEqual) {
  EXPECT_EQ(to_json(bare_descriptor()), kBareText);
  // The round trip alone would miss a mistake that writer and reader share, such as a misspelled
  // member name; the literal texts before and after this loop catch that.
  for (const auto& d : {bare_descriptor(), full_descriptor()}) {
    std::string text = to_json(d);
    SCOPED_TRACE(text);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, d);
  }
  std::string full = to_json(full_descriptor());
  // Only fragments of the dense text are compared, chosen for what the sparse text cannot show:
  // escaping, extreme numbers and the members of nested descriptors.
  EXPECT_NE(full.find(R"("kind":"EdgesInv","scope":"KNOWS \"x\"","level":4294967295,)"), std::string::npos);
  EXPECT_NE(full.find(R"("bloom":{"path":"sst/level0/x.bloom","size_bytes":68,"key_count":5,"bits_per_key":10,)"
                      R"("block_count":1,"xxhash3_64":18446744073709551615})"),
            std::string::npos);
  EXPECT_NE(full.find(R"("label_index":{"path":"sst/level0/x.labelidx.bin","size_bytes":40,"label_count":2,)"
                      R"("posting_count":3,"per_label_counts":[[0,1],[4294967295,2]]})"),
            std::string::npos);
  EXPECT_NE(full.find(R"("unique_property_indices":[{"property":"email","path":"sst/level0/x.idx_email.bin",)"
                      R"("size_bytes":100,"entry_count":3}])"),
            std::string::npos);
  EXPECT_NE(full.find(R"({"property":"zip","path":"z","size_bytes":1,"distinct_values":1}])"), std::string::npos);
}

// Three spellings of the sparse descriptor have to read back equal to it: an object with members
// left out, and a short and a full positional array.
TEST(SstDescriptorJson, ReadingDefaultsAndAlternativeForms) {
  auto bare = bare_descriptor();
  // Besides the omitted lists and label index, this covers an unknown member that is skipped, an
  // upper-case UUID, a unit variant written as `{"Nodes":null}`, and a time with an offset:
  // 23:13:20.12+01:00 is the same instant as 22:13:20.120Z.
  const std::string required_only =
      R"({"unknown":{"a":[1,2]},"id":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B","kind":{"Nodes":null},"scope":"",)"
      R"("level":0,"path":"sst/level0/x.parquet","size_bytes":10,"row_count":2,)"
      R"("created_at":"2023-11-14T23:13:20.12+01:00","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
      R"("max_key":"AAAAAAAAAAAAAAAAAAAA/w==","min_lsn":1,"max_lsn":9,"schema_version_min":0,)"
      R"("schema_version_max":0,"kind_specific":{"kind":"Nodes","tombstone_count":0},"bloom":null})";
  // The 14 shared values plus `property_stats` and `kind_specific` make 16; the five values after
  // them may be left off the end.
  const std::string positional16 = "[" + kRequiredValues + R"(,[],{"kind":"Nodes","tombstone_count":0}])";
  // All 21 values, with `kind_specific` itself in positional form: `["Nodes",0]` stands for the
  // kind and its tombstone count.
  const std::string positional21 = "[" + kRequiredValues + R"(,[],["Nodes",0],null,[],[],null,[]])";
  for (const auto& text : {required_only, positional16, positional21}) {
    SCOPED_TRACE(text);
    auto d = read(text);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, bare);
  }
}

// The length in a positional error is the index of the first mandatory value that is absent, not
// always the number of values given. With 14 values the message says 15: index 14,
// `property_stats`, falls back to its default, and index 15, `kind_specific`, cannot. With 13
// values, index 13 is itself mandatory, so the message says 13.
TEST(SstDescriptorJson, ReadingErrors) {
  // Changes the first occurrence only and takes the text by value, so calls can be nested to make
  // two edits. A pattern that is no longer found fails the expectation, and `std::string::replace`
  // then throws on the `npos` position.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each pair is a text and its expected message; an empty message means the text must be
  // accepted, as for a label index of four values, whose last list is optional. With both `id` and
  // `level` missing, the one earlier in field order is reported. In the base64 cases, `B` at
  // offset 21 is refused because 16 bytes leave four unused bits there, which must be zero, and
  // `-` because it belongs to the URL-safe alphabet. Sixteen characters decode properly but give
  // only 12 bytes, so the length check refuses them.
  const std::pair<std::string, std::string> cases[] = {
      {replace(kBareText, R"("kind_specific":{"kind":"Nodes","tombstone_count":0},)", ""),
       "missing field `kind_specific`"},
      {replace(replace(kBareText, R"("id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)", ""), R"("level":0,)", ""),
       "missing field `id`"},
      {replace(kBareText, R"("bloom":null)", R"("bloom":null,"level":1)"), "duplicate field `level`"},
      {replace(kBareText, R"("unique_property_indices":[])", R"("unique_property_indices":null)"),
       "invalid type: null, expected a sequence"},
      {replace(kBareText, R"("kind":"Nodes","scope")", R"("kind":"nodes","scope")"),
       "unknown variant `nodes`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`"},
      {replace(kBareText, R"("kind":"Nodes","scope")", R"("kind":{"Nodes":1},"scope")"),
       "invalid type: integer `1`, expected unit"},
      {replace(kBareText, R"("kind":"Nodes","scope")", R"("kind":7,"scope")"), "expected value"},
      {replace(kBareText, R"("level":0)", R"("level":-1)"), "invalid value: integer `-1`, expected u32"},
      {replace(kBareText, R"("bloom":null)",
               R"("bloom":{"path":"b","size_bytes":1,"key_count":1,"bits_per_key":256,"block_count":1,"xxhash3_64":1})"),
       "invalid value: integer `256`, expected u8"},
      {replace(kBareText, R"("bloom":null)", R"("bloom":{"path":"b"})"), "missing field `size_bytes`"},
      {replace(kBareText, R"("bloom":null)", R"("bloom":"b")"),
       "invalid type: string \"b\", expected struct BloomDescriptor"},
      {replace(kBareText, R"("bloom":null)", R"("bloom":["b",1,1,10,1])"),
       "invalid length 5, expected struct BloomDescriptor with 6 elements"},
      {replace(kBareText, R"("label_index":null)", R"("label_index":["p",1,1,1])"), ""},
      {replace(kBareText, R"("label_index":null)", R"("label_index":["p",1,1])"),
       "invalid length 3, expected struct LabelIndexDescriptor with 5 elements"},
      {replace(kBareText, R"("label_index":null)", R"("label_index":1)"),
       "invalid type: integer `1`, expected struct LabelIndexDescriptor"},
      {replace(kBareText, R"("label_index":null)",
               R"("label_index":{"path":"p","size_bytes":1,"label_count":1,"posting_count":1,"per_label_counts":{"0":1}})"),
       "invalid type: map, expected a sequence"},
      {replace(kBareText, R"("label_index":null)", R"("label_index":["p",1,1,1,[[1]]])"),
       "invalid length 1, expected a tuple of size 2"},
      {replace(kBareText, R"("label_index":null)", R"("label_index":["p",1,1,1,[[1,2,3]]])"), "trailing characters"},
      {replace(kBareText, R"("label_index":null)", R"("label_index":["p",1,1,1,[1]])"),
       "invalid type: integer `1`, expected a tuple of size 2"},
      {replace(kBareText, R"("unique_property_indices":[])", R"("unique_property_indices":[["e","p",1]])"),
       "invalid length 3, expected struct UniquePropertyIndexDescriptor with 4 elements"},
      {replace(kBareText, R"("unique_property_indices":[])", R"("unique_property_indices":[null])"),
       "invalid type: null, expected struct UniquePropertyIndexDescriptor"},
      {replace(kBareText, R"("equality_property_indices":[])", R"("equality_property_indices":[{"property":"c"}])"),
       "missing field `path`"},
      {replace(kBareText, R"("equality_property_indices":[])", R"("equality_property_indices":[[]])"),
       "invalid length 0, expected struct EqualityIndexDescriptor with 4 elements"},
      {replace(kBareText, R"("equality_property_indices":[])", R"("equality_property_indices":["x"])"),
       "invalid type: string \"x\", expected struct EqualityIndexDescriptor"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA")"),
       "base64 decode: Invalid padding"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA=")"),
       "base64 decode: Invalid padding"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAAAAAAAB==")"),
       "base64 decode: Invalid last symbol 66, offset 21."},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAAAAAA-w==")"),
       "base64 decode: Invalid symbol 45, offset 20."},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAA")"),
       "base64 decode: Invalid input length: 5"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAA")"),
       "expected 16 bytes, got 12"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"")"), "expected 16 bytes, got 0"},
      {replace(kBareText, R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":[0])"),
       "invalid type: sequence, expected a string"},
      {replace(kBareText, R"("id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")", R"("id":"0190a1b2")"),
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 8"},
      {replace(kBareText, R"("id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")", R"("id":5)"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {replace(kBareText, R"("created_at":"2023-11-14T22:13:20.120Z")", R"("created_at":"2023-11-14")"),
       "premature end of input"},
      {replace(kBareText, R"("created_at":"2023-11-14T22:13:20.120Z")", R"("created_at":null)"),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"[" + kRequiredValues + "]", "invalid length 15, expected struct SstDescriptor with 21 elements"},
      {"[" + kRequiredValues.substr(0, kRequiredValues.rfind(',')) + "]",
       "invalid length 13, expected struct SstDescriptor with 21 elements"},
      {"[" + kRequiredValues + R"(,[],["Nodes",0],null,[],[],null,[],1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct SstDescriptor"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto d = read(text);
    if (error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error();
    } else {
      // An accepted text ends the whole test here, since there is no error to compare; a wrong
      // message only marks a failure and lets the remaining cases run.
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), error);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
