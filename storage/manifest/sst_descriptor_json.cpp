// JSON form of the sorted-table descriptors (layout in sst_descriptor.h).
#include "platform/json/record.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

namespace json = platform::json;
using json::FieldSpec;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Writer;

namespace {

// Entry i names the SstKind whose numeric value is i. SstDescriptor::write_json indexes this array
// with the kind, and read_kind casts the matched index back, so the order here must follow the
// enum. Swapping two names would make stored descriptors read back as the wrong kind, and a kind
// with value 3 would index past the end.
constexpr std::string_view kKindNames[] = {"Nodes", "EdgesFwd", "EdgesInv"};

// Casts the index of the matched name to the enum, so "EdgesInv", the third name, gives the
// SstKind with value 2. Every kind is a bare name: the second callback does nothing but fail,
// which refuses a kind that comes with a payload.
Result<SstKind> read_kind(Reader& r) {
  auto v = json::read_enum(
      r, kKindNames, [](size_t) { return true; },
      [](size_t, Reader& in) -> Result<void> { return std::unexpected(in.error("unit variants carry no payload")); });
  if (!v) return std::unexpected(v.error());
  return static_cast<SstKind>(*v);
}

// A list of records read element by element.
template <typename T>
Result<std::vector<T>> read_list(Reader& r) {
  return json::read_list<T>(r, [](Reader& in) { return T::read_json(in); });
}

// Keeps the vector's order and writes an empty list as [], so the key the caller has just written
// always gets a value.
template <typename T>
void write_list(const std::vector<T>& list, Writer& w) {
  w.begin_array();
  for (const auto& item : list) item.write_json(w);
  w.end_array();
}

// Null gives none; anything else is read as the record.
template <typename T>
Result<std::optional<T>> read_optional(Reader& r) {
  return json::read_nullable<T>(r, T::read_json);
}

// Counterpart of read_optional. The caller has already written the key, so an absent value still
// has to produce something: null, which reads back as none.
template <typename T>
void write_optional(const std::optional<T>& v, Writer& w) {
  if (v) {
    v->write_json(w);
  } else {
    w.null();
  }
}

// Reads one [label, count] pair as an array of exactly two numbers: [7, 120] gives label 7 with
// count 120, while [7] and [7, 120, 5] are both errors. LabelIndexDescriptor::read_json passes it
// to json::read_list as the element reader.
Result<std::pair<uint32_t, uint64_t>> read_label_count(Reader& r) {
  static constexpr std::string_view kTuple = "a tuple of size 2";
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  // Checked before the array is opened, so a value of another type is reported against the
  // expected tuple.
  if (*kind != json::ValueKind::Array) return std::unexpected(r.invalid_type(kTuple));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::pair<uint32_t, uint64_t> out;
  for (size_t i = 0; i < 2; ++i) {
    // Two outcomes must be kept apart: a reader error, and a successful false, which means the
    // array has ended. In the second case i equals the number of elements already read, so the
    // length error reports 0 for [] and 1 for [7].
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(i, kTuple)));
    auto ok = i == 0 ? json::assign_to(out.first, json::read_u32(r)) : json::assign_to(out.second, json::read_u64(r));
    if (!ok) return std::unexpected(ok.error());
  }
  // The loop stops after the second element without having seen the end of the array, so one more
  // step is needed. Here true is the failure, since it means a third element follows.
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.error("trailing characters"));
  return out;
}

// Unique and equality index entries share one shape: property, path, size and one count.
template <typename T>
void write_index_entry(const T& d, std::string_view count_name, uint64_t count, Writer& w) {
  w.begin_object();
  w.key("property");
  w.string(d.property);
  w.key("path");
  w.string(d.path);
  w.key("size_bytes");
  w.u64(d.size_bytes);
  w.key(count_name);
  w.u64(count);
  w.end_object();
}

