// Thrift compact encoding and decoding of the Parquet metadata this system uses: the file footer
// (FileMetaData with its schema, row groups, column chunks, statistics and key-value metadata)
// and page headers.
//
// The encoder writes only the fields our files need, always in field-id order. The decoder reads
// what other writers produce too: it dispatches on field ids, skips any field or union member it
// does not know, and fails on a wrong wire type instead of guessing. Footers come from files we
// did not necessarily write, so decoding never trusts a declared list length for an allocation
// (elements are added as they decode), and a struct missing a required field fails as soon as that
// struct ends, so a crafted footer of countless empty structs stops at the first one rather than
// growing into a large decoded tree.
#include "platform/parquet/format.h"

#include <fmt/format.h>

#include "platform/parquet/thrift_compact.h"

namespace velkor::platform::parquet {

namespace {

using thrift::Reader;
using thrift::Writer;
using Result = std::expected<void, ParquetError>;

// ---- encoding ----

void encode_statistics(Writer& w, int16_t id, const Statistics& s) {
  // The struct goes out even when all of its members are unset; the reader then gets a Statistics
  // with nothing in it rather than none at all. A bound that is set to an empty string is still
  // written, as a zero-length binary, so "no bound" and "bound of length 0" stay distinct. In both
  // pairs max has the lower id: 1 and 5 for max, 2 and 6 for min.
  w.field_struct(id);
  if (s.max) w.field_binary(1, *s.max);
  if (s.min) w.field_binary(2, *s.min);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.distinct_count) w.field_i64(4, *s.distinct_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  if (s.is_max_value_exact) w.field_bool(7, *s.is_max_value_exact);
  if (s.is_min_value_exact) w.field_bool(8, *s.is_min_value_exact);
  w.end_struct();
}

// A logical type is a Thrift union: field 10 opens the union, and one member struct inside it
// tells the kind by its field id. The numbers of LogicalKind and LogicalTimeUnit are therefore
// part of the file format and must not be renumbered. A Timestamp opens four structs: the union,
// the member, the unit union in field 2 and the empty unit struct. The case closes the inner two
// and the shared tail closes the outer two.
void encode_logical_type(Writer& w, const LogicalType& t) {
  w.field_struct(10);
  w.field_struct(static_cast<int16_t>(t.kind));
  switch (t.kind) {
    case LogicalKind::Timestamp:
    case LogicalKind::Time:
      w.field_bool(1, t.adjusted_to_utc);
      w.field_struct(2);
      w.field_struct(static_cast<int16_t>(t.unit));
      w.end_struct();
      w.end_struct();
      break;
    case LogicalKind::Integer:
      // The width goes out as a single byte field, not as an i32; decode_logical_type insists on
      // the byte wire type for it.
      w.field_i8(1, t.bit_width);
      w.field_bool(2, t.is_signed);
      break;
    default: break;
  }
  w.end_struct();
  w.end_struct();
}

void encode_schema_element(Writer& w, const SchemaElement& e) {
  // A list element has no field header, so it starts with begin_struct; field_struct is for a
  // struct that is itself a numbered field. The caller has already written the element count in
  // the list header.
  w.begin_struct();
  if (e.type) w.field_i32(1, static_cast<int32_t>(*e.type));
  if (e.type_length) w.field_i32(2, *e.type_length);
  if (e.repetition) w.field_i32(3, static_cast<int32_t>(*e.repetition));
  // The name is the one field written without a condition, matching decode_schema_element, which
  // rejects an element that lacks it.
  w.field_binary(4, e.name);
  if (e.num_children) w.field_i32(5, *e.num_children);
  if (e.converted_type) w.field_i32(6, static_cast<int32_t>(*e.converted_type));
  if (e.scale) w.field_i32(7, *e.scale);
  if (e.precision) w.field_i32(8, *e.precision);
  if (e.field_id) w.field_i32(9, *e.field_id);
  if (e.logical_type) encode_logical_type(w, *e.logical_type);
  w.end_struct();
}

void encode_column_chunk(Writer& w, const ColumnChunk& c) {
  // The field ids inside field_struct(3) count separately from those of the chunk, which is why
  // numbering goes back to 1 there and resumes at 4 after its end_struct. Without meta_data the
  // chunk is still well formed, as only file_offset is required on reading.
  w.begin_struct();
  if (c.file_path) w.field_binary(1, *c.file_path);
  w.field_i64(2, c.file_offset);
  if (c.meta_data) {
    const ColumnMetaData& m = *c.meta_data;
    w.field_struct(3);
    w.field_i32(1, static_cast<int32_t>(m.type));
    // The header declares the count and nothing closes the list, so exactly that many bare values
    // must follow. One value more or fewer would make a reader take the bytes after it for
    // something else.
    w.field_list(2, thrift::kI32, m.encodings.size());
    for (Encoding e : m.encodings) w.i32(static_cast<int32_t>(e));
    w.field_list(3, thrift::kBinary, m.path_in_schema.size());
    for (const auto& p : m.path_in_schema) w.binary(p);
    w.field_i32(4, static_cast<int32_t>(m.codec));
    w.field_i64(5, m.num_values);
    w.field_i64(6, m.total_uncompressed_size);
    w.field_i64(7, m.total_compressed_size);
    // Id 8 is left out, so the step from the previous field is 2 here. The compact protocol stores
    // field ids as steps from the last one in the same struct, which is why fields are written in
    // rising order.
    w.field_i64(9, m.data_page_offset);
    if (m.index_page_offset) w.field_i64(10, *m.index_page_offset);
    if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
    if (m.statistics) encode_statistics(w, 12, *m.statistics);
    w.end_struct();
  }
  if (c.offset_index_offset) w.field_i64(4, *c.offset_index_offset);
  if (c.offset_index_length) w.field_i32(5, *c.offset_index_length);
  if (c.column_index_offset) w.field_i64(6, *c.column_index_offset);
  if (c.column_index_length) w.field_i32(7, *c.column_index_length);
  w.end_struct();
}

// ---- decoding ----

// Calls on_field(header) for every field; it returns false for fields it does not know,
// which are then skipped.
template <typename F>
Result read_struct(Reader& r, F&& on_field) {
  // begin_struct and end_struct bracket the field loop because field ids are relative to the
  // previous field of the same struct, and nested structs are read through the same Reader. An
  // error leaves without end_struct; the callers pass it straight up, so the Reader is not used
  // again.
  r.begin_struct();
  for (;;) {
    auto f = r.next_field();
    if (!f) return std::unexpected(f.error());
    if (f->type == thrift::kStop) break;
    auto handled = on_field(*f);
    if (!handled) return std::unexpected(handled.error());
    // A handler that returns false must not have read anything of the value, since skip starts at
    // its first byte. One that returns true must have consumed the whole value. Breaking either
    // rule would make next_field read from the middle of a value.
    if (!*handled) {
      if (auto s = r.skip(f->type); !s) return s;
    }
  }
  return r.end_struct();
}

// read_struct for a struct whose fields `required` must all be present. Checked as each element
// ends, so a footer of a million empty structs fails at the first one instead of growing into a
// million decoded records (each far larger than the byte it took).
template <typename F>
Result read_required(Reader& r, std::initializer_list<int16_t> required, std::string_view what, F&& on_field) {
  // One bit per field id records what the handler accepted. For column metadata, ids 1 to 7 give
  // 254 and id 9 adds 512, so a complete struct has at least 766. If field 9 is absent, its bit is
  // clear and the error names field 9. The ids in `required` must lie between 0 and 63 to fit this
  // mask.
  uint64_t seen = 0;
  auto res = read_struct(r, [&](const Reader::FieldHeader& f) {
    auto handled = on_field(f);
    // Skipped fields do not count as seen. The range test comes before the shift because the id is
    // read from the file, and shifting a 64-bit value by a negative amount or by 64 or more is
    // undefined.
    if (handled && *handled && f.id >= 0 && f.id < 64) seen |= uint64_t{1} << f.id;
    return handled;
  });
  if (!res) return res;
  for (int16_t id : required) {
    if (!(seen & (uint64_t{1} << id))) {
      return std::unexpected(ParquetError::corrupt(fmt::format("{} without its required field {}", what, id)));
    }
  }
  return {};
}

// Reads the list header, then calls on_elem once per declared element; on_elem must consume
// exactly one element and store it itself. The first failure ends the loop, and elements stored
// before it stay in the caller's container, which is dropped when the whole decode fails.
template <typename F>
Result read_list(Reader& r, uint8_t elem_type, F&& on_elem) {
  auto h = r.list_header();
  if (!h) return std::unexpected(h.error());
  // An empty list may carry any element type, because no element will be read with it. With one or
  // more elements the type has to match, since on_elem would otherwise misread the bytes.
  if (h->elem_type != elem_type && h->size > 0) {
    return std::unexpected(ParquetError::corrupt("thrift list of unexpected element type"));
  }
  for (uint32_t i = 0; i < h->size; ++i) {
    if (auto e = on_elem(); !e) return e;
  }
  return {};
}

using Handled = std::expected<bool, ParquetError>;

// The wire type is checked before the value is read, and `out` changes only on success. T may be
// an enum: the number is cast without comparing it with the enumerators, so a value that has no
// name can come out and code that switches on it needs a default. If a field occurs twice, the
// later value wins.
template <typename T>
Handled get_i32(Reader& r, const Reader::FieldHeader& f, T& out) {
  if (auto e = Reader::expect(f, thrift::kI32); !e) return std::unexpected(e.error());
  auto v = r.i32();
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return true;
}
Handled get_i64(Reader& r, const Reader::FieldHeader& f, int64_t& out) {
  if (auto e = Reader::expect(f, thrift::kI64); !e) return std::unexpected(e.error());
  auto v = r.i64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return true;
}
// Decodes into a local first, so a failed read leaves the optional as it was instead of engaged
// with a zero. The other optional getters work the same way.
template <typename T>
Handled get_opt_i32(Reader& r, const Reader::FieldHeader& f, std::optional<T>& out) {
  T v{};
  auto h = get_i32(r, f, v);
  if (h) out = v;
  return h;
}
Handled get_opt_i64(Reader& r, const Reader::FieldHeader& f, std::optional<int64_t>& out) {
  int64_t v = 0;
  auto h = get_i64(r, f, v);
  if (h) out = v;
  return h;
}
Handled get_string(Reader& r, const Reader::FieldHeader& f, std::string& out) {
  if (auto e = Reader::expect(f, thrift::kBinary); !e) return std::unexpected(e.error());
  auto v = r.binary();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return true;
}
Handled get_opt_string(Reader& r, const Reader::FieldHeader& f, std::optional<std::string>& out) {
  std::string v;
  auto h = get_string(r, f, v);
  if (h) out = std::move(v);
  return h;
}
// No Reader is needed: for a bool field the compact protocol puts the value into the type code of
// the field header, so there are no further bytes to consume. Returning true without reading is
// therefore correct here.
Handled get_bool(const Reader::FieldHeader& f, std::optional<bool>& out) {
  if (auto e = Reader::expect(f, thrift::kTrue); !e) return std::unexpected(e.error());
  out = f.type == thrift::kTrue;
  return true;
}

// The statistics are gathered in a local and handed over once the struct has ended. None of the
// members is required, so an empty struct gives an engaged Statistics whose members are all unset.
Handled decode_statistics(Reader& r, const Reader::FieldHeader& f, std::optional<Statistics>& out) {
  if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
  Statistics s;
  auto res = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
    switch (g.id) {
      case 1: return get_opt_string(r, g, s.max);
      case 2: return get_opt_string(r, g, s.min);
      case 3: return get_opt_i64(r, g, s.null_count);
      case 4: return get_opt_i64(r, g, s.distinct_count);
      case 5: return get_opt_string(r, g, s.max_value);
      case 6: return get_opt_string(r, g, s.min_value);
      case 7: return get_bool(g, s.is_max_value_exact);
      case 8: return get_bool(g, s.is_min_value_exact);
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  out = std::move(s);
  return true;
}

// Mirrors encode_logical_type: the outer read_struct walks the union, its member's field id
// becomes the kind, and the inner one reads that member's parameters. For a Timestamp, member
// field 1 sets adjusted_to_utc and field 2 holds the unit union.
Handled decode_logical_type(Reader& r, const Reader::FieldHeader& f, std::optional<LogicalType>& out) {
  if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
  LogicalType t;
  auto res = read_struct(r, [&](const Reader::FieldHeader& u) -> Handled {
    // This holds for unknown kinds as well: a union member that is not a struct is an error, not
    // something to skip.
    if (auto e = Reader::expect(u, thrift::kStruct); !e) return std::unexpected(e.error());
    t.kind = static_cast<LogicalKind>(u.id);
    // Ids 1 to 15 are kept as they are. For others, say 20, the kind becomes None, neither branch
    // below applies, and the member's fields are skipped, so the column stays readable without its
    // annotation.
    if (u.id < 1 || u.id > 15) t.kind = LogicalKind::None;  // a kind unknown to this reader
    auto inner = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
      if (t.kind == LogicalKind::Timestamp || t.kind == LogicalKind::Time) {
        if (g.id == 1) {
          // get_bool fills an optional, while the target is a plain bool, hence the detour. The
          // dereference is valid because a successful get_bool has set it.
          std::optional<bool> b;
          auto h = get_bool(g, b);
          if (h) t.adjusted_to_utc = *b;
          return h;
        }
        if (g.id == 2) {
          if (auto e = Reader::expect(g, thrift::kStruct); !e) return std::unexpected(e.error());
          auto unit = read_struct(r, [&](const Reader::FieldHeader& k) -> Handled {
            // The unit is told by which member is present, not by any content. Returning false
            // lets read_struct skip the member's body, which also copes with fields inside it.
            t.unit = static_cast<LogicalTimeUnit>(k.id);
            return false;
          });
          if (!unit) return std::unexpected(unit.error());
          return true;
        }
      }
      if (t.kind == LogicalKind::Integer) {
        if (g.id == 1) {
          if (auto e = Reader::expect(g, thrift::kByte); !e) return std::unexpected(e.error());
          auto v = r.i8();
          if (!v) return std::unexpected(v.error());
          t.bit_width = *v;
          return true;
        }
        if (g.id == 2) {
          std::optional<bool> b;
          auto h = get_bool(g, b);
          if (h) t.is_signed = *b;
          return h;
        }
      }
      return false;
    });
    if (!inner) return std::unexpected(inner.error());
    return true;
  });
  if (!res) return std::unexpected(res.error());
  out = t;
  return true;
}

Result decode_schema_element(Reader& r, SchemaElement& e) {
  // Only the name is demanded. In a Parquet schema a group has no physical type and a leaf has no
  // child count, so the absence of those fields carries meaning and they are kept as optionals.
  return read_required(r, {4}, "schema element", [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: return get_opt_i32(r, f, e.type);
      case 2: return get_opt_i32(r, f, e.type_length);
      case 3: return get_opt_i32(r, f, e.repetition);
      case 4: return get_string(r, f, e.name);
      case 5: return get_opt_i32(r, f, e.num_children);
      case 6: return get_opt_i32(r, f, e.converted_type);
      case 7: return get_opt_i32(r, f, e.scale);
      case 8: return get_opt_i32(r, f, e.precision);
      case 9: return get_opt_i32(r, f, e.field_id);
      case 10: return decode_logical_type(r, f, e.logical_type);
      default: return false;
    }
  });
}

