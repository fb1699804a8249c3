// Opening a file and reading row groups. The footer is parsed once into shared, immutable
// metadata that a cache can keep, and every column chunk's byte range is checked to lie inside
// the file before any read trusts it. Row groups are selected by statistics and columns by
// projection before any data is fetched, so that a ranged source asks only for the bytes a read
// decodes.
#include "platform/parquet/reader.h"

#include <fmt/format.h>

#include "platform/columnar/ipc_message.h"
#include "platform/text/base64.h"
#include "platform/parquet/column_reader.h"
#include "platform/runtime/no_throw.h"

namespace velkor::platform::parquet {

namespace {

using Err = std::unexpected<ParquetError>;

// Tells whether the legacy min and max of a column, which were computed by signed comparison, can
// be used for its values. statistics() asks this before it falls back to those fields; a wrong
// true would let row groups be judged by bounds that do not enclose their values.
bool signed_order(const LeafColumn& leaf, const columnar::DataType& t) {
  switch (leaf.physical) {
    case PhysicalType::Boolean:
    case PhysicalType::Float:
    case PhysicalType::Double: return true;
    case PhysicalType::Int32:
    case PhysicalType::Int64:
      // Unsigned integers share the signed physical types, so the column type has to be consulted
      // too. For UInt32 values 1 and 4294967295, a signed comparison sees the second as -1 and
      // records min 4294967295 and max 1.
      return t.id() != columnar::TypeId::UInt32 && t.id() != columnar::TypeId::UInt64;
    // Byte arrays, fixed-length byte arrays and Int96 land here, so their legacy bounds are not
    // used.
    default: return false;
  }
}

// For a nested field the leaf holds the child's values, so the child's type decides how they
// compare. This looks down one level only.
const columnar::DataType& leaf_type(const ParquetSchema& s, size_t leaf) {
  const auto& f = s.arrow->field(s.leaves[leaf].field);
  return f.type.is_nested() ? f.type.child().type : f.type;
}

}  // namespace

// The work runs inside runtime::no_throw, which is handed ParquetError::exhausted to build the
// error. The public read functions below use the same split, so new code that can allocate belongs
// in the guarded body and not in the wrapper.
std::expected<MetadataPtr, ParquetError> FileMetadata::parse(std::span<const uint8_t> metadata, uint64_t file_size) {
  return runtime::no_throw(ParquetError::exhausted, [&] { return parse_unguarded(metadata, file_size); });
}

// Decodes the footer, builds the schema, then checks row counts and chunk ranges. Later code
// relies on what passes here: every row group has one chunk per leaf, every chunk has metadata,
// and the group row counts are non-negative and sum to the file's count.
std::expected<MetadataPtr, ParquetError> FileMetadata::parse_unguarded(std::span<const uint8_t> metadata,
                                                                      uint64_t file_size) {
  auto md = decode_file_metadata(metadata);
  if (!md) return std::unexpected(md.error());
  columnar::SchemaPtr embedded;
  if (md->key_value_metadata) {
    for (const auto& kv : *md->key_value_metadata) {
      // The loop does not stop at a match, so if the key occurs more than once the last value that
      // decodes is used.
      if (kv.key != "ARROW:schema" || !kv.value) continue;
      // An embedded schema that does not decode is ignored: the Parquet schema still holds.
      if (auto raw = text::base64_decode(*kv.value)) {
        if (auto s = columnar::decode_schema_message(*raw)) embedded = *s;
      }
    }
  }
  // This must come before md is moved into the result below, since it reads md->schema.
  auto schema = schema_from_parquet(md->schema, embedded);
  if (!schema) return std::unexpected(schema.error());
  auto out = std::make_shared<FileMetadata>();
  out->md_ = std::move(*md);
  out->schema_ = std::move(*schema);
  // Column data has to end where the metadata begins, which is 8 bytes (length and magic) plus the
  // metadata before the end of the file. With a file of 1000 bytes and 200 bytes of metadata,
  // data_end is 792. A file_size too small for its metadata gives 0 instead of wrapping around.
  const uint64_t data_end = file_size >= 8 + metadata.size() ? file_size - 8 - metadata.size() : 0;
  if (out->md_.num_rows < 0) return Err(ParquetError::corrupt("negative row count"));
  int64_t rows = 0;
  for (size_t g = 0; g < out->md_.row_groups.size(); ++g) {
    const RowGroup& rg = out->md_.row_groups[g];
    // Comparing with the rows still unclaimed keeps the running sum from overflowing. With 100
    // rows in the file and groups of 60 and 50, the second is refused because 50 exceeds the 40
    // left.
    if (rg.num_rows < 0 || rg.num_rows > out->md_.num_rows - rows) {
      return Err(ParquetError::corrupt(fmt::format("row group {} row count out of range", g)));
    }
    rows += rg.num_rows;
    // Chunks are matched to leaves by position from here on, so a differing count would make that
    // indexing run out of bounds.
    if (rg.columns.size() != out->schema_.leaves.size()) {
      return Err(ParquetError::corrupt(fmt::format("row group {} has {} chunks for {} columns", g,
                                                   rg.columns.size(), out->schema_.leaves.size())));
    }
    for (size_t c = 0; c < rg.columns.size(); ++c) {
      const ColumnChunk& cc = rg.columns[c];
      if (cc.file_path) return Err(ParquetError::unsupported("column chunks in other files"));
      // chunk_range() dereferences meta_data without a test, so this check has to stay ahead of
      // the call below.
      if (!cc.meta_data) return Err(ParquetError::corrupt("column chunk without metadata"));
      const ColumnMetaData& m = *cc.meta_data;
      if (m.type != out->schema_.leaves[c].physical) return Err(ParquetError::corrupt("chunk type differs from its column"));
      ByteRange r = out->chunk_range(g, c);
      int64_t start = m.dictionary_page_offset && *m.dictionary_page_offset > 0 ? *m.dictionary_page_offset : m.data_page_offset;
      // The first 4 bytes of the file are the leading magic, so no page can start before offset 4.
      // The length is compared with data_end minus the offset because offset plus length could
      // overflow. The sign of total_compressed_size is tested on the raw field, as chunk_range()
      // turns a negative size into 0.
      if (start < 4 || m.total_compressed_size < 0 || r.offset > data_end || r.length > data_end - r.offset) {
        return Err(ParquetError::corrupt(fmt::format("column chunk {} of row group {} lies outside the file", c, g)));
      }
    }
  }
  // The loop only caps the sum from above; this catches a shortfall, such as groups of 60 and 30
  // rows in a file that claims 100.
  if (rows != out->md_.num_rows) return Err(ParquetError::corrupt("row groups do not add up to the row count"));
  return MetadataPtr(std::move(out));
}

std::optional<size_t> FileMetadata::find_leaf(std::string_view name) const {
  for (size_t i = 0; i < schema_.leaves.size(); ++i) {
    if (schema_.leaves[i].name == name) return i;
  }
  return std::nullopt;
}

// Returns nothing when the chunk has no statistics. Otherwise the result carries the null count
// even if no bound is usable, so callers must test min and max separately. Neither index is
// checked; both must be in range.
std::optional<ColumnStatistics> FileMetadata::statistics(size_t group, size_t leaf) const {
  const auto& m = md_.row_groups[group].columns[leaf].meta_data;
  if (!m || !m->statistics) return std::nullopt;
  const Statistics& s = *m->statistics;
  ColumnStatistics out;
  out.null_count = s.null_count;
  // One of the newer fields is enough to rule out the legacy pair. If only max_value is present,
  // min stays empty and is not filled from the legacy min, so bounds from two different orderings
  // are never mixed.
  if (s.min_value || s.max_value) {
    out.min = s.min_value;
    out.max = s.max_value;
  } else if (signed_order(schema_.leaves[leaf], leaf_type(schema_, leaf))) {
    out.min = s.min;
    out.max = s.max;
  }
  return out;
}

// The range starts at the dictionary page if there is one before the data pages, and
// total_compressed_size is counted from there. With data at 1000, a dictionary at 400 and a size
// of 900, the range is 400+900, not 1000+900.
ByteRange FileMetadata::chunk_range(size_t group, size_t leaf) const {
  const ColumnMetaData& m = *md_.row_groups[group].columns[leaf].meta_data;
  int64_t start = m.data_page_offset;
  // A dictionary offset of 0 or less is treated as no dictionary.
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start) {
    start = *m.dictionary_page_offset;
  }
  // parse_unguarded() calls this before it has judged the signs, so negative values are clamped to
  // 0 instead of turning into huge unsigned numbers.
  return {static_cast<uint64_t>(std::max<int64_t>(start, 0)), static_cast<uint64_t>(std::max<int64_t>(m.total_compressed_size, 0))};
}

