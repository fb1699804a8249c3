// Column chunk encoding. A column is first shredded into levels and values for its rows, then
// cut into pages by rows and bytes so that no page passes what the reader accepts; the dictionary
// form is kept only when it fits its page limit and is smaller than plain, and each page gets
// its checksum. Statistics are computed from the values themselves; a long byte array is kept
// as a short bound (statistics.h), never copied whole into the footer.
#include "platform/parquet/column_writer.h"

#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/parquet/column_reader.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/statistics.h"
#include "platform/zstd/zstd.h"

namespace velkor::platform::parquet {

using columnar::Array;
using columnar::TypeId;

namespace {

// Levels and values of a chunk with the row boundaries needed to cut pages.
struct Shredded {
  std::vector<uint32_t> def, rep;
  Values values;
  std::vector<size_t> row_level_end;  // per row: end of its levels
  std::vector<size_t> row_value_end;  // per row: end of its values
  int64_t nulls = 0;                  // level entries below max_def
};

bool is_var_binary(TypeId id) { return id == TypeId::Utf8 || id == TypeId::Binary || id == TypeId::LargeUtf8; }

// Where value i of a Utf8, Binary or LargeUtf8 array starts in its data buffer.
int64_t value_offset(const Array& a, int64_t i) {
  if (a.type().id() == TypeId::LargeUtf8) {
    int64_t o;
    std::memcpy(&o, a.buffer(0).data() + i * 8, 8);
    return o;
  }
  int32_t o;
  std::memcpy(&o, a.buffer(0).data() + i * 4, 4);
  return o;
}

void push_value(Values& v, const Array& a, int64_t i) {
  switch (a.type().id()) {
    case TypeId::Boolean: {
      char b = columnar::bit_is_set(a.buffer(0).data(), i) ? 1 : 0;
      v.push(std::string_view(&b, 1));
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8: {
      const int64_t begin = value_offset(a, i);
      v.push(std::string_view(reinterpret_cast<const char*>(a.buffer(1).data()) + begin,
                              static_cast<size_t>(value_offset(a, i + 1) - begin)));
      break;
    }
    default: {
      size_t w = static_cast<size_t>(a.type().fixed_width());
      v.push(std::string_view(reinterpret_cast<const char*>(a.buffer(0).data()) + i * w, w));
      break;
    }
  }
}

Shredded shred(const LeafColumn& leaf, const TopColumn& top, std::span<const Segment> segments) {
  Shredded s{{}, {}, Values(leaf.physical, leaf.type_length), {}, {}, 0};
  const uint32_t max_def = static_cast<uint32_t>(leaf.max_def);
  auto level = [&](uint32_t d, uint32_t r) {
    s.def.push_back(d);
    s.rep.push_back(r);
    if (d < max_def) ++s.nulls;
  };
  // Room for the leaf values: a list column reserves for its children's span.
  size_t values = 0, data_bytes = 0;
  for (const Segment& seg : segments) {
    const Array* leaf_array = seg.array.get();
    int64_t begin = seg.start, end = seg.start + seg.length;
    if (top.is_list) {
      leaf_array = seg.array->children()[0].get();
      if (seg.array->type().id() == TypeId::List) {
        int32_t b, e;
        std::memcpy(&b, seg.array->buffer(0).data() + begin * 4, 4);
        std::memcpy(&e, seg.array->buffer(0).data() + end * 4, 4);
        begin = b;
        end = e;
      } else {
        begin *= seg.array->type().list_size();
        end *= seg.array->type().list_size();
      }
    }
    values += static_cast<size_t>(end - begin);
    if (is_var_binary(leaf_array->type().id())) {
      data_bytes += static_cast<size_t>(value_offset(*leaf_array, end) - value_offset(*leaf_array, begin));
    }
  }
  s.def.reserve(values + 16);
  s.rep.reserve(values + 16);
  // A column of byte arrays read from one array whose null slots hold no bytes already lies
  // back to back in the array's data, as the values would: they are borrowed from there.
  std::optional<int64_t> borrowed_from;
  if (!top.is_list && segments.size() == 1 && is_var_binary(segments[0].array->type().id())) {
    const Segment& seg = segments[0];
    const Array& a = *seg.array;
    bool empty_nulls = true;
    for (int64_t row = seg.start; row < seg.start + seg.length && empty_nulls; ++row) {
      empty_nulls = !a.is_null(row) || value_offset(a, row) == value_offset(a, row + 1);
    }
    if (empty_nulls) {
      borrowed_from = value_offset(a, seg.start);
      s.values.borrow(a.buffer(1).data() + *borrowed_from);
      data_bytes = 0;
    }
  }
  s.values.reserve(values, data_bytes);
  for (const Segment& seg : segments) {
    const Array& a = *seg.array;
    for (int64_t row = seg.start; row < seg.start + seg.length; ++row) {
      if (!top.is_list) {
        if (a.is_null(row)) {
          level(max_def - 1, 0);
        } else {
          level(max_def, 0);
          if (borrowed_from) {
            s.values.push_borrowed(value_offset(a, row + 1) - *borrowed_from);
          } else {
            push_value(s.values, a, row);
          }
        }
      } else {
        const uint32_t list_def = top.nullable ? 1 : 0;  // def of an empty list
        if (a.is_null(row)) {
          level(0, 0);
        } else {
          const Array& child = *a.children()[0];
          int64_t begin, end;
          if (a.type().id() == TypeId::List) {
            int32_t o[2];
            std::memcpy(o, a.buffer(0).data() + row * 4, 8);
            begin = o[0];
            end = o[1];
          } else {
            begin = row * a.type().list_size();
            end = begin + a.type().list_size();
          }
          if (begin == end) level(list_def, 0);
          for (int64_t k = begin; k < end; ++k) {
            uint32_t r = k == begin ? 0 : 1;
            if (child.is_null(k)) {
              level(max_def - 1, r);
            } else {
              level(max_def, r);
              push_value(s.values, child, k);
            }
          }
        }
      }
      s.row_level_end.push_back(s.def.size());
      s.row_value_end.push_back(s.values.count);
    }
  }
  return s;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  size_t p = out.size();
  out.resize(p + 4);
  std::memcpy(out.data() + p, &v, 4);
}

void plain_encode(const Values& v, size_t begin, size_t end, std::vector<uint8_t>& out) {
  if (v.type == PhysicalType::Boolean) {
    size_t start = out.size();
    out.resize(start + (end - begin + 7) / 8, 0);
    for (size_t i = begin; i < end; ++i) {
      if (v.fixed[i]) out[start + (i - begin) / 8] |= static_cast<uint8_t>(1u << ((i - begin) % 8));
    }
  } else if (v.is_byte_array()) {
    for (size_t i = begin; i < end; ++i) {
      std::string_view s = v.at(i);
      put_u32(out, static_cast<uint32_t>(s.size()));
      const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());  // one block move
      out.insert(out.end(), bytes, bytes + s.size());
    }
  } else {
    out.insert(out.end(), v.fixed.begin() + static_cast<ptrdiff_t>(begin * v.width),
               v.fixed.begin() + static_cast<ptrdiff_t>(end * v.width));
  }
}

// The page body as stored, through the chunk's encoder (one per chunk, reused by its pages). Only
// the compressed bytes of the output are ever touched, even for a page holding one large value.
// Memory running out is `exhausted`, never a fault of the request: the same rows may be written
// once memory is back.
std::expected<ByteBuffer, ParquetError> compress(zstd::Compressor& encoder, const WriterOptions& o,
                                                 const std::vector<uint8_t>& raw) {
  if (o.codec == Codec::Uncompressed) return ByteBuffer(raw.begin(), raw.end());
  auto out = encoder.compress(raw);
  if (out) return std::move(*out);
  if (out.error().kind == zstd::ZstdError::Kind::Exhausted) {
    return std::unexpected(ParquetError::out_of_memory(fmt::format("zstd: {}", out.error().text)));
  }
  return std::unexpected(ParquetError::invalid_argument(fmt::format("zstd: {}", out.error().text)));
}

// A page the readers would refuse is never written: a single value larger than a page may hold
// cannot be split (a byte array sits inside one page), so the caller must keep it out.
std::expected<void, ParquetError> check_page(size_t bytes, size_t values) {
  if (bytes > static_cast<size_t>(kMaxPageBytes)) {
    return std::unexpected(ParquetError::invalid_argument(
        fmt::format("a page of {} bytes passes the readers' limit of {} bytes", bytes, kMaxPageBytes)));
  }
  if (values > static_cast<size_t>(kMaxPageValues)) {
    return std::unexpected(ParquetError::invalid_argument(
        fmt::format("a page of {} values passes the readers' limit of {} values", values, kMaxPageValues)));
  }
  return {};
}

struct Dictionary {
  Values entries;
  std::vector<uint32_t> indices;  // one per value
};

// Builds the chunk's dictionary when it fits the page limit and beats PLAIN in size.
std::optional<Dictionary> try_dictionary(const Values& v, const WriterOptions& o) {
  if (!o.dictionary || v.type == PhysicalType::Boolean || v.count == 0) return std::nullopt;
  Dictionary d{Values(v.type, static_cast<int32_t>(v.width)), {}};
  d.indices.reserve(v.count);
  std::unordered_map<std::string_view, uint32_t> seen;
  seen.reserve(std::min<size_t>(v.count, 1 << 14));
  std::vector<size_t> first;  // value index of each entry
  size_t dict_bytes = 0;
  for (size_t i = 0; i < v.count; ++i) {
    // Give up early when the values seen so far would not shrink under a dictionary.
    if (i > 0 && i % 4096 == 0) {
      size_t dict_so_far = dict_bytes + i * static_cast<size_t>(rle::bit_width(first.size())) / 8;
      if (dict_so_far * 10 >= v.plain_size(0, i) * 9) return std::nullopt;
    }
    std::string_view s = v.at(i);
    auto [it, inserted] = seen.try_emplace(s, static_cast<uint32_t>(first.size()));
    if (inserted) {
      first.push_back(i);
      dict_bytes += v.is_byte_array() ? s.size() + 4 : s.size();
      if (dict_bytes > static_cast<size_t>(o.dictionary_page_bytes)) return std::nullopt;
    }
    d.indices.push_back(it->second);
  }
  int bw = rle::bit_width(first.size() - 1);
  size_t dict_size = dict_bytes + v.count * static_cast<size_t>(bw) / 8 + 1;
  if (dict_size >= v.plain_size(0, v.count)) return std::nullopt;
  for (size_t i : first) d.entries.push(v.at(i));
  return d;
}

}  // namespace

std::expected<EncodedChunk, ParquetError> encode_column_chunk(const LeafColumn& leaf, const TopColumn& top,
                                                              std::span<const Segment> segments,
                                                              const WriterOptions& options,
                                                              int64_t file_offset) {
  Shredded s = shred(leaf, top, segments);
  if (s.def.size() > static_cast<size_t>(kMaxChunkValues)) {
    return std::unexpected(ParquetError::invalid_argument(fmt::format(
        "column chunk of {} values passes the readers' limit of {}", s.def.size(), kMaxChunkValues)));
  }
  const std::optional<TypeId> leaf_type = [&]() -> std::optional<TypeId> {
    const auto& t = segments.empty() ? nullptr : segments[0].array;
    if (t == nullptr) return std::nullopt;
    return top.is_list ? t->type().child().type.id() : t->type().id();
  }();
  const bool is_unsigned = leaf_type == TypeId::UInt32 || leaf_type == TypeId::UInt64;
  const bool is_text = leaf_type == TypeId::Utf8 || leaf_type == TypeId::LargeUtf8;
  std::optional<Dictionary> dict = try_dictionary(s.values, options);

  EncodedChunk out;
  zstd::Compressor encoder(options.zstd_level);
  ColumnMetaData md;
  md.type = leaf.physical;
  md.path_in_schema = leaf.path;
  md.codec = options.codec;
  md.num_values = static_cast<int64_t>(s.def.size());
  int64_t uncompressed_total = 0;

  // Every page carries the CRC-32 of the bytes that follow its header, as stored.
  // The body is its levels (none for a dictionary page) followed by its values.
  auto append_page = [&](PageHeader h, std::span<const uint8_t> levels, std::span<const uint8_t> values) {
    h.crc = static_cast<int32_t>(crc32_z(crc32_z(0, levels.data(), levels.size()), values.data(), values.size()));
    std::vector<uint8_t> header;
    encode_page_header(h, header);
    uncompressed_total += static_cast<int64_t>(header.size()) + h.uncompressed_page_size;
    out.bytes.insert(out.bytes.end(), header.begin(), header.end());
    out.bytes.insert(out.bytes.end(), levels.begin(), levels.end());
    out.bytes.insert(out.bytes.end(), values.begin(), values.end());
  };

  if (dict) {
    std::vector<uint8_t> raw;
    plain_encode(dict->entries, 0, dict->entries.count, raw);
    if (auto ok = check_page(raw.size(), dict->entries.count); !ok) return std::unexpected(ok.error());
    PageHeader h;
    h.type = PageType::DictionaryPage;
    h.uncompressed_page_size = static_cast<int32_t>(raw.size());
    auto body = compress(encoder, options, raw);
    if (!body) return std::unexpected(body.error());
    h.compressed_page_size = static_cast<int32_t>(body->size());
    h.dictionary_page_header = DictionaryPageHeader{static_cast<int32_t>(dict->entries.count), Encoding::Plain, std::nullopt};
    md.dictionary_page_offset = file_offset;
    append_page(h, {}, *body);
    md.encodings = {Encoding::Plain, Encoding::Rle, Encoding::RleDictionary};
  } else {
    md.encodings = {Encoding::Plain, Encoding::Rle};
  }
  md.data_page_offset = file_offset + static_cast<int64_t>(out.bytes.size());
  const int dict_bw = dict ? rle::bit_width(dict->entries.count - 1) : 0;

  const size_t rows = s.row_level_end.size();
  size_t row = 0, level_begin = 0, value_begin = 0;
  while (row < rows) {
    // Rows of this page: up to the row limit, and until the values reach the byte limit.
    size_t end_row = row;
    while (end_row < rows && static_cast<int64_t>(end_row - row) < options.data_page_rows) {
      ++end_row;
      size_t bytes = dict ? (s.row_value_end[end_row - 1] - value_begin) * static_cast<size_t>(dict_bw) / 8
                          : s.values.plain_size(value_begin, s.row_value_end[end_row - 1]);
      if (static_cast<int64_t>(bytes) >= options.data_page_bytes) break;
    }
    size_t level_end = s.row_level_end[end_row - 1];
    size_t value_end = s.row_value_end[end_row - 1];
    std::vector<uint8_t> levels;
    if (leaf.max_rep > 0) {
      rle::encode(std::span(s.rep).subspan(level_begin, level_end - level_begin), rle::bit_width(leaf.max_rep), levels);
    }
    size_t rep_len = levels.size();
    if (leaf.max_def > 0) {
      rle::encode(std::span(s.def).subspan(level_begin, level_end - level_begin), rle::bit_width(leaf.max_def), levels);
    }
    size_t def_len = levels.size() - rep_len;
    std::vector<uint8_t> raw;
    if (dict) {
      raw.push_back(static_cast<uint8_t>(dict_bw));
      rle::encode(std::span(dict->indices).subspan(value_begin, value_end - value_begin), dict_bw, raw);
    } else {
      plain_encode(s.values, value_begin, value_end, raw);
    }
    int64_t nulls = 0;
    for (size_t i = level_begin; i < level_end; ++i) nulls += s.def[i] < static_cast<uint32_t>(leaf.max_def);
    size_t raw_size = raw.size();
    if (auto ok = check_page(levels.size() + raw_size, level_end - level_begin); !ok) return std::unexpected(ok.error());
    auto body = compress(encoder, options, raw);
    if (!body) return std::unexpected(body.error());
    raw = {};
    PageHeader h;
    h.type = PageType::DataPageV2;
    h.uncompressed_page_size = static_cast<int32_t>(levels.size() + raw_size);
    h.compressed_page_size = static_cast<int32_t>(levels.size() + body->size());
    DataPageHeaderV2 v2;
    v2.num_values = static_cast<int32_t>(level_end - level_begin);
    v2.num_nulls = static_cast<int32_t>(nulls);
    v2.num_rows = static_cast<int32_t>(end_row - row);
    v2.encoding = dict ? Encoding::RleDictionary : Encoding::Plain;
    v2.definition_levels_byte_length = static_cast<int32_t>(def_len);
    v2.repetition_levels_byte_length = static_cast<int32_t>(rep_len);
    v2.is_compressed = options.codec != Codec::Uncompressed;
    h.data_page_header_v2 = v2;
    append_page(h, levels, *body);
    row = end_row;
    level_begin = level_end;
    value_begin = value_end;
  }

  md.total_compressed_size = static_cast<int64_t>(out.bytes.size());
  md.total_uncompressed_size = uncompressed_total;
  Statistics st;
  st.null_count = s.nulls;
  MinMax mm = compute_min_max(s.values, is_unsigned, static_cast<size_t>(options.statistics_bound_bytes), is_text);
  if (mm.min) {
    st.min_value = std::move(mm.min);
    st.is_min_value_exact = mm.min_exact;
  }
  if (mm.max) {
    st.max_value = std::move(mm.max);
    st.is_max_value_exact = mm.max_exact;
  }
  md.statistics = std::move(st);
  out.chunk.file_offset = file_offset;
  out.chunk.meta_data = std::move(md);
  return out;
}

}  // namespace velkor::platform::parquet