Result decode_column_metadata(Reader& r, ColumnMetaData& m) {
  // The required list follows the fields that the encoder writes unconditionally. Ids 10 to 12 are
  // optional, and id 8 has no case, so it is skipped when another writer supplies it.
  return read_required(r, {1, 2, 3, 4, 5, 6, 7, 9}, "column metadata", [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: return get_i32(r, f, m.type);
      case 2: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        auto res = read_list(r, thrift::kI32, [&]() -> Result {
          auto v = r.i32();
          if (!v) return std::unexpected(v.error());
          m.encodings.push_back(static_cast<Encoding>(*v));
          return {};
        });
        if (!res) return std::unexpected(res.error());
        return true;
      }
      case 3: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        auto res = read_list(r, thrift::kBinary, [&]() -> Result {
          auto v = r.binary();
          if (!v) return std::unexpected(v.error());
          m.path_in_schema.push_back(std::move(*v));
          return {};
        });
        if (!res) return std::unexpected(res.error());
        return true;
      }
      case 4: return get_i32(r, f, m.codec);
      case 5: return get_i64(r, f, m.num_values);
      case 6: return get_i64(r, f, m.total_uncompressed_size);
      case 7: return get_i64(r, f, m.total_compressed_size);
      case 9: return get_i64(r, f, m.data_page_offset);
      case 10: return get_opt_i64(r, f, m.index_page_offset);
      case 11: return get_opt_i64(r, f, m.dictionary_page_offset);
      case 12: return decode_statistics(r, f, m.statistics);
      default: return false;
    }
  });
}

