// JSON form of the table statistics (layout in stats.h).
#include <fmt/format.h>

#include "platform/json/record.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {

namespace json = platform::json;
using json::FieldSpec;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Writer;

namespace {

// Indexed by the numeric value of StatScalar::Kind, in both directions: the writer looks a name up
// by its kind, the reader casts the matched position back to a kind. A new kind therefore needs
// its name at the same place in this list.
constexpr std::string_view kScalarNames[] = {"Bool",      "Int32",  "Int64",  "Float32", "Float64",
                                              "Utf8",      "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc"};
// These two checks catch a list of the wrong length and a wrong last name. Two names swapped in
// the middle, say Int32 and Int64, still compile, so the order between has to be kept by hand.
static_assert(std::size(kScalarNames) == StatScalar::kKindCount, "one JSON name per StatScalar::Kind");
static_assert(kScalarNames[static_cast<size_t>(StatScalar::Kind::TimestampMicrosUtc)] == "TimestampMicrosUtc");
constexpr std::string_view kScalarExpecting = "adjacently tagged enum StatScalar";

// The position matters: KindSpecificStats::read_json takes 0 as Nodes and anything else as Edges.
// The writer spells the two names itself, so a renamed tag has to change in both places.
constexpr std::string_view kKindNames[] = {"Nodes", "Edges"};
constexpr std::string_view kKindExpecting = "internally tagged enum KindSpecificStats";

// An absent value becomes null, while a present but empty vector still goes through byte_array, so
// the two stay apart in the text.
void write_bytes_or_null(const std::optional<std::vector<uint8_t>>& bytes, Writer& w) {
  if (bytes) {
    w.byte_array(*bytes);
  } else {
    w.null();
  }
}

// The payload of a StatScalar of the given kind.
Result<StatScalar> read_scalar_value(Reader& r, StatScalar::Kind kind) {
  using K = StatScalar::Kind;
  // Turns a read result into a StatScalar by passing the value to the factory for its kind, or
  // hands the read error on. It fits factories that take any value of their type; the two float
  // factories return something to unwrap, so those kinds are handled apart.
  auto wrap = [](auto value, auto make) -> Result<StatScalar> {
    if (!value) return std::unexpected(value.error());
    return make(std::move(*value));
  };
  // The kind has to be known before the payload is read, because the JSON alone does not settle
  // it: a 7 may be an Int32, an Int64, a Date32 or a timestamp.
  switch (kind) {
    case K::Bool: return wrap(json::read_boolean(r), StatScalar::boolean);
    case K::Int32: return wrap(json::read_i32(r), StatScalar::int32);
    case K::Int64: return wrap(json::read_i64(r), StatScalar::int64);
    case K::Date32: return wrap(json::read_i32(r), StatScalar::date32);
    case K::TimestampMicrosUtc: return wrap(json::read_i64(r), StatScalar::timestamp_micros_utc);
    case K::Utf8: return wrap(json::read_text(r), StatScalar::utf8);
    case K::LargeUtf8: return wrap(json::read_text(r), StatScalar::large_utf8);
    case K::Binary: return wrap(json::read_byte_array(r), StatScalar::binary);
    case K::Float32: {
      auto v = json::read_f32(r);
      if (!v) return std::unexpected(v.error());
      // A literal beyond the 32-bit range would become an infinity that could not be written.
      auto s = StatScalar::float32(*v);
      if (!s) return std::unexpected(r.invalid_value(fmt::format("floating point `{}`", *v), "f32"));
      return *s;
    }
    case K::Float64: {
      auto v = json::read_f64(r);
      if (!v) return std::unexpected(v.error());
      return *StatScalar::float64(*v);
    }
  }
  // Each kind returns from the switch, so this is reached only with a value that is no enumerator.
  return std::unexpected(r.error("unreachable scalar kind"));
}

// Members shared by PropertyColumnStats and PerLabelPropertyStat after their identifying ones.
struct CommonStats {
  // The defaults stand for members that were not in the text: no bounds and no estimate.
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;
};

// The bounds are written short (stats.h): statistics read from a manifest older than that rule
// may still hold whole values, and a new manifest must not carry them on.
void write_common(const CommonStats& c, Writer& w) {
  // This order is also the numbering that read_common uses, 0 for null_count up to 3 for
  // ndv_estimate, and the order of the field lists of both records. Change all of them together.
  w.key("null_count");
  w.u64(c.null_count);
  w.key("min");
  StatScalar::write_json(c.min ? std::optional(StatScalar::lower_bound(*c.min)) : std::nullopt, w);
  w.key("max");
  // upper_bound returns an optional of its own. When it is empty, max is written as null, just as
  // for a column that had no maximum, so a reader must take null as "no bound known" and not as
  // "no values".
  StatScalar::write_json(c.max ? StatScalar::upper_bound(*c.max) : std::nullopt, w);
  w.key("ndv_estimate");
  write_bytes_or_null(c.ndv_estimate, w);
}

// Reads one of the four common members, by its offset among them.
Result<void> read_common(Reader& r, size_t which, CommonStats& c) {
  // Callers subtract the number of their identifying members from the field index. For "max" that
  // is 3 - 1 = 2 in PropertyColumnStats and 4 - 2 = 2 in PerLabelPropertyStat.
  switch (which) {
    case 0: return json::assign_to(c.null_count, json::read_u64(r));
    case 1: return json::assign_to(c.min, StatScalar::read_json(r));
    case 2: return json::assign_to(c.max, StatScalar::read_json(r));
    // Null is accepted here through read_nullable, and for the bounds by StatScalar::read_json
    // itself; null_count goes straight to read_u64.
    default: return json::assign_to(c.ndv_estimate, json::read_nullable<std::vector<uint8_t>>(r, json::read_byte_array));
  }
}

}  // namespace