// Count is a pointer to the member that receives the fourth field, which lets one reader fill
// either entry_count or distinct_values. The switch goes by position in the spec's field list, so
// each caller must list property, path, size_bytes and then its count, in that order.
template <typename T, uint64_t T::*Count>
Result<T> read_index_entry(Reader& r, const RecordSpec& spec) {
  T d;
  auto rec = json::read_record(r, spec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(d.property, json::read_text(in));
      case 1: return json::assign_to(d.path, json::read_text(in));
      case 2: return json::assign_to(d.size_bytes, json::read_u64(in));
      default: return json::assign_to(d.*Count, json::read_u64(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return d;
}

}  // namespace

// All numbers are written as 64-bit, but read_json takes size_bytes and block_count as 32-bit and
// bits_per_key as 8-bit, so values must fit those widths to be read back.
void BloomDescriptor::write_json(Writer& w) const {
  w.begin_object();
  w.key("path");
  w.string(path);
  w.key("size_bytes");
  w.u64(size_bytes);
  w.key("key_count");
  w.u64(key_count);
  w.key("bits_per_key");
  w.u64(bits_per_key);
  w.key("block_count");
  w.u64(block_count);
  w.key("xxhash3_64");
  w.u64(xxhash3_64);
  w.end_object();
}

Result<BloomDescriptor> BloomDescriptor::read_json(Reader& r) {
  // The position in this list is the index f that the switch below receives, so the list and the
  // cases have to change together.
  static constexpr FieldSpec kFields[] = {{"path"},         {"size_bytes"},  {"key_count"},
                                          {"bits_per_key"}, {"block_count"}, {"xxhash3_64"}};
  static constexpr RecordSpec kSpec{"struct BloomDescriptor", "struct BloomDescriptor with 6 elements", kFields};
  BloomDescriptor d;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(d.path, json::read_text(in));
      case 1: return json::assign_to(d.size_bytes, json::read_u32(in));
      case 2: return json::assign_to(d.key_count, json::read_u64(in));
      case 3: return json::assign_to(d.bits_per_key, json::read_u8(in));
      case 4: return json::assign_to(d.block_count, json::read_u32(in));
      // The default stands for index 5, the last field. A field added to the list without a case
      // of its own would also land here and be stored as the hash.
      default: return json::assign_to(d.xxhash3_64, json::read_u64(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return d;
}

void LabelIndexDescriptor::write_json(Writer& w) const {
  w.begin_object();
  w.key("path");
  w.string(path);
  w.key("size_bytes");
  w.u64(size_bytes);
  w.key("label_count");
  w.u64(label_count);
  w.key("posting_count");
  w.u64(posting_count);
  w.key("per_label_counts");
  w.begin_array();
  // Each entry becomes its own two-element array, the form read_label_count expects: label 3 with
  // count 10 and label 5 with count 2 give [[3,10],[5,2]].
  for (const auto& [label, count] : per_label_counts) {
    w.begin_array();
    w.u64(label);
    w.u64(count);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

Result<LabelIndexDescriptor> LabelIndexDescriptor::read_json(Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"path"}, {"size_bytes"}, {"label_count"}, {"posting_count"}, {"per_label_counts", Presence::Defaulted}};
  static constexpr RecordSpec kSpec{"struct LabelIndexDescriptor", "struct LabelIndexDescriptor with 5 elements",
                                    kFields};
  LabelIndexDescriptor d;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(d.path, json::read_text(in));
      case 1: return json::assign_to(d.size_bytes, json::read_u64(in));
      case 2: return json::assign_to(d.label_count, json::read_u64(in));
      case 3: return json::assign_to(d.posting_count, json::read_u64(in));
      default:
        return json::assign_to(d.per_label_counts,
                               json::read_list<std::pair<uint32_t, uint64_t>>(in, read_label_count));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return d;
}

void UniquePropertyIndexDescriptor::write_json(Writer& w) const {
  // The name passed here must equal the fourth name in read_json's field list, or the count would
  // not be found again.
  write_index_entry(*this, "entry_count", entry_count, w);
}

Result<UniquePropertyIndexDescriptor> UniquePropertyIndexDescriptor::read_json(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"property"}, {"path"}, {"size_bytes"}, {"entry_count"}};
  static constexpr RecordSpec kSpec{"struct UniquePropertyIndexDescriptor",
                                    "struct UniquePropertyIndexDescriptor with 4 elements", kFields};
  return read_index_entry<UniquePropertyIndexDescriptor, &UniquePropertyIndexDescriptor::entry_count>(r, kSpec);
}

void EqualityIndexDescriptor::write_json(Writer& w) const {
  write_index_entry(*this, "distinct_values", distinct_values, w);
}

Result<EqualityIndexDescriptor> EqualityIndexDescriptor::read_json(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"property"}, {"path"}, {"size_bytes"}, {"distinct_values"}};
  static constexpr RecordSpec kSpec{"struct EqualityIndexDescriptor", "struct EqualityIndexDescriptor with 4 elements",
                                    kFields};
  return read_index_entry<EqualityIndexDescriptor, &EqualityIndexDescriptor::distinct_values>(r, kSpec);
}

