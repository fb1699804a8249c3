// The schema and dictionary codecs of the manifest body. Data-type names come from one table
// indexed by the kind, checked at compile time against the kind list, so adding a kind cannot
// silently shift a stored name. Every property is passed through the property-name rule as it
// is read, so a manifest that someone edited by hand cannot bring in a property whose name
// would collide with the node table's own columns.
#include "storage/manifest/schema_json.h"

#include "platform/json/record.h"

namespace velkor::storage {

namespace json = platform::json;
using core::DataType;
using json::FieldSpec;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Writer;

namespace {

// In the order of DataType::Kind.
constexpr std::string_view kTypeNames[] = {"Bool",   "Int32",  "Int64",  "Float32",
                                           "Float64", "Utf8",   "LargeUtf8", "Binary",
                                           "Date32", "TimestampMicrosUtc", "FloatVector", "Json"};
// The writer turns a kind into its name by using the kind's number as the index, and
// read_data_type_json casts the index found back to a kind. Each name must therefore sit at its
// kind's numeric value, and moving one changes what stored manifests mean. These checks pin the
// table's length and the places of Json and FloatVector.
static_assert(std::size(kTypeNames) == DataType::kKindCount, "one stored name per DataType::Kind");
static_assert(kTypeNames[static_cast<size_t>(DataType::Kind::Json)] == "Json");
// The one kind stored with a payload. The reader uses this index both to tell the bare names apart
// and to decide whether a dimension belongs in the result.
constexpr size_t kFloatVector = static_cast<size_t>(DataType::Kind::FloatVector);
static_assert(kTypeNames[kFloatVector] == "FloatVector");

// Writes all five members for each property, false flags included, although the reader lets the
// flags be absent.
void write_properties(const std::vector<core::PropertyDef>& props, Writer& w) {
  w.begin_array();
  for (const auto& p : props) {
    w.begin_object();
    w.key("name");
    w.string(p.name());
    w.key("data_type");
    write_data_type_json(p.data_type(), w);
    w.key("nullable");
    w.boolean(p.nullable());
    w.key("unique");
    w.boolean(p.unique());
    w.key("indexed");
    w.boolean(p.indexed());
    w.end_object();
  }
  w.end_array();
}

// One stored property, converted by the property-name rule as soon as it is read.
Result<core::PropertyDef> read_property(Reader& r) {
  // The position in this list is the number the callback below receives, so the list and the
  // switch must change together. It is also the order that the positional array form follows.
  static constexpr FieldSpec kFields[] = {{"name"},
                                          {"data_type"},
                                          {"nullable", Presence::Defaulted},
                                          {"unique", Presence::Defaulted},
                                          {"indexed", Presence::Defaulted}};
  // The element count in the text is written by hand and has to follow kFields.
  static constexpr RecordSpec kSpec{"struct PropertyDefRepr", "struct PropertyDefRepr with 5 elements", kFields};
  core::PropertyDefRepr repr;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(repr.name, json::read_text(in));
      case 1: return json::assign_to(repr.data_type, read_data_type_json(in));
      case 2: return json::assign_to(repr.nullable, json::read_boolean(in));
      case 3: return json::assign_to(repr.unique, json::read_boolean(in));
      default: return json::assign_to(repr.indexed, json::read_boolean(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  // The raw record goes through from_repr before anything else sees it, so no caller of this
  // function gets a property the core rules refused.
  auto def = core::PropertyDef::from_repr(std::move(repr));
  // The core error is a different type from the reader's, so its text is rewrapped and a refused
  // property fails the read the same way malformed JSON does.
  if (!def) return std::unexpected(r.error(def.error().to_string()));
  return std::move(*def);
}

Result<std::vector<core::PropertyDef>> read_properties(Reader& r) {
  return json::read_list<core::PropertyDef>(r, read_property);
}

// The name inside the record is read on its own; the map key it is filed under is handled by
// read_named_map, and the two are not compared here.
Result<core::LabelDef> read_label_def(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"name"}, {"properties"}};
  static constexpr RecordSpec kSpec{"struct LabelDef", "struct LabelDef with 2 elements", kFields};
  core::LabelDef def;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    if (f == 0) return json::assign_to(def.name, json::read_text(in));
    return json::assign_to(def.properties, read_properties(in));
  });
  if (!rec) return std::unexpected(rec.error());
  return def;
}