// Writes the type name beside the payload, so an Int32 of 7 becomes {"type":"Int32","value":7}. An
// empty optional becomes a bare null in place of the object.
void StatScalar::write_json(const std::optional<StatScalar>& value, Writer& w) {
  if (!value) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("type");
  w.string(kScalarNames[static_cast<size_t>(value->kind())]);
  w.key("value");
  // Kinds that share a C++ representation share an accessor and a JSON form; the name written
  // above is what tells them apart again on reading.
  switch (value->kind()) {
    case Kind::Bool: w.boolean(value->as_bool()); break;
    case Kind::Int32:
    case Kind::Date32: w.i64(value->as_i32()); break;
    case Kind::Int64:
    case Kind::TimestampMicrosUtc: w.i64(value->as_i64()); break;
    case Kind::Float32: w.f32(value->as_f32()); break;
    case Kind::Float64: w.f64(value->as_f64()); break;
    case Kind::Utf8:
    case Kind::LargeUtf8: w.string(value->as_bytes()); break;
    case Kind::Binary: {
      std::string_view b = value->as_bytes();
      // The same bytes seen as unsigned. Binary may hold bytes that are not valid text, so it is
      // written as a byte array and not as a string.
      w.byte_array({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      break;
    }
  }
  w.end_object();
}

// Accepts null, the pair ["Int32",7] and the object that write_json produces. The two layers of
// the result mean different things: an error is text that could not be read, an empty optional is
// a null that was read properly.
Result<std::optional<StatScalar>> StatScalar::read_json(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Null) {
    // The null still has to be consumed after the peek, or the caller would meet it again as the
    // next token.
    if (auto n = r.read_null(); !n) return std::unexpected(n.error());
    return std::nullopt;
  }
  if (*kind == json::ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    std::optional<Kind> type;
    std::optional<StatScalar> value;
    // The type comes first in a pair, so it is set by the time the second element needs it. The
    // index doubles as the count of elements found so far: [] is reported as length 0 and
    // ["Int32"] as length 1.
    for (size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error(json::invalid_length(i, kScalarExpecting)));
      if (i == 0) {
        auto t = json::read_variant(r, kScalarNames);
        if (!t) return std::unexpected(t.error());
        type = static_cast<Kind>(*t);
      } else {
        auto v = read_scalar_value(r, *type);
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
      }
    }
    // One more step is needed after the second element: it must find the end of the array, and a
    // third element is an error.
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.error("trailing characters"));
    return value;
  }
  if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type(kScalarExpecting));

  // "value" may precede "type": a copy of the reader holds its place until the type is known.
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::optional<Kind> type;
  std::optional<StatScalar> value;
  std::optional<Reader> held;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "type") {
      if (type) return std::unexpected(r.error(json::duplicate_field("type")));
      auto t = json::read_variant(r, kScalarNames);
      if (!t) return std::unexpected(t.error());
      type = static_cast<Kind>(*t);
    } else if (**key == "value") {
      // Either variable shows that a value was already met, whether it was decoded at once or put
      // aside, so a repeated "value" is refused in both orders.
      if (value || held) return std::unexpected(r.error(json::duplicate_field("value")));
      if (type) {
        auto v = read_scalar_value(r, *type);
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
      } else {
        // The copy has to be taken before the skip. For {"value":7,"type":"Int32"} it stays at the
        // 7 while r moves on to the type, and the 7 is read from the copy after the loop.
        held = r;
        if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      }
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!type) return std::unexpected(r.error(json::missing_field("type")));
  // Decoding from the copy leaves r behind the closing brace, where the caller goes on reading.
  if (held) {
    auto v = read_scalar_value(*held, *type);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
  }
  if (!value) return std::unexpected(r.error(json::missing_field("value")));
  return value;
}