// Writes all 21 members every time, in the order of read_json's field list. Empty lists appear as
// [] and absent records as null, even for the six fields that the reader marks as Defaulted.
void SstDescriptor::write_json(Writer& w) const {
  w.begin_object();
  w.key("id");
  write_uuid_json(id, w);
  w.key("kind");
  w.string(kKindNames[static_cast<size_t>(kind)]);
  w.key("scope");
  w.string(scope);
  w.key("level");
  w.u64(level);
  w.key("path");
  w.string(path);
  w.key("size_bytes");
  w.u64(size_bytes);
  w.key("row_count");
  w.u64(row_count);
  w.key("created_at");
  write_timestamp_json(created_at, w);
  w.key("min_key");
  // A key is raw bytes, which need not form valid text, so both bounds go through base64_key, and
  // read_json decodes them the same way.
  base64_key::encode(min_key, w);
  w.key("max_key");
  base64_key::encode(max_key, w);
  w.key("min_lsn");
  w.u64(min_lsn);
  w.key("max_lsn");
  w.u64(max_lsn);
  w.key("schema_version_min");
  w.u64(schema_version_min);
  w.key("schema_version_max");
  w.u64(schema_version_max);
  w.key("property_stats");
  write_list(property_stats, w);
  w.key("kind_specific");
  // This value carries its own "kind" tag, which is coarser than the one above: it knows only
  // Nodes and Edges, and both edge directions use Edges.
  kind_specific.write_json(w);
  w.key("bloom");
  write_optional(bloom, w);
  w.key("unique_property_indices");
  write_list(unique_property_indices, w);
  w.key("equality_property_indices");
  write_list(equality_property_indices, w);
  w.key("label_index");
  write_optional(label_index, w);
  w.key("per_label_property_stats");
  write_list(per_label_property_stats, w);
  w.end_object();
}

Result<SstDescriptor> SstDescriptor::read_json(Reader& r) {
  // The switch below depends on these positions: inserting a field in the middle shifts every
  // later case. Note that kind_specific is required although the fields around it are Defaulted.
  static constexpr FieldSpec kFields[] = {
      {"id"},
      {"kind"},
      {"scope"},
      {"level"},
      {"path"},
      {"size_bytes"},
      {"row_count"},
      {"created_at"},
      {"min_key"},
      {"max_key"},
      {"min_lsn"},
      {"max_lsn"},
      {"schema_version_min"},
      {"schema_version_max"},
      {"property_stats", Presence::Defaulted},
      {"kind_specific"},
      {"bloom", Presence::Defaulted},
      {"unique_property_indices", Presence::Defaulted},
      {"equality_property_indices", Presence::Defaulted},
      {"label_index", Presence::Defaulted},
      {"per_label_property_stats", Presence::Defaulted},
  };
  // The element count in the text is written by hand and has to follow the length of kFields.
  static constexpr RecordSpec kSpec{"struct SstDescriptor", "struct SstDescriptor with 21 elements", kFields};
  SstDescriptor d;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(d.id, read_uuid_json(in));
      case 1: return json::assign_to(d.kind, read_kind(in));
      case 2: return json::assign_to(d.scope, json::read_text(in));
      case 3: return json::assign_to(d.level, json::read_u32(in));
      case 4: return json::assign_to(d.path, json::read_text(in));
      case 5: return json::assign_to(d.size_bytes, json::read_u64(in));
      case 6: return json::assign_to(d.row_count, json::read_u64(in));
      case 7: return json::assign_to(d.created_at, read_timestamp_json(in));
      case 8: return json::assign_to(d.min_key, base64_key::decode(in));
      case 9: return json::assign_to(d.max_key, base64_key::decode(in));
      case 10: return json::assign_to(d.min_lsn, json::read_u64(in));
      case 11: return json::assign_to(d.max_lsn, json::read_u64(in));
      case 12: return json::assign_to(d.schema_version_min, json::read_u64(in));
      case 13: return json::assign_to(d.schema_version_max, json::read_u64(in));
      case 14: return json::assign_to(d.property_stats, read_list<PropertyColumnStats>(in));
      case 15: return json::assign_to(d.kind_specific, KindSpecificStats::read_json(in));
      // Presence::Defaulted concerns a missing key, while read_optional handles a key that is
      // present with null. The label index at 19 is treated the same way.
      case 16: return json::assign_to(d.bloom, read_optional<BloomDescriptor>(in));
      case 17: return json::assign_to(d.unique_property_indices, read_list<UniquePropertyIndexDescriptor>(in));
      case 18: return json::assign_to(d.equality_property_indices, read_list<EqualityIndexDescriptor>(in));
      case 19: return json::assign_to(d.label_index, read_optional<LabelIndexDescriptor>(in));
      default: return json::assign_to(d.per_label_property_stats, read_list<PerLabelPropertyStat>(in));
    }
  });
  // The callback fills d field by field, so after a failure it may be only partly set; returning
  // the error here keeps such a descriptor from reaching the caller.
  if (!rec) return std::unexpected(rec.error());
  return d;
}

// Gives callers elsewhere access to the file-local read_list. The order of the result matters,
// because SstIndex::build identifies tables by their position in this kind of vector.
Result<std::vector<SstDescriptor>> SstDescriptor::read_json_list(Reader& r) { return read_list<SstDescriptor>(r); }

}  // namespace velkor::storage