Result decode_column_chunk(Reader& r, ColumnChunk& c) {
  // meta_data is not required, so a chunk can decode with it unset; users of the result have to
  // test it before dereferencing.
  return read_required(r, {2}, "column chunk", [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: return get_opt_string(r, f, c.file_path);
      case 2: return get_i64(r, f, c.file_offset);
      case 3: {
        if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
        ColumnMetaData m;
        if (auto res = decode_column_metadata(r, m); !res) return std::unexpected(res.error());
        c.meta_data = std::move(m);
        return true;
      }
      case 4: return get_opt_i64(r, f, c.offset_index_offset);
      case 5: return get_opt_i32(r, f, c.offset_index_length);
      case 6: return get_opt_i64(r, f, c.column_index_offset);
      case 7: return get_opt_i32(r, f, c.column_index_length);
      default: return false;
    }
  });
}

Result decode_row_group(Reader& r, RowGroup& g) {
  // A list that is present but empty satisfies the requirement for field 1, since the handler
  // returned true for it.
  return read_required(r, {1, 2, 3}, "row group", [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        auto res = read_list(r, thrift::kStruct, [&]() -> Result {
          // The element is built in place. The reference from back() stays valid because decoding
          // one chunk does not add to g.columns.
          g.columns.emplace_back();
          return decode_column_chunk(r, g.columns.back());
        });
        if (!res) return std::unexpected(res.error());
        return true;
      }
      case 2: return get_i64(r, f, g.total_byte_size);
      case 3: return get_i64(r, f, g.num_rows);
      case 5: return get_opt_i64(r, f, g.file_offset);
      case 6: return get_opt_i64(r, f, g.total_compressed_size);
      default: return false;
    }
  });
}

}  // namespace