void PropertyColumnStats::write_json(Writer& w) const {
  w.begin_object();
  w.key("name");
  w.string(name);
  // The braces fill CommonStats by position, so they must follow its declaration order.
  write_common({null_count, min, max, ndv_estimate}, w);
  w.end_object();
}

Result<PropertyColumnStats> PropertyColumnStats::read_json(Reader& r) {
  // The lambda below gets positions in this list, so it must agree with the numbering there. A
  // member marked OptionalInObject may be left out of an object and then keeps its empty default;
  // name and null_count may not.
  static constexpr FieldSpec kFields[] = {{"name"},
                                          {"null_count"},
                                          {"min", Presence::OptionalInObject},
                                          {"max", Presence::OptionalInObject},
                                          {"ndv_estimate", Presence::OptionalInObject}};
  static constexpr RecordSpec kSpec{"struct PropertyColumnStats", "struct PropertyColumnStats with 5 elements",
                                    kFields};
  std::string name;
  CommonStats c;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    if (f == 0) return json::assign_to(name, json::read_text(in));
    return read_common(in, f - 1, c);
  });
  if (!rec) return std::unexpected(rec.error());
  return PropertyColumnStats{std::move(name), c.null_count, std::move(c.min), std::move(c.max),
                             std::move(c.ndv_estimate)};
}

void PerLabelPropertyStat::write_json(Writer& w) const {
  w.begin_object();
  w.key("label_id");
  w.u64(label_id);
  w.key("property");
  w.string(property);
  write_common({null_count, min, max, ndv_estimate}, w);
  w.end_object();
}

Result<PerLabelPropertyStat> PerLabelPropertyStat::read_json(Reader& r) {
  // Two identifying members come before the common ones, hence the offset of 2 in the lambda
  // below.
  static constexpr FieldSpec kFields[] = {{"label_id"},
                                          {"property"},
                                          {"null_count"},
                                          {"min", Presence::OptionalInObject},
                                          {"max", Presence::OptionalInObject},
                                          {"ndv_estimate", Presence::OptionalInObject}};
  static constexpr RecordSpec kSpec{"struct PerLabelPropertyStat", "struct PerLabelPropertyStat with 6 elements",
                                    kFields};
  uint32_t label_id = 0;
  std::string property;
  CommonStats c;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    // Written through the 64-bit writer but read back as 32 bits, so a label_id of 4294967296 is
    // an error and is not cut down to 0.
    if (f == 0) return json::assign_to(label_id, json::read_u32(in));
    if (f == 1) return json::assign_to(property, json::read_text(in));
    return read_common(in, f - 2, c);
  });
  if (!rec) return std::unexpected(rec.error());
  return PerLabelPropertyStat{label_id, std::move(property), c.null_count, std::move(c.min), std::move(c.max),
                              std::move(c.ndv_estimate)};
}

void DegreeHistogram::write_json(Writer& w) const {
  w.begin_object();
  w.key("counts");
  w.begin_array();
  for (uint32_t c : counts) w.u64(c);
  w.end_array();
  w.key("max_degree");
  w.u64(max_degree);
  w.key("sum_degree");
  w.u64(sum_degree);
  w.end_object();
}

// Reads the whole list before checking its length, so that the message can give the real count: 63
// entries end in "got 63". The 64 in that message is plain text and has to follow kBuckets if it
// changes.
Result<std::array<uint32_t, DegreeHistogram::kBuckets>> DegreeHistogram::deserialize_counts(Reader& r) {
  auto read = json::read_list<uint32_t>(r, json::read_u32);
  if (!read) return std::unexpected(read.error());
  if (read->size() != kBuckets) {
    return std::unexpected(r.error(fmt::format("DegreeHistogram counts must have 64 entries, got {}", read->size())));
  }
  std::array<uint32_t, kBuckets> out{};
  // The length check above makes this copy fill the array exactly; a longer list would run past
  // its end.
  std::copy(read->begin(), read->end(), out.begin());
  return out;
}