// Gives the first entry with this key that has a value; a key stored without one is passed over.
// The view points into this metadata and is valid only while the metadata lives.
std::optional<std::string_view> FileMetadata::key_value(std::string_view key) const {
  if (!md_.key_value_metadata) return std::nullopt;
  for (const auto& kv : *md_.key_value_metadata) {
    if (kv.key == key && kv.value) return std::string_view(*kv.value);
  }
  return std::nullopt;
}

namespace {

// The metadata length from the last 8 bytes of a file.
std::expected<uint32_t, ParquetError> footer_length(std::span<const uint8_t> tail, uint64_t file_size) {
  // The smallest possible file is 12 bytes: two magics of 4 bytes and the 4-byte length. The tail
  // may be the whole file or just its end, but its last byte must be the file's last byte.
  if (file_size < 12 || tail.size() < 8) return Err(ParquetError::corrupt(fmt::format("file of {} bytes is too short", file_size)));
  const uint8_t* end = tail.data() + tail.size();
  if (std::memcmp(end - 4, kMagic, 4) != 0) return Err(ParquetError::corrupt("bad footer magic"));
  uint32_t len;
  std::memcpy(&len, end - 8, 4);
  // Those 12 bytes are not available to the metadata, so a file of 100 bytes can hold at most 88.
  // Callers subtract 8 and this length from the file size and depend on this bound to avoid
  // wrapping.
  if (len > file_size - 12) return Err(ParquetError::corrupt(fmt::format("metadata length {} beyond the file", len)));
  return len;
}

// Chunks for a plan are listed group by group, and within a group in the order of tops. The
// fetchers produce that order and assemble() consumes it with a single running index, so both
// sides must change together.
struct Plan {
  std::vector<size_t> groups;
  std::vector<size_t> tops;  // top-level fields read
  columnar::SchemaPtr schema;
};

// Validates the request against the metadata before any bytes are fetched. Row groups keep the
// caller's order, and a group named twice is read twice.
std::expected<Plan, ParquetError> plan(const FileMetadata& md, const ReadOptions& o) {
  Plan p;
  if (o.row_groups) {
    for (size_t g : *o.row_groups) {
      if (g >= md.num_row_groups()) return Err(ParquetError::invalid_argument(fmt::format("row group {} does not exist", g)));
      p.groups.push_back(g);
    }
  } else {
    for (size_t g = 0; g < md.num_row_groups(); ++g) p.groups.push_back(g);
  }
  // A row window is relative to one row group, so it would be ambiguous over several. An empty
  // selection is refused here as well.
  if (o.rows && p.groups.size() != 1) {
    return Err(ParquetError::invalid_argument(fmt::format("a row window reads one row group, not {}", p.groups.size())));
  }
  const ParquetSchema& s = md.schema();
  // Marking fields instead of collecting them puts the columns in schema order and drops
  // duplicates. If each leaf is its own field, leaves {3, 1, 3} give columns 1 and 3, in that
  // order. Without a projection every field starts out marked.
  std::vector<bool> keep(s.tops.size(), !o.leaves.has_value());
  if (o.leaves) {
    for (size_t l : *o.leaves) {
      if (l >= s.leaves.size()) return Err(ParquetError::invalid_argument(fmt::format("leaf column {} does not exist", l)));
      keep[s.leaves[l].field] = true;
    }
  }
  std::vector<columnar::Field> fields;
  for (size_t t = 0; t < keep.size(); ++t) {
    if (!keep[t]) continue;
    p.tops.push_back(t);
    fields.push_back(s.arrow->field(t));
  }
  p.schema = o.leaves ? std::make_shared<const columnar::Schema>(std::move(fields)) : s.arrow;
  return p;
}

// A page buffer up to this size stays with its thread from read to read (see thread_scratch).
constexpr size_t kKeptPageScratch = size_t{4} << 20;

// The page scratch of the calling thread. Point reads decode a page or two of every column,
// read after read: a buffer kept warm spares each of them faulting in fresh memory for its
// pages. A buffer grown past kKeptPageScratch by a large page is let go after its read.
PageScratch& thread_scratch() {
  thread_local PageScratch scratch;
  return scratch;
}

// Lets go, when a read ends, of the scratch buffers a large page grew past kKeptPageScratch.
struct ScratchTrim {
  PageScratch& s;
  ~ScratchTrim() {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    // Being in a destructor, this also runs when a read leaves early with an error.
    if (s.page.capacity() > kKeptPageScratch) ByteBuffer().swap(s.page);
    if (s.values.data.capacity() > kKeptPageScratch) ByteBuffer().swap(s.values.data);
    // The capacity here counts 8-byte elements, so the limit is reached at 524288 offsets.
    if (s.values.offsets.capacity() * sizeof(int64_t) > kKeptPageScratch) decltype(s.values.offsets)().swap(s.values.offsets);
    if (s.levels.capacity() > kKeptPageScratch) std::vector<uint8_t>().swap(s.levels);
  }
};

// Builds the batches once every kept chunk's bytes are at hand (in plan order).
std::expected<std::vector<columnar::RecordBatch>, ParquetError> assemble(const FileMetadata& md, const Plan& p,
                                                                         const std::vector<Bytes>& chunks,
                                                                         const ReadOptions& o) {
  // One budget serves all columns of all row groups in the call, so max_decoded_bytes limits the
  // whole read and not each chunk.
  DecodeBudget budget(o.max_decoded_bytes);
  PageScratch& scratch = thread_scratch();
  const ScratchTrim trim{scratch};
  std::vector<columnar::RecordBatch> out;
  const ParquetSchema& s = md.schema();
  size_t k = 0;
  for (size_t g : p.groups) {
    std::vector<columnar::ArrayPtr> columns;
    int64_t rows = md.row_group_rows(g);
    for (size_t t : p.tops) {
      const TopColumn& top = s.tops[t];
      const auto& meta = *md.thrift().row_groups[g].columns[top.leaf].meta_data;
      // The lanes are passed only for reads of whole groups; a read with a row window gets a null
      // pointer in their place.
      auto a = read_column_chunk(chunks[k++].span(), meta, s.leaves[top.leaf], top, s.arrow->field(t), rows, budget, o.rows, &scratch,
                                 o.rows ? nullptr : &o.lanes);
      if (!a) return std::unexpected(a.error());
      columns.push_back(std::move(*a));
    }
    // A windowed read yields columns of the window's length, and the batch must be declared with
    // that count. plan() has made sure there is a single group, so this happens once.
    if (o.rows) rows = o.rows->count;
    auto batch = columnar::RecordBatch::make(p.schema, rows, std::move(columns));
    if (!batch) return Err(ParquetError::corrupt(batch.error().text()));
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace

namespace {

std::expected<MetadataPtr, ParquetError> read_metadata_unguarded(std::span<const uint8_t> file) {
  // A file under 4 bytes skips this test to avoid reading past its end, and is then refused by
  // footer_length().
  if (file.size() >= 4 && std::memcmp(file.data(), kMagic, 4) != 0) return Err(ParquetError::corrupt("bad header magic"));
  auto len = footer_length(file, file.size());
  if (!len) return std::unexpected(len.error());
  return FileMetadata::parse(file.subspan(file.size() - 8 - *len, *len), file.size());
}

// The kept chunks of a file in memory, in plan order.
std::expected<std::vector<Bytes>, ParquetError> chunks_in(const Bytes& file, const FileMetadata& metadata, const Plan& p) {
  std::vector<Bytes> chunks;
  for (size_t g : p.groups) {
    for (size_t t : p.tops) {
      ByteRange r = metadata.chunk_range(g, metadata.schema().tops[t].leaf);
      // The file and its metadata arrive as separate arguments, so the range is tested against
      // this buffer even though parsing tested it against the size given then.
      if (r.offset > file.size() || r.length > file.size() - r.offset) {
        return Err(ParquetError::corrupt("column chunk beyond the file"));
      }
      chunks.push_back(file.slice(r.offset, r.length));
    }
  }
  return chunks;
}

// Plans a read, has `fetch` bring the kept chunks (in plan order) and assembles the batches.
template <typename Fetch>
std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_planned(const MetadataPtr& metadata,
                                                                             const ReadOptions& options, Fetch fetch) {
  // Planning comes first so that an invalid request fails without touching the source.
  auto p = plan(*metadata, options);
  if (!p) return std::unexpected(p.error());
  auto chunks = fetch(*p);
  if (!chunks) return std::unexpected(chunks.error());
  return assemble(*metadata, *p, *chunks, options);
}

std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches_unguarded(const Bytes& file,
                                                                             const MetadataPtr& metadata,
                                                                             const ReadOptions& options) {
  return read_planned(metadata, options, [&](const Plan& p) { return chunks_in(file, *metadata, p); });
}

std::expected<MetadataPtr, ParquetError> load_metadata_unguarded(RangeReader& source, uint64_t prefetch) {
  const uint64_t size = source.size();
  if (size < 12) return Err(ParquetError::corrupt(fmt::format("file of {} bytes is too short", size)));
  // At least the 8 bytes of length and magic are needed, whatever prefetch says, and never more
  // than the object holds. For a 1000-byte object and a prefetch of 64, the tail starts at 936.
  uint64_t take = std::min(size, std::max<uint64_t>(prefetch, 8));
  auto tail = source.read_range(size - take, take);
  if (!tail) return std::unexpected(tail.error());
  // A short tail would no longer end at the end of the file, and footer_length() would take the
  // wrong bytes for the length.
  if (tail->size() != take) return Err(ParquetError::external("short read of the footer"));
  auto len = footer_length(tail->span(), size);
  if (!len) return std::unexpected(len.error());
  // With that 64-byte tail, 40 bytes of metadata are already in hand at position 16, while 200
  // bytes need a second read at offset 792. The length is widened first because adding 8 to a
  // 32-bit value near its maximum would wrap.
  if (uint64_t{*len} + 8 <= take) {
    return FileMetadata::parse(tail->span().subspan(take - 8 - *len, *len), size);
  }
  auto meta = source.read_range(size - 8 - *len, *len);
  if (!meta) return std::unexpected(meta.error());
  if (meta->size() != *len) return Err(ParquetError::external("short read of the metadata"));
  return FileMetadata::parse(meta->span(), size);
}

// The kept chunks fetched from a ranged source in one multi-range request, in plan order.
std::expected<std::vector<Bytes>, ParquetError> chunks_from(RangeReader& source, const FileMetadata& metadata,
                                                            const Plan& p) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t g : p.groups) {
    for (size_t t : p.tops) {
      ByteRange r = metadata.chunk_range(g, metadata.schema().tops[t].leaf);
      ranges.emplace_back(r.offset, r.length);
    }
  }
  std::vector<Bytes> chunks;
  // A plan without groups or columns makes no request and returns an empty list.
  if (!ranges.empty()) {
    auto got = source.read_ranges(ranges);
    if (!got) return std::unexpected(got.error());
    if (got->size() != ranges.size()) return Err(ParquetError::external("range request returned a different count"));
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Results are paired with ranges by position, so each length is checked before the decoder
      // is given a truncated chunk.
      if ((*got)[i].size() != ranges[i].second) return Err(ParquetError::external("short range read"));
    }
    chunks = std::move(*got);
  }
  return chunks;
}

std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches_ranged_unguarded(RangeReader& source,
                                                                                    const MetadataPtr& metadata,
                                                                                    const ReadOptions& options) {
  return read_planned(metadata, options, [&](const Plan& p) { return chunks_from(source, *metadata, p); });
}

// The plan of a page-window read: one row group, the row inside it, no window of its own.
std::expected<Plan, ParquetError> window_plan(const FileMetadata& md, const ReadOptions& o, int64_t row) {
  // read_window_of() sets the row window itself, so one supplied by the caller would be
  // overwritten silently.
  if (o.rows) return Err(ParquetError::invalid_argument("a page window read takes no row window"));
  auto p = plan(md, o);
  if (!p) return p;
  // plan() insists on a single group only when a row window is set, which is not the case here.
  if (p->groups.size() != 1) {
    return Err(ParquetError::invalid_argument(fmt::format("a row window reads one row group, not {}", p->groups.size())));
  }
  const int64_t rows = md.row_group_rows(p->groups[0]);
  if (row < 0 || row >= rows) {
    return Err(ParquetError::invalid_argument(fmt::format("row {} outside a row group of {} rows", row, rows)));
  }
  return p;
}

// The window read_page_window reads, from the kept chunks' page headers, then the read of it.
std::expected<PageWindowBatch, ParquetError> read_window_of(const FileMetadata& md, const Plan& p,
                                                            const std::vector<Bytes>& chunks, ReadOptions o,
                                                            int64_t row, const WholeWindow& whole_window) {
  // Intersects, over the kept columns, the pages that hold the row. In a group of 100 rows, let
  // one column's pages start at 0, 40 and 80 and another's at 0 and 50. Row 45 lies in [40, 80)
  // and [0, 50), so the window is [40, 50): 10 rows, all found in one page of each column.
  const size_t g = p.groups[0];
  const int64_t rows = md.row_group_rows(g);
  int64_t first = 0, end = rows;
  for (size_t k = 0; k < p.tops.size(); ++k) {
    const size_t leaf = md.schema().tops[p.tops[k]].leaf;
    auto starts = data_page_rows(chunks[k].span(), *md.thrift().row_groups[g].columns[leaf].meta_data, md.leaf(leaf));
    if (!starts) return std::unexpected(starts.error());
    // The bounds must end at the group's rows to be trusted; else the window is the row alone
    // and the read itself reports what is wrong with the chunk.
    const auto& bounds = *starts;
    if (!bounds || bounds->size() < 2 || bounds->back() != rows) {
      first = std::max(first, row);
      end = std::min(end, row + 1);
      continue;
    }
    // The page holding the row: the last start at or before it.
    const auto next = std::upper_bound(bounds->begin(), bounds->end(), row);
    // The search finds the first bound after the row. If that is the very first bound, or there is
    // none, no page encloses the row and this column leaves the window as it is.
    if (next == bounds->begin() || next == bounds->end()) continue;
    first = std::max(first, *(next - 1));
    end = std::min(end, *next);
  }
  const RowWindow pages{first, end - first};
  // An empty callback accepts the page window. One that returns false reduces the read to the
  // requested row, while the page window is still returned next to the rows actually read.
  o.rows = !whole_window || whole_window(pages) ? pages : RowWindow{row, 1};
  auto batches = assemble(md, p, chunks, o);
  if (!batches) return std::unexpected(batches.error());
  // window_plan() admits exactly one group, so assemble() returns exactly one batch and front() is
  // valid.
  return PageWindowBatch{std::move(batches->front()), *o.rows, pages};
}

// read_page_window with `fetch` bringing the kept chunks, as for read_planned.
template <typename Fetch>
std::expected<PageWindowBatch, ParquetError> read_window_planned(const MetadataPtr& metadata, const ReadOptions& options,
                                                                 int64_t row, const WholeWindow& whole_window,
                                                                 Fetch fetch) {
  auto p = window_plan(*metadata, options, row);
  if (!p) return std::unexpected(p.error());
  auto chunks = fetch(*p);
  if (!chunks) return std::unexpected(chunks.error());
  return read_window_of(*metadata, *p, *chunks, options, row, whole_window);
}

std::expected<PageWindowBatch, ParquetError> read_page_window_unguarded(const Bytes& file, const MetadataPtr& metadata,
                                                                        const ReadOptions& options, int64_t row, const WholeWindow& whole_window) {
  return read_window_planned(metadata, options, row, whole_window,
                             [&](const Plan& p) { return chunks_in(file, *metadata, p); });
}

std::expected<PageWindowBatch, ParquetError> read_page_window_ranged_unguarded(RangeReader& source,
                                                                               const MetadataPtr& metadata,
                                                                               const ReadOptions& options, int64_t row, const WholeWindow& whole_window) {
  return read_window_planned(metadata, options, row, whole_window,
                             [&](const Plan& p) { return chunks_from(source, *metadata, p); });
}

// visit_byte_arrays with `fetch` bringing the one kept chunk, as for read_planned.
template <typename Fetch>
std::expected<void, ParquetError> visit_planned(const MetadataPtr& metadata, const ReadOptions& options,
                                                const ByteArrayVisitor& visit, Fetch fetch) {
  auto p = plan(*metadata, options);
  if (!p) return std::unexpected(p.error());
  // With a window present, plan() has already enforced a single row group. Together with the
  // one-column check below, this makes groups[0], tops[0] and the front chunk valid.
  if (!options.rows) return Err(ParquetError::invalid_argument("a visit of values reads a row window"));
  if (p->tops.size() != 1) {
    return Err(ParquetError::invalid_argument(fmt::format("a visit of values reads one column, not {}", p->tops.size())));
  }
  auto chunks = fetch(*p);
  if (!chunks) return std::unexpected(chunks.error());
  const FileMetadata& md = *metadata;
  const size_t g = p->groups[0], t = p->tops[0];
  const TopColumn& top = md.schema().tops[t];
  DecodeBudget budget(options.max_decoded_bytes);
  PageScratch& scratch = thread_scratch();
  const ScratchTrim trim{scratch};
  return visit_byte_array_window(chunks->front().span(), *md.thrift().row_groups[g].columns[top.leaf].meta_data,
                                 md.schema().leaves[top.leaf], top, md.arrow_schema()->field(t), md.row_group_rows(g),
                                 budget, *options.rows, scratch, visit);
}

}  // namespace