// Writes the footer struct alone, without the length and magic bytes that follow it in a Parquet
// file.
void encode_file_metadata(const FileMetaData& md, std::vector<uint8_t>& out) {
  Writer w;
  w.begin_struct();
  w.field_i32(1, md.version);
  w.field_list(2, thrift::kStruct, md.schema.size());
  for (const auto& e : md.schema) encode_schema_element(w, e);
  w.field_i64(3, md.num_rows);
  w.field_list(4, thrift::kStruct, md.row_groups.size());
  for (const auto& g : md.row_groups) {
    w.begin_struct();
    w.field_list(1, thrift::kStruct, g.columns.size());
    for (const auto& c : g.columns) encode_column_chunk(w, c);
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    if (g.file_offset) w.field_i64(5, *g.file_offset);
    if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
    if (g.ordinal) {
      // Header and value are written separately here. The compact protocol encodes i16 and i32
      // alike, as zigzag varints, so i32() produces the right bytes as long as the header says
      // i16; an ordinal of 3 becomes the single byte 6.
      w.field(7, thrift::kI16);
      w.i32(*g.ordinal);
    }
    w.end_struct();
  }
  if (md.key_value_metadata) {
    w.field_list(5, thrift::kStruct, md.key_value_metadata->size());
    for (const auto& kv : *md.key_value_metadata) {
      w.begin_struct();
      w.field_binary(1, kv.key);
      if (kv.value) w.field_binary(2, *kv.value);
      w.end_struct();
    }
  }
  if (md.created_by) w.field_binary(6, *md.created_by);
  if (md.column_orders) {
    // The loop uses just the number of entries: each one goes out as a union whose member 1 is an
    // empty struct, so two structs are opened and two closed per entry.
    w.field_list(7, thrift::kStruct, md.column_orders->size());
    for (size_t i = 0; i < md.column_orders->size(); ++i) {
      w.begin_struct();
      w.field_struct(1);  // TYPE_ORDER: an empty struct
      w.end_struct();
      w.end_struct();
    }
  }
  w.end_struct();
  // Statistics may carry large values whole: hand the encoded footer over rather than copy it.
  if (out.empty()) {
    // After the swap the Writer holds the caller's former empty buffer, so w must not be used for
    // output past this point.
    out.swap(w.out());
  } else {
    // Bytes already in `out` are kept, and the footer follows them.
    out.insert(out.end(), w.out().begin(), w.out().end());
  }
}

