// Arrow fields to Parquet schema elements and back. Lists are written in the standard three-level
// form that other Parquet readers expect, and the legacy two-level form is still read; a file
// that embeds its Arrow schema gets exactly those types back, so a round trip keeps unsigned
// integers, time zones and fixed-size lists, which the Parquet types alone cannot express.
#include "platform/parquet/schema.h"

#include <fmt/format.h>

namespace velkor::platform::parquet {

using columnar::DataType;
using columnar::Field;
using columnar::TypeId;

namespace {

// Maps columns between Arrow types and Parquet's flat, depth-first element list, where a parent
// comes directly before its children. Writing goes through schema_from_arrow, which turns each
// field into elements by way of leaf_element. Reading goes through schema_from_parquet, which
// walks the list with one cursor, gets types from derived_type and then swaps in the embedded
// Arrow types if all of them fit, using physical_of to compare storage. Both directions fill the
// same result: the elements, one leaf and one top-level entry per column, and the Arrow schema.
// The level limits set on each leaf must agree with the repetitions in the elements.
std::expected<SchemaElement, ParquetError> leaf_element(const std::string& name, const DataType& t,
                                                        bool nullable) {
  SchemaElement e;
  e.name = name;
  e.repetition = nullable ? Repetition::Optional : Repetition::Required;
  // Sets the logical and the converted annotation together, so a reader that knows only one of
  // them still sees the signedness. Signed 32 and 64 bit columns skip this: derived_type reads an
  // unannotated integer as signed.
  auto integer = [&](PhysicalType p, int8_t bits, bool is_signed, ConvertedType ct) {
    e.type = p;
    LogicalType lt;
    lt.kind = LogicalKind::Integer;
    lt.bit_width = bits;
    lt.is_signed = is_signed;
    e.logical_type = lt;
    e.converted_type = ct;
  };
  switch (t.id()) {
    case TypeId::FixedSizeBinary:
      e.type = PhysicalType::FixedLenByteArray;
      e.type_length = t.byte_width();
      break;
    case TypeId::Boolean: e.type = PhysicalType::Boolean; break;
    case TypeId::UInt32: integer(PhysicalType::Int32, 32, false, ConvertedType::Uint32); break;
    case TypeId::UInt64: integer(PhysicalType::Int64, 64, false, ConvertedType::Uint64); break;
    case TypeId::Int32: e.type = PhysicalType::Int32; break;
    case TypeId::Int64: e.type = PhysicalType::Int64; break;
    case TypeId::Float32: e.type = PhysicalType::Float; break;
    case TypeId::Float64: e.type = PhysicalType::Double; break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      e.type = PhysicalType::ByteArray;
      e.logical_type = LogicalType{LogicalKind::String};
      e.converted_type = ConvertedType::Utf8;
      break;
    case TypeId::Binary: e.type = PhysicalType::ByteArray; break;
    case TypeId::Date32:
      e.type = PhysicalType::Int32;
      e.logical_type = LogicalType{LogicalKind::Date};
      e.converted_type = ConvertedType::Date;
      break;
    case TypeId::Timestamp: {
      e.type = PhysicalType::Int64;
      LogicalType lt;
      lt.kind = LogicalKind::Timestamp;
      // Only whether there is a time zone is recorded here, not which one. Without an embedded
      // schema, a column in any named zone comes back as "UTC".
      lt.adjusted_to_utc = !t.timezone().empty();
      switch (t.time_unit()) {
        case columnar::TimeUnit::Millisecond: lt.unit = LogicalTimeUnit::Millis; break;
        case columnar::TimeUnit::Microsecond: lt.unit = LogicalTimeUnit::Micros; break;
        case columnar::TimeUnit::Nanosecond: lt.unit = LogicalTimeUnit::Nanos; break;
        default: return std::unexpected(ParquetError::unsupported("timestamps in seconds"));
      }
      e.logical_type = lt;
      // The converted timestamp types are read back as UTC, so they are written only for columns
      // that have a time zone. Nanoseconds carry the logical type alone.
      if (lt.adjusted_to_utc && lt.unit == LogicalTimeUnit::Micros) e.converted_type = ConvertedType::TimestampMicros;
      if (lt.adjusted_to_utc && lt.unit == LogicalTimeUnit::Millis) e.converted_type = ConvertedType::TimestampMillis;
      break;
    }
    default:
      return std::unexpected(ParquetError::unsupported(fmt::format("column type {}", t.to_string())));
  }
  return e;
}

// The physical type a column of this Arrow type is stored as (leaf types only).
std::optional<PhysicalType> physical_of(const DataType& t) {
  // Reuses the writer's own mapping, so the two cannot drift apart. The name and nullability
  // passed do not affect the physical type, and a type the writer refuses, such as a timestamp in
  // seconds or a list, gives nullopt.
  auto e = leaf_element("", t, true);
  if (!e) return std::nullopt;
  return e->type;
}

// Arrow type for a Parquet leaf without an embedded schema.
std::expected<DataType, ParquetError> derived_type(const SchemaElement& e) {
  const auto& lt = e.logical_type;
  auto ct = e.converted_type;
  // The element must have a physical type, since it is dereferenced unchecked; callers pass only
  // elements whose type is set. A break out of the switch leads to the unsupported error at the
  // end.
  switch (*e.type) {
    case PhysicalType::Boolean: return DataType::boolean();
    case PhysicalType::Int32:
      if ((lt && lt->kind == LogicalKind::Date) || ct == ConvertedType::Date) return DataType::date32();
      if (lt && lt->kind == LogicalKind::Integer) {
        // Other widths are refused instead of widened: an Int32 column annotated as an 8-bit
        // integer ends as unsupported.
        if (lt->bit_width == 32) return lt->is_signed ? DataType::int32() : DataType::uint32();
        break;
      }
      if (ct == ConvertedType::Uint32) return DataType::uint32();
      // An annotation not handled above means the stored integers stand for something else, so the
      // column is refused rather than returned as plain numbers.
      if (lt || (ct && ct != ConvertedType::Int32)) break;
      return DataType::int32();
    case PhysicalType::Int64:
      if (lt && lt->kind == LogicalKind::Timestamp) {
        columnar::TimeUnit unit = lt->unit == LogicalTimeUnit::Millis ? columnar::TimeUnit::Millisecond
                                  : lt->unit == LogicalTimeUnit::Nanos ? columnar::TimeUnit::Nanosecond
                                                                       : columnar::TimeUnit::Microsecond;
        return DataType::timestamp(unit, lt->adjusted_to_utc ? "UTC" : "");
      }
      if (ct == ConvertedType::TimestampMicros) return DataType::timestamp(columnar::TimeUnit::Microsecond, "UTC");
      if (ct == ConvertedType::TimestampMillis) return DataType::timestamp(columnar::TimeUnit::Millisecond, "UTC");
      // The same order as for Int32: a recognised annotation decides, an unknown one is refused,
      // and only a bare or Int64-converted column becomes a plain int64.
      if (lt && lt->kind == LogicalKind::Integer) {
        if (lt->bit_width == 64) return lt->is_signed ? DataType::int64() : DataType::uint64();
        break;
      }
      if (ct == ConvertedType::Uint64) return DataType::uint64();
      if (lt || (ct && ct != ConvertedType::Int64)) break;
      return DataType::int64();
    case PhysicalType::Float: return DataType::float32();
    case PhysicalType::Double: return DataType::float64();
    case PhysicalType::ByteArray:
      if ((lt && (lt->kind == LogicalKind::String || lt->kind == LogicalKind::Json ||
                  lt->kind == LogicalKind::Enum)) ||
          ct == ConvertedType::Utf8 || ct == ConvertedType::Json) {
        return DataType::utf8();
      }
      // Unlike the integer cases, a byte array with any other annotation is accepted and handed
      // out as raw bytes.
      return DataType::binary();
    case PhysicalType::FixedLenByteArray:
      if (!e.type_length || *e.type_length <= 0) {
        return std::unexpected(ParquetError::corrupt(fmt::format("column {} has no positive type_length", e.name)));
      }
      return DataType::fixed_size_binary(*e.type_length);
    default: break;
  }
  return std::unexpected(ParquetError::unsupported(fmt::format("type of column {}", e.name)));
}

bool is_repeated(const SchemaElement& e) { return e.repetition == Repetition::Repeated; }
bool is_optional(const SchemaElement& e) { return e.repetition == Repetition::Optional; }

}  // namespace

std::expected<ParquetSchema, ParquetError> schema_from_arrow(const columnar::SchemaPtr& schema) {
  ParquetSchema out;
  out.arrow = schema;
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(schema->num_fields());
  out.elements.push_back(root);
  for (size_t i = 0; i < schema->num_fields(); ++i) {
    const Field& f = schema->field(i);
    TopColumn top;
    top.nullable = f.nullable;
    // Taken before the leaf is appended at the end of this pass, so it is the index that leaf will
    // get.
    top.leaf = out.leaves.size();
    LeafColumn leaf;
    leaf.field = i;
    // Every nested type is written in the same list form; which kind of list it was survives only
    // in the Arrow schema kept in out.arrow.
    if (f.type.is_nested()) {
      const Field& child = f.type.child();
      if (child.type.is_nested()) return std::unexpected(ParquetError::unsupported("nested lists"));
      top.is_list = true;
      top.element_nullable = child.nullable;
      SchemaElement group;
      group.name = f.name;
      group.repetition = f.nullable ? Repetition::Optional : Repetition::Required;
      group.num_children = 1;
      group.converted_type = ConvertedType::List;
      group.logical_type = LogicalType{LogicalKind::List};
      SchemaElement repeated;
      repeated.name = "list";
      repeated.repetition = Repetition::Repeated;
      repeated.num_children = 1;
      auto element = leaf_element("element", child.type, child.nullable);
      if (!element) return std::unexpected(element.error());
      // The order is part of the format: the reader finds children by position alone, so group,
      // repeated node and element must be adjacent and in this sequence.
      out.elements.push_back(group);
      out.elements.push_back(repeated);
      out.elements.push_back(*element);
      leaf.name = "element";
      leaf.path = {f.name, "list", "element"};
      leaf.physical = *element->type;
      leaf.type_length = element->type_length.value_or(0);
      leaf.max_rep = 1;
      // One level for each node that may be absent. With both list and element nullable the limit
      // is 3: 0 is a null list, 1 an empty list, 2 a null element and 3 a value. With neither
      // nullable it is 1.
      leaf.max_def = static_cast<int16_t>((f.nullable ? 1 : 0) + 1 + (child.nullable ? 1 : 0));
    } else {
      auto element = leaf_element(f.name, f.type, f.nullable);
      if (!element) return std::unexpected(element.error());
      out.elements.push_back(*element);
      leaf.name = f.name;
      leaf.path = {f.name};
      leaf.physical = *element->type;
      leaf.type_length = element->type_length.value_or(0);
      leaf.max_def = f.nullable ? 1 : 0;
    }
    out.leaves.push_back(std::move(leaf));
    out.tops.push_back(top);
  }
  return out;
}

// Reads the flat list in one forward pass, taking one, two or three elements per column. The
// embedded schema may be null, and one that does not match is ignored without an error.
std::expected<ParquetSchema, ParquetError> schema_from_parquet(const std::vector<SchemaElement>& elements,
                                                               const columnar::SchemaPtr& embedded) {
  if (elements.empty()) return std::unexpected(ParquetError::corrupt("empty schema"));
  ParquetSchema out;
  out.elements = elements;
  const int32_t root_children = elements[0].num_children.value_or(0);
  // A first bound on the count, with negatives refused. A count that passes can still ask for more
  // elements than there are, which element_at reports.
  if (root_children < 0 || static_cast<size_t>(root_children) >= elements.size() + 1) {
    return std::unexpected(ParquetError::corrupt("schema root child count beyond the schema"));
  }
  std::vector<Field> fields;
  size_t pos = 1;
  auto element_at = [&](size_t p) -> std::expected<const SchemaElement*, ParquetError> {
    if (p >= elements.size()) return std::unexpected(ParquetError::corrupt("schema ends inside a group"));
    // Points into the caller's vector, which is not changed here, so references taken from it stay
    // valid through the loop.
    return &elements[p];
  };
  for (int32_t c = 0; c < root_children; ++c) {
    auto top_e = element_at(pos++);
    if (!top_e) return std::unexpected(top_e.error());
    const SchemaElement& top = **top_e;
    TopColumn tc;
    LeafColumn leaf;
    leaf.field = fields.size();
    tc.leaf = out.leaves.size();
    // A placeholder; each branch below assigns the real type or returns an error.
    DataType type = DataType::boolean();
    bool nullable = is_optional(top);
    if (!top.type) {
      // A group: must be a list of one primitive.
      if (top.num_children.value_or(0) != 1) {
        return std::unexpected(ParquetError::unsupported(fmt::format("group column {}", top.name)));
      }
      auto rep_e = element_at(pos++);
      if (!rep_e) return std::unexpected(rep_e.error());
      const SchemaElement& rep = **rep_e;
      // A group whose only child does not repeat is a struct of one field, not a list.
      if (!is_repeated(rep)) return std::unexpected(ParquetError::unsupported(fmt::format("struct column {}", top.name)));
      const SchemaElement* elem = &rep;
      // Counts the optional list and the repeated node; an optional element adds one more below.
      int16_t def = static_cast<int16_t>((nullable ? 1 : 0) + 1);
      leaf.path = {top.name, rep.name};
      // A repeated node with its own physical type is the two-level form: it is the element
      // itself, so no third element is consumed and the path stays at two names.
      if (!rep.type) {
        if (rep.num_children.value_or(0) != 1) {
          return std::unexpected(ParquetError::unsupported(fmt::format("list column {} with a struct element", top.name)));
        }
        auto el = element_at(pos++);
        if (!el) return std::unexpected(el.error());
        elem = *el;
        if (!elem->type || is_repeated(*elem)) {
          return std::unexpected(ParquetError::unsupported(fmt::format("nested list column {}", top.name)));
        }
        leaf.path.push_back(elem->name);
        tc.element_nullable = is_optional(*elem);
        if (tc.element_nullable) ++def;
      }
      auto child_type = derived_type(*elem);
      if (!child_type) return std::unexpected(child_type.error());
      tc.is_list = true;
      // The Arrow child is called "element" whatever the file names it; the leaf's name and path
      // keep the file's own spelling.
      type = DataType::list(Field("element", *child_type, tc.element_nullable));
      leaf.name = elem->name;
      leaf.physical = *elem->type;
      leaf.type_length = elem->type_length.value_or(0);
      leaf.max_rep = 1;
      leaf.max_def = def;
    } else if (is_repeated(top)) {
      // A bare repeated primitive: a list of required elements.
      auto child_type = derived_type(top);
      if (!child_type) return std::unexpected(child_type.error());
      tc.is_list = true;
      // This form has no node that could mark the list itself as null, so absence can only mean an
      // empty list: definition level 0 is empty, 1 is an element.
      nullable = false;
      type = DataType::list(Field("element", *child_type, false));
      leaf.name = top.name;
      leaf.path = {top.name};
      leaf.physical = *top.type;
      leaf.type_length = top.type_length.value_or(0);
      leaf.max_rep = 1;
      leaf.max_def = 1;
    } else {
      auto t = derived_type(top);
      if (!t) return std::unexpected(t.error());
      type = *t;
      leaf.name = top.name;
      leaf.path = {top.name};
      leaf.physical = *top.type;
      leaf.type_length = top.type_length.value_or(0);
      leaf.max_def = nullable ? 1 : 0;
    }
    tc.nullable = nullable;
    fields.emplace_back(top.name, std::move(type), nullable);
    out.leaves.push_back(std::move(leaf));
    out.tops.push_back(tc);
  }
  // The child counts must use up the list exactly; leftovers mean that the counts and the elements
  // disagree.
  if (pos != elements.size()) return std::unexpected(ParquetError::corrupt("schema elements left over"));

  // Take the embedded Arrow types where they store the same way.
  if (embedded && embedded->num_fields() == fields.size()) {
    // All or nothing: a single column that does not fit leaves the derived types in place for the
    // whole schema.
    bool fits = true;
    for (size_t i = 0; i < fields.size() && fits; ++i) {
      const Field& want = embedded->field(i);
      const TopColumn& tc = out.tops[i];
      const LeafColumn& leaf = out.leaves[tc.leaf];
      // child() is called only when the embedded type is nested. If the file has a list and the
      // embedded type is flat, the flat type is used here and the next test rejects it.
      const DataType& leaf_type = tc.is_list ? (want.type.is_nested() ? want.type.child().type : want.type)
                                             : want.type;
      if (want.name != fields[i].name || want.type.is_nested() != tc.is_list || leaf_type.is_nested()) {
        fits = false;
        break;
      }
      auto phys = physical_of(leaf_type);
      // Only storage has to agree, not the derived type: an embedded uint32 fits a bare Int32
      // column that was derived as int32. Fixed-size binary must match in width too.
      fits = phys && *phys == leaf.physical &&
             (leaf_type.id() != TypeId::FixedSizeBinary || leaf_type.byte_width() == leaf.type_length);
      // Element nullability lives inside the list type, which is taken over whole, so it must
      // already agree with the file's definition levels.
      if (fits && tc.is_list && want.type.child().nullable != tc.element_nullable) fits = false;
    }
    if (fits) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // Type and metadata come from the embedded field, but nullability stays the file's,
        // because max_def was computed from it.
        fields[i] = Field(fields[i].name, embedded->field(i).type, fields[i].nullable, embedded->field(i).metadata);
      }
    }
  }
  out.arrow = std::make_shared<const columnar::Schema>(std::move(fields));
  return out;
}

}  // namespace velkor::platform::parquet