std::expected<void, ParquetError> visit_byte_arrays(const Bytes& file, const MetadataPtr& metadata,
                                                    const ReadOptions& options, const ByteArrayVisitor& visit) {
  return runtime::no_throw(ParquetError::exhausted, [&] {
    return visit_planned(metadata, options, visit, [&](const Plan& p) { return chunks_in(file, *metadata, p); });
  });
}

std::expected<void, ParquetError> visit_byte_arrays_ranged(RangeReader& source, const MetadataPtr& metadata,
                                                           const ReadOptions& options, const ByteArrayVisitor& visit) {
  return runtime::no_throw(ParquetError::exhausted, [&] {
    return visit_planned(metadata, options, visit, [&](const Plan& p) { return chunks_from(source, *metadata, p); });
  });
}

std::expected<MetadataPtr, ParquetError> read_metadata(std::span<const uint8_t> file) {
  return runtime::no_throw(ParquetError::exhausted, [&] { return read_metadata_unguarded(file); });
}

std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches(const Bytes& file,
                                                                             const MetadataPtr& metadata,
                                                                             const ReadOptions& options) {
  return runtime::no_throw(ParquetError::exhausted, [&] { return read_batches_unguarded(file, metadata, options); });
}

std::expected<PageWindowBatch, ParquetError> read_page_window(const Bytes& file, const MetadataPtr& metadata,
                                                              const ReadOptions& options, int64_t row,
                                                              const WholeWindow& whole_window) {
  return runtime::no_throw(ParquetError::exhausted,
                           [&] { return read_page_window_unguarded(file, metadata, options, row, whole_window); });
}

