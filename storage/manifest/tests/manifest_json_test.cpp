/*
 * Checks the JSON form of manifests and manifest pointers: the exact text written, the other
 * spellings the reader accepts, and the message for input it refuses. Most inputs are made from
 * one known body, kEmptyBody, by swapping a single piece with replace, so a case shows just the
 * part it is about. empty_manifest builds the value that this body stands for, and the two have to
 * change together. rich_manifest fills in what the empty one leaves bare, for the round trip and
 * for the successor test.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/manifest/manifest.h"

namespace velkor::storage {
namespace {

const std::string kWriter = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Compact, with the members in the order the writer uses, because it is compared as exact text.
// The replace calls search it for literal pieces, so a change of spacing or order here breaks them
// too. It is built from kWriter, which has to be defined above it to be initialised first.
const std::string kEmptyBody = R"({"version":0,"epoch":0,"writer_id":")" + kWriter +
                               R"(","created_at":"2023-11-14T22:13:20Z",)"
                               R"("schema":{"version":0,"labels":{},"edge_types":{}},"ssts":[],"wal_segments":[],)"
                               R"("label_dict":[]})";

Manifest empty_manifest() {
  Manifest m;
  m.writer_id = *platform::text::parse_uuid(kWriter);
  // Seconds since the Unix epoch, then nanoseconds: 1700000000 is 2023-11-14T22:13:20Z, the time
  // in kEmptyBody.
  m.created_at = {1700000000, 0};
  return m;
}

// from_repr checks the definition and its result is unwrapped without a test, so pass only names
// it accepts. A name such as "lsn" is refused, as the last case of ReaderErrorTexts shows.
core::PropertyDef prop(std::string name, core::DataType type, bool nullable = false, bool unique = false,
                       bool indexed = false) {
  return *core::PropertyDef::from_repr({std::move(name), type, nullable, unique, indexed});
}

Manifest rich_manifest() {
  Manifest m = empty_manifest();
  // The largest 64-bit value. Passing through a double on the way would round it to
  // 18446744073709551616, so the round trip shows that integers are kept whole.
  m.version = 18446744073709551615ull;
  m.epoch = 7;
  m.created_at = {1700000000, 123'456'789};
  m.schema.version = 3;
  // The two properties have opposite flags, so nullable cannot be mixed up with either of the
  // others unnoticed.
  m.schema.labels["Person"] = {"Person",
                               {prop("name", {core::DataType::Kind::Utf8}, false, true, true),
                                prop("emb", core::DataType::float_vector(3), true)}};
  // A key with a quote and a line break needs escaping on the way out and back. It also differs
  // from the name inside its entry, which the reader must allow.
  m.schema.labels["Z\"\n"] = {"odd", {}};
  m.schema.edge_types["KNOWS"] = {"KNOWS", "Person", "Person", {prop("since", {core::DataType::Kind::Date32})}};
  SstDescriptor d;
  d.path = "sst/level0/a.parquet";
  d.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{1}};
  m.ssts = {d, d};
  // The second descriptor keeps its Nodes statistics although its kind is now EdgesFwd. The round
  // trip expects both to come back as they were.
  m.ssts[1].kind = SstKind::EdgesFwd;
  m.wal_segments = {{1, "acme/wal/0000000000000001.wal", 5}, {2, "acme/wal/0000000000000002.wal", 9}};
  // "A" stands here twice on purpose: ids are positions, so the list must keep its length and
  // order and must not be reduced to distinct names.
  m.label_dict = core::LabelDict::from_names({"A", "B", "A"});
  return m;
}

// Returns an empty string when the text reads well, so comparing with "" is a check for success.
// The message leaves out the line and column, which to_string adds.
std::string read_error(std::string_view text) {
  auto m = manifest::read_json(text);
  return m ? "" : m.error().message;
}

// Changes the first match only. A piece that is not found fails the expectation, and the replace
// call then throws on the npos position, so a case cannot run on unchanged text by mistake.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Writer and reader are each held against the fixed text. A round trip alone would not notice a
// mistake that both made in the same way.
TEST(ManifestJson, EmptyNamespaceBodyIsCompactAndReadsBack) {
  EXPECT_EQ(manifest::write_json(empty_manifest()), kEmptyBody);
  auto back = manifest::read_json(kEmptyBody);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, empty_manifest());
}

TEST(ManifestJson, RichBodyRoundTrips) {
  Manifest m = rich_manifest();
  std::string text = manifest::write_json(m);
  EXPECT_NE(text.find(R"("version":18446744073709551615,"epoch":7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at":"2023-11-14T22:13:20.123456789Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("labels":{"Person":{"name":"Person","properties":[{"name":"name","data_type":"Utf8",)"
                      R"("nullable":false,"unique":true,"indexed":true},{"name":"emb","data_type":{"FloatVector":)"
                      R"({"dim":3}},"nullable":true,"unique":false,"indexed":false}]},"Z\"\n":{"name":"odd",)"
                      R"("properties":[]}},"edge_types":{"KNOWS":{"name":"KNOWS","src_label":"Person",)"
                      R"("dst_label":"Person","properties":[{"name":"since","data_type":"Date32",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("wal_segments":[{"seq":1,"path":"acme/wal/0000000000000001.wal","last_lsn":5},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("label_dict":["A","B","A"]})"), std::string::npos);
  auto back = manifest::read_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // Looking up the repeated name gives its first id, 0, while id 2 still leads back to "A".
  EXPECT_EQ(back->label_dict.find("A"), 0u);
  EXPECT_EQ(back->label_dict.find("B"), 1u);
  EXPECT_EQ(*back->label_dict.name_of(2), "A");
  // Writing the value that was read gives the same bytes again, so the order of labels and members
  // does not depend on how the manifest was built.
  EXPECT_EQ(manifest::write_json(*back), text);
}

TEST(ManifestJson, PointerRoundTripAndForms) {
  ManifestPointer p{26, 3, "tenants/acme/manifest/v000000000000001a.json"};
  // The version is a plain decimal number in the JSON, while the sample path has it in
  // hexadecimal: 26 is 1a.
  std::string text = manifest::write_pointer_json(p);
  EXPECT_EQ(text, R"({"version":26,"epoch":3,"manifest_path":"tenants/acme/manifest/v000000000000001a.json"})");
  EXPECT_EQ(*manifest::read_pointer_json(text), p);
  // A record may also be an array with its members in order, and white space around the value is
  // allowed.
  EXPECT_EQ(*manifest::read_pointer_json(R"( [26, 3, "tenants/acme/manifest/v000000000000001a.json"] )"), p);
  // The error is placed at the closing bracket, the sixth character of [26,3], where a third
  // element was still expected.
  auto short_array = manifest::read_pointer_json(R"([26,3])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().to_string(),
            "invalid length 2, expected struct ManifestPointer with 3 elements at line 1 column 6");
  EXPECT_EQ(manifest::read_pointer_json(R"("p")").error().message,
            "invalid type: string \"p\", expected struct ManifestPointer");
  EXPECT_EQ(manifest::read_pointer_json(R"({"version":1,"epoch":1})").error().message,
            "missing field `manifest_path`");
  EXPECT_EQ(manifest::read_pointer_json(text + "x").error().message, "trailing characters");
}

// Different spellings of the same manifest, all of which must read as empty_manifest.
TEST(ManifestJson, ReadingAcceptsWhatTheWriterMeans) {
  // Members in another order, one unknown member to be skipped, and the three lists left out,
  // which then read as empty. The time is given with an offset: 23:13:20+01:00 is 22:13:20Z.
  const std::string minimal = R"({"schema":{"edge_types":{},"labels":{},"version":0},"created_at":)"
                              R"("2023-11-14T23:13:20+01:00","writer_id":")" + kWriter +
                              R"(","unknown":[{"x":null}],"epoch":0,"version":0})";
  const std::string escaped = replace(kEmptyBody, R"("version":0,"epoch")", R"("\u0076ersion":0,"epoch")");
  // The three lists may be missing from the end of the array form too, leaving five elements. The
  // schema inside is an array as well.
  const std::string positional =
      R"(  [0, 0, ")" + kWriter + R"(", "2023-11-14T22:13:20Z", [0, {}, {}]]  )";
  // All eight elements, with the schema as an object: the two forms may be mixed from one level to
  // the next.
  const std::string positional_full =
      R"([0,0,")" + kWriter + R"(","2023-11-14T22:13:20Z",{"version":0,"labels":{},"edge_types":{}},[],[],[]])";
  for (const auto& text : {minimal, escaped, positional, positional_full, kEmptyBody + " \n\t\r"}) {
    SCOPED_TRACE(text);
    auto m = manifest::read_json(text);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, empty_manifest());
  }
}

TEST(ManifestJson, SchemaReadingRules) {
  auto schema_of = [](std::string schema) {
    return replace(kEmptyBody, R"({"version":0,"labels":{},"edge_types":{}})", schema);
  };
  // A repeated label keeps the later entry; the key is not compared with the entry's name.
  auto m = manifest::read_json(
      schema_of(R"({"version":1,"labels":{"Person":{"name":"First","properties":[]},)"
                R"("Person":{"name":"Second","properties":[{"name":"a","data_type":{"Int64":null}}]}},)"
                R"("edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B"}}})"));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  ASSERT_EQ(m->schema.labels.size(), 1u);
  EXPECT_EQ(m->schema.labels.at("Person").name, "Second");
  const auto& a = m->schema.labels.at("Person").properties.at(0);
  EXPECT_EQ(a.data_type(), core::DataType{core::DataType::Kind::Int64});
  // Flags that are left out read as false.
  EXPECT_FALSE(a.nullable() || a.unique() || a.indexed());
  // An edge type may omit its properties. A label may not: ReaderErrorTexts expects "missing field
  // `properties`" for one.
  EXPECT_TRUE(m->schema.edge_types.at("E").properties.empty());

  // The vector size is given once as the array [128] and once as an object with an unknown member
  // "x" that must be skipped. The label and its second property are arrays, and that property
  // stops after its type, leaving the flags at their defaults.
  auto dt = manifest::read_json(schema_of(
      R"({"version":1,"labels":{"L":["L",[{"name":"v","data_type":{"FloatVector":[128]}},["w",{"FloatVector":{"x":1,"dim":2}}]]]},"edge_types":{}})"));
  ASSERT_TRUE(dt.has_value()) << dt.error().to_string();
  EXPECT_EQ(dt->schema.labels.at("L").properties.at(0).data_type(), core::DataType::float_vector(128));
  EXPECT_EQ(dt->schema.labels.at("L").properties.at(1).data_type(), core::DataType::float_vector(2));
}

TEST(ManifestJson, ReaderErrorTexts) {
  // Puts the given JSON text in as the data type of a single property. The closing text ends, in
  // turn, the property, the list, the label and the label map.
  auto with_type = [](std::string type) {
    return replace(kEmptyBody, R"("labels":{})",
                   R"("labels":{"L":{"name":"L","properties":[{"name":"p","data_type":)" + type + "}]}}");
  };
  auto with_labels = [](std::string labels) { return replace(kEmptyBody, R"("labels":{})", R"("labels":)" + labels); };
  auto with_edges = [](std::string edges) {
    return replace(kEmptyBody, R"("edge_types":{})", R"("edge_types":)" + edges);
  };
  // Starts with the same ten names as StatScalar and goes on with FloatVector and Json, which are
  // property types without a statistics form.
  const std::string all_types = "one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, `LargeUtf8`, "
                                "`Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, `Json`";
  // Pairs of input and expected message. Where two members are missing, the one that comes first
  // in the record is named. The version cases show where a number changes its nature: -1 is still
  // an integer, so its value is wrong, but 18446744073709551616 is one more than 64 bits can hold,
  // so it is read as floating point and its type is wrong. Among the dates, November 31 is well
  // formed but out of range, while a letter among the digits is an invalid character.
  const std::pair<std::string, std::string> cases[] = {
      {replace(replace(kEmptyBody, R"("version":0,"epoch")", R"("epoch")"), R"("schema":{"version":0,"labels":{},"edge_types":{}},)", ""),
       "missing field `version`"},
      {replace(replace(kEmptyBody, R"("created_at":"2023-11-14T22:13:20Z",)", ""),
               R"("schema":{"version":0,"labels":{},"edge_types":{}},)", ""),
       "missing field `created_at`"},
      {replace(kEmptyBody, R"("epoch":0)", R"("epoch":0,"epoch":0)"), "duplicate field `epoch`"},
      {replace(kEmptyBody, R"("label_dict":[])", R"("label_dict":null)"), "invalid type: null, expected a sequence"},
      {replace(kEmptyBody, R"("label_dict":[])", R"("label_dict":[1])"), "invalid type: integer `1`, expected a string"},
      {replace(kEmptyBody, R"("ssts":[])", R"("ssts":{})"), "invalid type: map, expected a sequence"},
      {replace(kEmptyBody, R"("wal_segments":[])", R"("wal_segments":[1])"),
       "invalid type: integer `1`, expected struct WalSegmentDescriptor"},
      {replace(kEmptyBody, R"("wal_segments":[])", R"("wal_segments":[[1,"p"]])"),
       "invalid length 2, expected struct WalSegmentDescriptor with 3 elements"},
      {replace(kEmptyBody, R"("wal_segments":[])", R"("wal_segments":[{"seq":1,"path":"p"}])"),
       "missing field `last_lsn`"},
      {"null", "invalid type: null, expected struct Manifest"},
      {"[0,0]", "invalid length 2, expected struct Manifest with 8 elements"},
      {"[0,0,\"" + kWriter + R"(","2023-11-14T22:13:20Z",[0,{},{}],[],[],[],1])", "trailing characters"},
      {kEmptyBody + "{}", "trailing characters"},
      {replace(kEmptyBody, R"("version":0,"epoch")", R"("version":-1,"epoch")"),
       "invalid value: integer `-1`, expected u64"},
      {replace(kEmptyBody, R"("version":0,"epoch")", R"("version":18446744073709551616,"epoch")"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {replace(kEmptyBody, R"("version":0,"epoch")", R"("version":1.0,"epoch")"),
       "invalid type: floating point `1.0`, expected u64"},
      {replace(kEmptyBody, R"("version":0,"epoch")", R"("version":null,"epoch")"),
       "invalid type: null, expected u64"},
      {replace(kEmptyBody, kWriter, "not-a-uuid"),
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 10"},
      {replace(kEmptyBody, "\"" + kWriter + "\"", "[]"), "invalid type: sequence, expected a formatted UUID string"},
      {replace(kEmptyBody, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20"), "premature end of input"},
      {replace(kEmptyBody, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z "), "trailing input"},
      {replace(kEmptyBody, "2023-11-14T22:13:20Z", "2023-11-14T2x:13:20Z"), "input contains invalid characters"},
      {replace(kEmptyBody, "2023-11-14T22:13:20Z", "2023-11-31T22:13:20Z"), "input is out of range"},
      {replace(kEmptyBody, R"("created_at":"2023-11-14T22:13:20Z")", R"("created_at":1)"),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {replace(kEmptyBody, R"("schema":{"version":0,"labels":{},"edge_types":{}})", R"("schema":1)"),
       "invalid type: integer `1`, expected struct Schema"},
      {replace(kEmptyBody, R"("schema":{"version":0,"labels":{},"edge_types":{}})", R"("schema":[0,{}])"),
       "invalid length 2, expected struct Schema with 3 elements"},
      {with_labels("[]"), "invalid type: sequence, expected a map"},
      {replace(kEmptyBody, R"("edge_types":{})", R"("edge_types":null)"), "invalid type: null, expected a map"},
      {with_labels(R"({"L":{"name":"L"}})"), "missing field `properties`"},
      {with_labels(R"({"L":"L"})"), "invalid type: string \"L\", expected struct LabelDef"},
      {with_labels(R"({"L":["L"]})"), "invalid length 1, expected struct LabelDef with 2 elements"},
      {with_edges(R"({"E":3})"), "invalid type: integer `3`, expected struct EdgeTypeDef"},
      {with_edges(R"({"E":["E","A"]})"), "invalid length 2, expected struct EdgeTypeDef with 4 elements"},
      {with_labels(R"({"L":{"name":"L","properties":[true]}})"),
       "invalid type: boolean `true`, expected struct PropertyDefRepr"},
      {with_labels(R"({"L":{"name":"L","properties":[["p"]]}})"),
       "invalid length 1, expected struct PropertyDefRepr with 5 elements"},
      {with_labels(R"({"L":{"name":"L","properties":[{"name":"p"}]}})"), "missing field `data_type`"},
      {with_labels(R"({"L":{"name":"L","properties":[{"name":"p","data_type":"Bool","nullable":null}]}})"),
       "invalid type: null, expected a boolean"},
      {with_type(R"("int64")"), "unknown variant `int64`, expected " + all_types},
      {with_type(R"({"int64":null})"), "unknown variant `int64`, expected " + all_types},
      {with_type(R"("FloatVector")"), "invalid type: unit variant, expected struct variant"},
      {with_type(R"({"Int64":1})"), "invalid type: integer `1`, expected unit"},
      {with_type(R"({"Int64":null,"Bool":null})"), "expected value"},
      {with_type(R"({})"), "expected value"},
      {with_type("5"), "expected value"},
      {with_type("null"), "expected value"},
      {with_type(R"({"FloatVector":{"dim":4294967296}})"), "invalid value: integer `4294967296`, expected u32"},
      {with_type(R"({"FloatVector":{"dim":1,"dim":2}})"), "duplicate field `dim`"},
      {with_type(R"({"FloatVector":{}})"), "missing field `dim`"},
      {with_type(R"({"FloatVector":[]})"),
       "invalid length 0, expected struct variant DataType::FloatVector with 1 element"},
      {with_type(R"({"FloatVector":[1,2]})"), "trailing characters"},
      {with_type(R"({"FloatVector":3})"), "invalid type: integer `3`, expected struct variant DataType::FloatVector"},
      {with_labels(R"({"L":{"name":"L","properties":[{"name":"lsn","data_type":"Bool"}]}})"),
       "schema error: property name 'lsn' collides with an engine-managed column"},
  };
  for (const auto& [text, error] : cases) {
    // Prints the input when a comparison fails, since the message alone would not tell which case
    // it was.
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error(text), error);
  }
}

TEST(ManifestJson, NestingBudgetAndPositions) {
  // The object around it counts as a level, so these 126 arrays make 127, which is still accepted.
  // One more array makes 128 and is refused. The member "x" is unknown, so the limit holds for
  // skipped values too.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(read_error(replace(kEmptyBody, R"("label_dict":[])", R"("label_dict":[],"x":)" + deep)), "");
  EXPECT_EQ(read_error(replace(kEmptyBody, R"("label_dict":[])", R"("label_dict":[],"x":[)" + deep + "]")),
            "recursion limit exceeded");
  auto two_lines = manifest::read_json("{\n  \"version\": 0,\n  \"epoch\": x}");
  ASSERT_FALSE(two_lines.has_value());
  EXPECT_EQ(two_lines.error().to_string(), "expected value at line 3 column 12");
}

TEST(ManifestJson, SuccessorCopiesAndAdvances) {
  Manifest base = rich_manifest();
  // rich_manifest has the largest possible version, which leaves no room for a successor, so a
  // small one is set first.
  base.version = 4;
  auto writer = platform::text::uuid_v7();
  Manifest next = Manifest::successor(base, writer);
  EXPECT_EQ(next.version, 5u);
  // Only the version moves on; the epoch is carried over as it is.
  EXPECT_EQ(next.epoch, base.epoch);
  EXPECT_EQ(next.writer_id, writer);
  // The new time cannot be known beforehand, so the test asks only that it is later than the fixed
  // 2023 time of the base.
  EXPECT_GT(next.created_at, base.created_at);
  EXPECT_EQ(next.schema, base.schema);
  EXPECT_EQ(next.ssts, base.ssts);
  EXPECT_EQ(next.wal_segments, base.wal_segments);
  EXPECT_EQ(next.label_dict, base.label_dict);
}

}  // namespace
}  // namespace velkor::storage