std::expected<FileMetaData, ParquetError> decode_file_metadata(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  FileMetaData md;
  // Elements are appended during decoding, so the list has to start empty whatever a default
  // FileMetaData contains. Other fields that do not occur in the footer keep their defaults.
  md.schema.clear();
  auto res = read_struct(r, [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: return get_i32(r, f, md.version);
      case 2: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        auto l = read_list(r, thrift::kStruct, [&]() -> Result {
          md.schema.emplace_back();
          return decode_schema_element(r, md.schema.back());
        });
        if (!l) return std::unexpected(l.error());
        return true;
      }
      case 3: return get_i64(r, f, md.num_rows);
      case 4: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        auto l = read_list(r, thrift::kStruct, [&]() -> Result {
          md.row_groups.emplace_back();
          return decode_row_group(r, md.row_groups.back());
        });
        if (!l) return std::unexpected(l.error());
        return true;
      }
      case 5: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        // Engaged before the list is read, so that an empty list differs from a missing one. Pairs
        // are pushed only once complete, and a key without a value leaves `value` unset.
        md.key_value_metadata.emplace();
        auto l = read_list(r, thrift::kStruct, [&]() -> Result {
          KeyValue kv;
          auto s = read_required(r, {1}, "key-value pair", [&](const Reader::FieldHeader& g) -> Handled {
            if (g.id == 1) return get_string(r, g, kv.key);
            if (g.id == 2) return get_opt_string(r, g, kv.value);
            return false;
          });
          if (s) md.key_value_metadata->push_back(std::move(kv));
          return s;
        });
        if (!l) return std::unexpected(l.error());
        return true;
      }
      case 6: return get_opt_string(r, f, md.created_by);
      case 7: {
        if (auto e = Reader::expect(f, thrift::kList); !e) return std::unexpected(e.error());
        md.column_orders.emplace();
        auto l = read_list(r, thrift::kStruct, [&]() -> Result {
          bool type_order = false;
          auto s = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
            // Only the presence of member 1 is noted; returning false has its body skipped. An
            // order of another kind is stored as false, which keeps the entries aligned with their
            // positions in the list.
            if (g.id == 1) type_order = true;
            return false;
          });
          md.column_orders->push_back(type_order);
          return s;
        });
        if (!l) return std::unexpected(l.error());
        return true;
      }
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  return md;
}