Result<core::EdgeTypeDef> read_edge_type_def(Reader& r) {
  // Unlike a label, an edge type may leave out its properties. The endpoint labels are read as
  // plain text and are not looked up among the schema's labels.
  static constexpr FieldSpec kFields[] = {
      {"name"}, {"src_label"}, {"dst_label"}, {"properties", Presence::Defaulted}};
  static constexpr RecordSpec kSpec{"struct EdgeTypeDef", "struct EdgeTypeDef with 4 elements", kFields};
  core::EdgeTypeDef def;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(def.name, json::read_text(in));
      case 1: return json::assign_to(def.src_label, json::read_text(in));
      case 2: return json::assign_to(def.dst_label, json::read_text(in));
      default: return json::assign_to(def.properties, read_properties(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return def;
}

// A JSON object read as a name-keyed map; a repeated name keeps the later entry.
template <typename T>
Result<std::map<std::string, T, std::less<>>> read_named_map(Reader& r, Result<T> (*read_entry)(Reader&)) {
  // The kind is checked before the object is opened, so that a value of another kind is reported
  // as a mismatch with "a map".
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type("a map"));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::map<std::string, T, std::less<>> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // The outer result carries a read failure, while an empty inner value marks the end of the
    // object. Both must be tested before the key is used.
    if (!*key) return out;
    auto entry = read_entry(r);
    if (!entry) return std::unexpected(entry.error());
    // With emplace the earlier entry would win instead. A repeated entry is still parsed in full
    // before it replaces the first, so an invalid one fails the whole map even if a later one
    // would have replaced it.
    out.insert_or_assign(std::move(**key), std::move(*entry));
  }
}

}  // namespace

// A vector of dimension 3 becomes {"FloatVector":{"dim":3}}, since its name alone would lose the
// dimension; any other kind is written as a bare string, Int64 as "Int64".
void write_data_type_json(const DataType& type, Writer& w) {
  if (type.kind == DataType::Kind::FloatVector) {
    w.begin_object();
    w.key("FloatVector");
    w.begin_object();
    w.key("dim");
    w.u64(type.dim);
    w.end_object();
    w.end_object();
    return;
  }
  w.string(kTypeNames[static_cast<size_t>(type.kind)]);
}

Result<DataType> read_data_type_json(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"dim"}};
  static constexpr RecordSpec kSpec{"struct variant DataType::FloatVector",
                                    "struct variant DataType::FloatVector with 1 element", kFields};
  // Filled by reference from inside the payload callback, so it holds the stored dimension only
  // once read_enum has succeeded with FloatVector.
  uint32_t dim = 0;
  // The first callback tells read_enum which names stand without a payload: all but FloatVector.
  auto v = json::read_enum(
      r, kTypeNames, [](size_t i) { return i != kFloatVector; },
      [&](size_t, Reader& in) {
        // The variant index and field index are ignored because there is one payload variant with
        // one field. A second kind with a payload would need both this callback and the predicate
        // above to change.
        return json::read_record(in, kSpec,
                                 [&](Reader& p, size_t) { return json::assign_to(dim, json::read_u32(p)); });
      });
  if (!v) return std::unexpected(v.error());
  if (*v == kFloatVector) return DataType::float_vector(dim);
  // Kinds without a payload carry dimension 0.
  return DataType{static_cast<DataType::Kind>(*v), 0};
}

void write_schema_json(const core::Schema& schema, Writer& w) {
  w.begin_object();
  w.key("version");
  w.u64(schema.version);
  w.key("labels");
  w.begin_object();
  // Each definition is written under its map key and repeats its own name inside, because the
  // reader restores the two separately.
  for (const auto& [key, def] : schema.labels) {
    w.key(key);
    w.begin_object();
    w.key("name");
    w.string(def.name);
    w.key("properties");
    write_properties(def.properties, w);
    w.end_object();
  }
  w.end_object();
  w.key("edge_types");
  w.begin_object();
  for (const auto& [key, def] : schema.edge_types) {
    w.key(key);
    w.begin_object();
    w.key("name");
    w.string(def.name);
    w.key("src_label");
    w.string(def.src_label);
    w.key("dst_label");
    w.string(def.dst_label);
    w.key("properties");
    write_properties(def.properties, w);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

// The schema is filled in place and returned only if the whole record was read; an error in any
// nested label, edge type or property discards it.
Result<core::Schema> read_schema_json(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"version"}, {"labels"}, {"edge_types"}};
  static constexpr RecordSpec kSpec{"struct Schema", "struct Schema with 3 elements", kFields};
  core::Schema schema;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(schema.version, json::read_u64(in));
      case 1: return json::assign_to(schema.labels, read_named_map<core::LabelDef>(in, read_label_def));
      default: return json::assign_to(schema.edge_types, read_named_map<core::EdgeTypeDef>(in, read_edge_type_def));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return schema;
}

// An entry's position stands for its label id, so names must not be sorted or deduplicated here.
// In ["A","A","B"], dropping the second "A" would move "B" from the third place to the second and
// change its id.
void write_label_dict_json(const core::LabelDict& dict, Writer& w) {
  w.begin_array();
  for (const auto& name : dict.names()) w.string(name);
  w.end_array();
}

Result<core::LabelDict> read_label_dict_json(Reader& r) {
  auto names = json::read_list<std::string>(r, json::read_text);
  if (!names) return std::unexpected(names.error());
  return core::LabelDict::from_names(std::move(*names));
}

}  // namespace velkor::storage