std::expected<PageWindowBatch, ParquetError> read_page_window_ranged(RangeReader& source, const MetadataPtr& metadata,
                                                                     const ReadOptions& options, int64_t row,
                                                                     const WholeWindow& whole_window) {
  return runtime::no_throw(ParquetError::exhausted,
                           [&] { return read_page_window_ranged_unguarded(source, metadata, options, row, whole_window); });
}

std::expected<std::optional<std::vector<int64_t>>, ParquetError> chunk_page_rows(const Bytes& file,
                                                                                const FileMetadata& metadata,
                                                                                size_t group, size_t leaf) {
  // Neither index is checked here, so the caller must pass a group and leaf that exist. The inner
  // optional comes straight from data_page_rows() and can be empty without being an error, a case
  // read_window_of() also handles.
  ByteRange r = metadata.chunk_range(group, leaf);
  if (r.offset > file.size() || r.length > file.size() - r.offset) return Err(ParquetError::corrupt("column chunk beyond the file"));
  const auto& meta = *metadata.thrift().row_groups[group].columns[leaf].meta_data;
  return data_page_rows(file.span().subspan(r.offset, r.length), meta, metadata.leaf(leaf));
}

// The prefetch affects the number of requests, not the result: metadata that does not fit in the
// tail costs one more read.
std::expected<MetadataPtr, ParquetError> load_metadata(RangeReader& source, uint64_t prefetch) {
  return runtime::no_throw(ParquetError::exhausted, [&] { return load_metadata_unguarded(source, prefetch); });
}

std::expected<std::vector<columnar::RecordBatch>, ParquetError> read_batches_ranged(RangeReader& source,
                                                                                    const MetadataPtr& metadata,
                                                                                    const ReadOptions& options) {
  return runtime::no_throw(ParquetError::exhausted,
                           [&] { return read_batches_ranged_unguarded(source, metadata, options); });
}

}  // namespace velkor::platform::parquet