Result<DegreeHistogram> DegreeHistogram::read_json(Reader& r) {
  // None of the three is marked optional, so a histogram with a member left out is refused and not
  // filled with zeros.
  static constexpr FieldSpec kFields[] = {{"counts"}, {"max_degree"}, {"sum_degree"}};
  static constexpr RecordSpec kSpec{"struct DegreeHistogram", "struct DegreeHistogram with 3 elements", kFields};
  DegreeHistogram h;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(h.counts, deserialize_counts(in));
      case 1: return json::assign_to(h.max_degree, json::read_u64(in));
      default: return json::assign_to(h.sum_degree, json::read_u64(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return h;
}

// The tag sits among the members of the variant and not around them: Nodes with one tombstone is
// {"kind":"Nodes","tombstone_count":1}.
void KindSpecificStats::write_json(Writer& w) const {
  w.begin_object();
  w.key("kind");
  if (const auto* n = std::get_if<Nodes>(&value)) {
    w.string("Nodes");
    w.key("tombstone_count");
    w.u64(n->tombstone_count);
  } else {
    // Takes Edges as the one other alternative; std::get would throw if the variant ever held a
    // third.
    const auto& e = std::get<Edges>(value);
    w.string("Edges");
    w.key("key_count");
    w.u64(e.key_count);
    w.key("tombstone_count");
    w.u64(e.tombstone_count);
    w.key("degree_histogram");
    e.degree_histogram.write_json(w);
  }
  w.end_object();
}

Result<KindSpecificStats> KindSpecificStats::read_json(Reader& r) {
  static constexpr FieldSpec kNodeFields[] = {{"tombstone_count"}};
  static constexpr RecordSpec kNodes{"struct variant KindSpecificStats::Nodes",
                                     "struct variant KindSpecificStats::Nodes with 1 element", kNodeFields};
  static constexpr FieldSpec kEdgeFields[] = {{"key_count"}, {"tombstone_count"}, {"degree_histogram"}};
  static constexpr RecordSpec kEdges{"struct variant KindSpecificStats::Edges",
                                     "struct variant KindSpecificStats::Edges with 3 elements", kEdgeFields};

  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  std::optional<size_t> variant;
  if (*kind == json::ValueKind::Object) {
    // The tag may stand anywhere: find it with a copy of the reader first. The record itself is
    // then read from the start, the tag being skipped as a member that names no field.
    Reader scan = r;
    if (auto b = scan.begin_object(); !b) return std::unexpected(b.error());
    for (;;) {
      auto key = scan.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "kind") {
        // A repeated tag has to be caught in this scan, since the second pass skips "kind" like an
        // unknown member.
        if (variant) return std::unexpected(scan.error(json::duplicate_field("kind")));
        auto v = json::read_variant(scan, kKindNames);
        if (!v) return std::unexpected(v.error());
        variant = *v;
      } else if (auto s = scan.skip_value(); !s) {
        return std::unexpected(s.error());
      }
    }
    if (!variant) return std::unexpected(scan.error(json::missing_field("kind")));
  } else if (*kind == json::ValueKind::Array) {
    // In the array form the tag is the first element, as in ["Nodes",1]. It is consumed from r
    // itself, so the record reader has to carry on with the remaining elements and must not open
    // the array again.
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(0, kKindExpecting)));
    auto v = json::read_variant(r, kKindNames);
    if (!v) return std::unexpected(v.error());
    variant = *v;
  } else {
    return std::unexpected(r.invalid_type(kKindExpecting));
  }

  KindSpecificStats out;
  // Both lambdas refer to out and reach into its variant with std::get, which throws on the wrong
  // alternative. That is why the alternative is set before any field is read.
  json::FieldReader read_field;
  if (*variant == 0) {
    out.value = Nodes{};
    read_field = [&](Reader& in, size_t) { return json::assign_to(std::get<Nodes>(out.value).tombstone_count, json::read_u64(in)); };
  } else {
    out.value = Edges{};
    read_field = [&](Reader& in, size_t f) -> Result<void> {
      auto& e = std::get<Edges>(out.value);
      switch (f) {
        case 0: return json::assign_to(e.key_count, json::read_u64(in));
        case 1: return json::assign_to(e.tombstone_count, json::read_u64(in));
        default: return json::assign_to(e.degree_histogram, DegreeHistogram::read_json(in));
      }
    };
  }
  // The same test on the variant chose the lambda above. Field list and lambda must belong
  // together, or the indexes would fill the wrong members.
  const RecordSpec& spec = *variant == 0 ? kNodes : kEdges;
  auto rec = *kind == json::ValueKind::Object ? json::read_record(r, spec, read_field)
                                              : json::read_record_elements(r, spec, read_field);
  if (!rec) return std::unexpected(rec.error());
  return out;
}

}  // namespace velkor::storage