// Appends to `out`, so headers and page bodies can share one buffer. The caller fills the
// sub-header that fits h.type; each one that is set gets written, with no check against the type.
void encode_page_header(const PageHeader& h, std::vector<uint8_t>& out) {
  Writer w;
  w.begin_struct();
  w.field_i32(1, static_cast<int32_t>(h.type));
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.crc) w.field_i32(4, *h.crc);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.field_struct(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<int32_t>(d.encoding));
    w.field_i32(3, static_cast<int32_t>(d.definition_level_encoding));
    w.field_i32(4, static_cast<int32_t>(d.repetition_level_encoding));
    w.end_struct();
  }
  if (h.dictionary_page_header) {
    const auto& d = *h.dictionary_page_header;
    w.field_struct(7);
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<int32_t>(d.encoding));
    if (d.is_sorted) w.field_bool(3, *d.is_sorted);
    w.end_struct();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.field_struct(8);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    w.field_i32(4, static_cast<int32_t>(d.encoding));
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    // Written even when true, so readers need not rely on a default. The lengths before it put
    // definition levels ahead of repetition levels, in ids 5 and 6.
    w.field_bool(7, d.is_compressed);
    w.end_struct();
  }
  w.end_struct();
  out.insert(out.end(), w.out().begin(), w.out().end());
}

std::expected<std::pair<PageHeader, size_t>, ParquetError> decode_page_header(
    std::span<const uint8_t> bytes) {
  // `bytes` may reach beyond the header, since decoding stops at the end of the struct. The
  // sub-headers are stored as they are found, without comparing them to h.type, so callers must
  // test the one they need.
  Reader r(bytes);
  PageHeader h;
  auto res = read_struct(r, [&](const Reader::FieldHeader& f) -> Handled {
    switch (f.id) {
      case 1: return get_i32(r, f, h.type);
      case 2: return get_i32(r, f, h.uncompressed_page_size);
      case 3: return get_i32(r, f, h.compressed_page_size);
      case 4: return get_opt_i32(r, f, h.crc);
      case 5: {
        if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
        DataPageHeader d;
        auto s = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
          switch (g.id) {
            case 1: return get_i32(r, g, d.num_values);
            case 2: return get_i32(r, g, d.encoding);
            case 3: return get_i32(r, g, d.definition_level_encoding);
            case 4: return get_i32(r, g, d.repetition_level_encoding);
            default: return false;
          }
        });
        if (!s) return std::unexpected(s.error());
        h.data_page_header = d;
        return true;
      }
      case 7: {
        if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
        DictionaryPageHeader d;
        auto s = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
          switch (g.id) {
            case 1: return get_i32(r, g, d.num_values);
            case 2: return get_i32(r, g, d.encoding);
            case 3: return get_bool(g, d.is_sorted);
            default: return false;
          }
        });
        if (!s) return std::unexpected(s.error());
        h.dictionary_page_header = d;
        return true;
      }
      case 8: {
        if (auto e = Reader::expect(f, thrift::kStruct); !e) return std::unexpected(e.error());
        DataPageHeaderV2 d;
        auto s = read_struct(r, [&](const Reader::FieldHeader& g) -> Handled {
          switch (g.id) {
            case 1: return get_i32(r, g, d.num_values);
            case 2: return get_i32(r, g, d.num_nulls);
            case 3: return get_i32(r, g, d.num_rows);
            case 4: return get_i32(r, g, d.encoding);
            case 5: return get_i32(r, g, d.definition_levels_byte_length);
            case 6: return get_i32(r, g, d.repetition_levels_byte_length);
            case 7: {
              // If this field is missing, d.is_compressed keeps the value a default
              // DataPageHeaderV2 has.
              std::optional<bool> b;
              auto res2 = get_bool(g, b);
              if (res2) d.is_compressed = *b;
              return res2;
            }
            default: return false;
          }
        });
        if (!s) return std::unexpected(s.error());
        h.data_page_header_v2 = d;
        return true;
      }
      default: return false;
    }
  });
  if (!res) return std::unexpected(res.error());
  // The position is the number of bytes the header took. Its length is not stored anywhere else,
  // so the caller needs this to find where the page body begins.
  return std::pair{h, r.position()};
}

}  // namespace velkor::platform::parquet
