// Column chunk decoding. Every allocation is taken from the read's decode budget before it is
// made, and every count or length from a page header is checked against the bytes present, so a
// crafted file can neither read out of bounds nor make a small file decode into gigabytes. Page
// checksums are verified when the page has one, so a flipped bit in our own files is an error
// rather than a different answer; pages of other writers without a checksum still read.
#include "platform/parquet/column_reader.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/parquet/format.h"
#include "platform/parquet/rle.h"
#include "platform/zstd/zstd.h"

namespace velkor::platform::parquet {

using columnar::Array;
using columnar::ArrayPtr;
using columnar::DataType;
using columnar::TypeId;

std::expected<void, ParquetError> DecodeBudget::take(uint64_t bytes) {
  if (bytes > left_) {
    return std::unexpected(ParquetError::exhausted(fmt::format("decoded data passes the cap of {} bytes of one read", cap_)));
  }
  left_ -= bytes;
  return {};
}

std::expected<void, ParquetError> DecodeBudget::take(uint64_t count, uint64_t size) {
  if (size != 0 && count > UINT64_MAX / size) return take(UINT64_MAX);
  return take(count * size);
}

namespace {

using Err = std::unexpected<ParquetError>;

Err corrupt(std::string_view what) { return Err(ParquetError::corrupt(what)); }

// Levels take one byte each: a schema this reader accepts nests far less than 255 levels deep.
struct Decoded {
  std::vector<uint8_t> def, rep;
  int64_t level_count = 0;
  Values values;
  // Byte arrays of one PLAIN page left in the page (decode_pages with `reuse`, or for a moment a
  // page of one large value, see leave_in_page): the length prefix of the first of
  // `values.count` values, each checked to lie inside the page; null once the values are copied
  // out into `values` (copy_out_of_page).
  const uint8_t* in_page = nullptr;
};

// A chunk's one value of at least kLeftInPageBytes whose decompressed page holds little else
// (at most kPageSlackBytes besides it: its levels and length) is left in the page, the page
// becoming the value's buffer, rather than copied out of it (leave_in_page).
constexpr size_t kLeftInPageBytes = size_t{1} << 20;
constexpr size_t kPageSlackBytes = size_t{4} << 10;

// The bytes of a page body of `size` bytes once uncompressed: the body itself when stored
// plain, else its zstd frames decoded into `storage` (at most `size` bytes, never allocated from
// the page header before the frames are checked). `storage` is reused from page to page of a
// chunk: every value is copied out of a page before the next one is decompressed, so a chunk's
// pages fault in one buffer rather than one fresh buffer each.
std::expected<std::span<const uint8_t>, ParquetError> page_bytes(zstd::Decompressor& zstd, Codec codec,
                                                                 std::span<const uint8_t> in, int64_t size,
                                                                 ByteBuffer& storage) {
  if (size < 0 || size > kMaxPageBytes) return corrupt(fmt::format("page size {} out of range", size));
  if (codec == Codec::Uncompressed) {
    if (static_cast<int64_t>(in.size()) != size) return corrupt("uncompressed page size mismatch");
    return in;
  }
  if (codec != Codec::Zstd) return Err(ParquetError::unsupported(fmt::format("compression codec {}", static_cast<int>(codec))));
  auto out = zstd.decompress_into(in, static_cast<uint64_t>(size), storage);
  if (!out) {
    switch (out.error().kind) {
      case zstd::ZstdError::Kind::OverCap: return corrupt("decompressed page size mismatch");
      case zstd::ZstdError::Kind::Exhausted: return Err(ParquetError::exhausted(out.error().text));
      case zstd::ZstdError::Kind::Corrupt:
      case zstd::ZstdError::Kind::Refused: break;  // an encoder's kind; a decoder never gives it
    }
    return corrupt(fmt::format("zstd: {}", out.error().text));
  }
  if (out->size() != static_cast<size_t>(size)) return corrupt("decompressed page size mismatch");
  return *out;
}

// Room for `extra` more elements: grows at least geometrically, so appending page by page
// never copies a buffer more than a constant number of times.
template <typename T, typename A>
void grow(std::vector<T, A>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) reserve_trivial(v, std::max(need, v.capacity() + v.capacity() / 2));
}

// The value at `at` in a run of PLAIN byte arrays whose lengths were checked; `at` moves past it.
std::string_view next_plain_value(const uint8_t*& at) {
  uint32_t len;
  std::memcpy(&len, at, 4);
  const std::string_view value(reinterpret_cast<const char*>(at + 4), len);
  at += 4 + len;
  return value;
}

// Copies the values left in a page into the decoded values, as decode_plain copies them. Called
// before the page's buffer is reused, another page's values are added or the values are cut.
void copy_out_of_page(Decoded& d) {
  Values& v = d.values;
  if (v.borrowed != nullptr) {
    // A value that kept its page (leave_in_page): offsets {0, size}, nothing in `data` yet.
    const size_t bytes = static_cast<size_t>(v.offsets.back());
    grow(v.data, bytes);
    v.data.resize(bytes);
    if (bytes > 0) std::memcpy(v.data.data(), v.borrowed, bytes);
    v.borrowed = nullptr;
    v.borrowed_owner = Bytes();
    return;
  }
  if (!d.in_page) return;
  const uint8_t* at = d.in_page;
  size_t bytes = 0;
  for (size_t i = 0; i < v.count; ++i) bytes += next_plain_value(at).size();
  grow(v.data, bytes);
  grow(v.offsets, v.count);
  at = d.in_page;
  for (size_t i = 0; i < v.count; ++i) {
    const std::string_view value = next_plain_value(at);
    const size_t end = v.data.size();
    v.data.resize(end + value.size());
    if (!value.empty()) std::memcpy(v.data.data() + end, value.data(), value.size());
    v.offsets.push_back(static_cast<int64_t>(v.data.size()));
  }
  d.in_page = nullptr;
}

// The values a read that builds arrays left in the page it decompressed into `page` (decode_pages
// leaves the byte arrays of a PLAIN page there while the chunk has no other value): a large value
// alone, with little else in the page, keeps the page as its buffer (`page` is then left empty
// for the next page); anything else is copied out. The page's bytes beside the value are charged
// to the budget as the value's own were, so that what the read holds stays within it; when the
// budget has no room for them the value is copied out instead.
void leave_in_page(Decoded& d, ByteBuffer& page, DecodeBudget& budget) {
  Values& v = d.values;
  if (d.in_page && v.count == 1) {
    uint32_t len;
    std::memcpy(&len, d.in_page, 4);
    const size_t at = static_cast<size_t>(d.in_page + 4 - page.data());
    const size_t slack = page.capacity() - len;
    if (len >= kLeftInPageBytes && slack <= kPageSlackBytes && budget.take(slack)) {
      const Bytes whole(std::move(page));
      page = ByteBuffer();
      v.borrow(whole.slice(at, len));
      v.offsets.push_back(static_cast<int64_t>(len));
      d.in_page = nullptr;
      return;
    }
  }
  copy_out_of_page(d);
}

// What a chunk's page headers say it holds: level entries (at most the chunk's value count) and
// the bytes of its PLAIN-encoded data pages once uncompressed. Only a hint for setting room
// aside: the pages are checked again, and charged, as they are decoded.
struct ChunkHint {
  uint64_t levels = 0;
  uint64_t plain_bytes = 0;
};

// With a `window` of a column that does not repeat, only the window's levels are counted, and
// the plain bytes of the pages wholly inside it (the pages at its ends are cut as they decode).
ChunkHint hint_of(std::span<const uint8_t> chunk, int64_t num_values, const std::optional<RowWindow>& window) {
  ChunkHint h;
  size_t pos = 0;
  int64_t row_at = 0;
  while (pos < chunk.size() && h.levels < static_cast<uint64_t>(num_values)) {
    auto hp = decode_page_header(chunk.subspan(pos));
    if (!hp) break;
    const PageHeader& ph = hp->first;
    pos += hp->second;
    if (ph.compressed_page_size < 0 || static_cast<size_t>(ph.compressed_page_size) > chunk.size() - pos) break;
    pos += static_cast<size_t>(ph.compressed_page_size);
    int64_t n = 0;
    std::optional<Encoding> enc;
    if (ph.type == PageType::DataPage && ph.data_page_header) {
      n = ph.data_page_header->num_values;
      enc = ph.data_page_header->encoding;
    } else if (ph.type == PageType::DataPageV2 && ph.data_page_header_v2) {
      n = ph.data_page_header_v2->num_values;
      enc = ph.data_page_header_v2->encoding;
    } else {
      continue;
    }
    if (n < 0 || n > kMaxPageValues) break;
    bool whole = true;
    if (window) {
      const int64_t rows = ph.data_page_header_v2 ? ph.data_page_header_v2->num_rows : n;
      if (rows < 0 || rows > n) break;
      const int64_t from = std::max(row_at, window->first), to = std::min(row_at + rows, window->first + window->count);
      row_at += rows;
      if (to <= from) {
        if (row_at >= window->first + window->count) break;
        continue;
      }
      whole = to - from == rows;
      n = to - from;
    }
    h.levels += static_cast<uint64_t>(n);
    if (whole && enc == Encoding::Plain && ph.uncompressed_page_size > 0) h.plain_bytes += static_cast<uint64_t>(ph.uncompressed_page_size);
  }
  h.levels = std::min(h.levels, static_cast<uint64_t>(num_values));
  return h;
}

// Sets room aside in the chunk's level and value buffers for what its headers announce, so that
// they are filled in place instead of regrowing page by page. What is set aside stays within a
// fixed multiple of the chunk's stored bytes and within what the read may still decode; a chunk
// that announces more simply grows past it as its pages are decoded and charged. A window over
// all `rows` rows of the group is set room for as the whole read it amounts to.
void reserve_for_chunk(std::span<const uint8_t> chunk, const ColumnMetaData& meta, const LeafColumn& leaf,
                       const DecodeBudget& budget, std::optional<RowWindow> window, int64_t rows,
                       std::vector<uint8_t>& def, std::vector<uint8_t>& rep, Values& values) {
  if (window && window->first == 0 && window->count == rows) window.reset();
  // A window of a list column keeps a part of pages it cannot tell from their headers.
  if (window && leaf.max_rep > 0) return;
  const ChunkHint h = hint_of(chunk, meta.num_values, window);
  uint64_t room = std::min<uint64_t>(budget.left(), 256 * uint64_t{chunk.size()} + (uint64_t{1} << 20));
  auto take = [&](uint64_t bytes) {
    if (bytes > room) return false;
    room -= bytes;
    return true;
  };
  const size_t levels = static_cast<size_t>(h.levels);
  if (leaf.max_def > 0 && take(levels)) def.reserve(levels);
  if (leaf.max_rep > 0 && take(levels)) rep.reserve(levels);
  if (values.is_byte_array()) {
    if (take(uint64_t{levels + 1} * sizeof(int64_t))) values.offsets.reserve(levels + 1);
    if (take(h.plain_bytes)) values.data.reserve(static_cast<size_t>(h.plain_bytes));
  } else if (values.width > 0 && levels <= room / values.width && take(uint64_t{levels} * values.width)) {
    values.fixed.reserve(levels * values.width);
  }
}

// Budget taken for the page being decoded, given back when the page is done.
class PageLease {
 public:
  explicit PageLease(DecodeBudget& budget) : budget_(budget) {}
  ~PageLease() { budget_.give_back(taken_); }
  PageLease(const PageLease&) = delete;
  PageLease& operator=(const PageLease&) = delete;
  std::expected<void, ParquetError> take(Codec codec, int64_t size) {
    if (codec == Codec::Uncompressed || size <= 0) return {};
    if (auto t = budget_.take(static_cast<uint64_t>(size)); !t) return t;
    taken_ += static_cast<uint64_t>(size);
    return {};
  }

 private:
  DecodeBudget& budget_;
  uint64_t taken_ = 0;
};

// The values of a page that a read keeps: [skip, skip + take) of the `n` it holds (a row
// window keeps a part of the pages at its ends). Every value of the page is checked; only the
// kept ones are charged to the budget and copied out.
struct Keep {
  size_t skip = 0;
  size_t take = SIZE_MAX;
  static Keep all() { return {}; }
  size_t end(size_t n) const { return skip + std::min(take, n - std::min(skip, n)); }
};

// With `in_page` (byte arrays only, into values holding none yet) the kept values are checked and
// charged alike but left in the page: `*in_page` is set to the first one's length prefix.
std::expected<size_t, ParquetError> decode_plain(std::span<const uint8_t> in, size_t n, Values& out,
                                                 DecodeBudget& budget, Keep keep = Keep::all(),
                                                 const uint8_t** in_page = nullptr) {
  const size_t first = std::min(keep.skip, n), last = keep.end(n), kept = last - first;
  if (out.type == PhysicalType::Boolean) {
    if ((n + 7) / 8 > in.size()) return corrupt("boolean values past the page end");
    if (auto t = budget.take(kept); !t) return std::unexpected(t.error());
    const size_t at = out.fixed.size();
    grow(out.fixed, kept);
    out.fixed.resize(at + kept);
    for (size_t i = first; i < last; ++i) out.fixed[at + i - first] = static_cast<uint8_t>((in[i / 8] >> (i % 8)) & 1);
    out.count += kept;
    return (n + 7) / 8;
  }
  if (out.is_byte_array()) {
    // The lengths first: every value must lie inside the page, and the kept values are charged
    // to the budget at once before any is copied (failing at the same value as a charge per
    // value would). The output is sized once and the values copied straight into it.
    size_t pos = 0, from = 0;
    uint64_t charge = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i == first) from = pos;
      if (in.size() - pos < 4) return corrupt("byte array length past the page end");
      uint32_t len;
      std::memcpy(&len, in.data() + pos, 4);
      pos += 4;
      if (len > in.size() - pos) return corrupt("byte array past the page end");
      if (i >= first && i < last) {
        charge += uint64_t{len} + sizeof(int64_t);
        if (charge > budget.left()) return std::unexpected(budget.take(charge).error());
      }
      pos += len;
    }
    const size_t bytes = static_cast<size_t>(charge - kept * sizeof(int64_t));
    if (auto t = budget.take(charge); !t) return std::unexpected(t.error());
    if (in_page) {
      *in_page = in.data() + from;
      out.count += kept;
      return pos;
    }
    grow(out.data, bytes);
    grow(out.offsets, kept);
    size_t at = out.data.size();
    out.data.resize(at + bytes);
    const size_t o = out.offsets.size();
    out.offsets.resize(o + kept);
    uint8_t* dst = out.data.data();
    int64_t* offsets = out.offsets.data() + o;
    for (size_t i = 0, p = from; i < kept; ++i) {
      uint32_t len;
      std::memcpy(&len, in.data() + p, 4);
      p += 4;
      if (len > 0) std::memcpy(dst + at, in.data() + p, len);  // an empty buffer may have no data
      at += len;
      offsets[i] = static_cast<int64_t>(at);
      p += len;
    }
    out.count += kept;
    return pos;
  }
  if (out.width == 0) return corrupt("zero-width values");
  if (n > in.size() / out.width) return corrupt("values past the page end");
  if (auto t = budget.take(kept, out.width); !t) return std::unexpected(t.error());
  grow(out.fixed, kept * out.width);
  const size_t at = out.fixed.size();
  out.fixed.resize(at + kept * out.width);
  if (kept > 0) std::memcpy(out.fixed.data() + at, in.data() + first * out.width, kept * out.width);
  out.count += kept;
  return n * out.width;
}

std::expected<void, ParquetError> decode_values(std::span<const uint8_t> in, Encoding enc, size_t n,
                                                const std::optional<Values>& dict, Values& out,
                                                DecodeBudget& budget, Keep keep = Keep::all(),
                                                const uint8_t** in_page = nullptr) {
  const size_t first = std::min(keep.skip, n), last = keep.end(n), kept = last - first;
  switch (enc) {
    case Encoding::Plain: {
      auto r = decode_plain(in, n, out, budget, keep, in_page);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (!dict) return corrupt("dictionary-encoded page without a dictionary");
      if (in.empty()) return corrupt("dictionary page data without bit width");
      std::vector<uint32_t> idx;
      if (auto t = budget.take(n, sizeof(uint32_t)); !t) return std::unexpected(t.error());
      idx.reserve(n);
      if (auto r = rle::decode(in.subspan(1), in[0], n, idx); !r) return r;
      budget.give_back(n * sizeof(uint32_t));
      // Every reference is a copy of its entry: a huge entry named many times runs out of the
      // budget here, before anything is copied.
      const uint64_t per_value = out.is_byte_array() ? sizeof(int64_t) : 0;
      uint64_t bytes = 0, charge = 0;
      for (size_t k = 0; k < idx.size(); ++k) {
        const uint32_t i = idx[k];
        if (i >= dict->count) return corrupt(fmt::format("dictionary index {} beyond {} entries", i, dict->count));
        if (k < first || k >= last) continue;
        bytes += dict->at(i).size();
        charge += dict->at(i).size() + per_value;
        if (charge > budget.left()) return std::unexpected(budget.take(charge).error());
      }
      if (auto t = budget.take(charge); !t) return std::unexpected(t.error());
      // Sized once, then every kept reference copied straight into place.
      ByteBuffer& dst = out.is_byte_array() ? out.data : out.fixed;
      grow(dst, bytes);
      size_t at = dst.size();
      dst.resize(at + bytes);
      size_t o = out.offsets.size();
      if (out.is_byte_array()) {
        grow(out.offsets, kept);
        out.offsets.resize(o + kept);
      }
      // Fixed-width entries of the common widths are copied at a width known here (an inlined
      // move rather than a call per value: label ids, timestamps).
      auto copy_fixed = [&]<size_t W>() {
        for (size_t k = first; k < last; ++k, at += W) std::memcpy(dst.data() + at, dict->fixed.data() + size_t{idx[k]} * W, W);
      };
      if (!out.is_byte_array() && dict->width == 4) {
        copy_fixed.template operator()<4>();
      } else if (!out.is_byte_array() && dict->width == 8) {
        copy_fixed.template operator()<8>();
      } else {
        for (size_t k = first; k < last; ++k) {
          std::string_view entry = dict->at(idx[k]);
          if (!entry.empty()) std::memcpy(dst.data() + at, entry.data(), entry.size());
          at += entry.size();
          if (out.is_byte_array()) out.offsets[o++] = static_cast<int64_t>(at);
        }
      }
      out.count += kept;
      return {};
    }
    case Encoding::Rle: {
      if (out.type != PhysicalType::Boolean) break;
      if (in.size() < 4) return corrupt("RLE boolean length missing");
      uint32_t len;
      std::memcpy(&len, in.data(), 4);
      if (len > in.size() - 4) return corrupt("RLE boolean run past the page end");
      std::vector<uint32_t> bits;
      if (auto t = budget.take(n, 1 + sizeof(uint32_t)); !t) return std::unexpected(t.error());
      if (auto r = rle::decode(in.subspan(4, len), 1, n, bits); !r) return r;
      budget.give_back(n * sizeof(uint32_t) + (n - kept));
      grow(out.fixed, kept);
      for (size_t k = first; k < last; ++k) out.fixed.push_back(static_cast<uint8_t>(bits[k]));
      out.count += kept;
      return {};
    }
    default: break;
  }
  return Err(ParquetError::unsupported(fmt::format("value encoding {}", static_cast<int>(enc))));
}

// The rows of a data page as its header tells them: a version 2 page's num_rows, a version 1
// page's value count when the column does not repeat (one level a row); none otherwise.
std::optional<int64_t> header_rows(const PageHeader& h, const LeafColumn& leaf) {
  if (h.type == PageType::DataPageV2 && h.data_page_header_v2) return h.data_page_header_v2->num_rows;
  if (h.type == PageType::DataPage && h.data_page_header && leaf.max_rep == 0) return h.data_page_header->num_values;
  return std::nullopt;
}

// The level count a data page's header announces (0 for other pages and headers without it).
int64_t header_values(const PageHeader& h) {
  if (h.type == PageType::DataPageV2 && h.data_page_header_v2) return h.data_page_header_v2->num_values;
  if (h.type == PageType::DataPage && h.data_page_header) return h.data_page_header->num_values;
  return 0;
}

// The page at `pos` of a chunk, its body checked to lie inside the chunk; `pos` moves past it.
struct Page {
  PageHeader header;
  std::span<const uint8_t> body;
};
std::expected<Page, ParquetError> next_page(std::span<const uint8_t> chunk, size_t& pos) {
  if (pos >= chunk.size()) return corrupt("column chunk ends before its values");
  auto hp = decode_page_header(chunk.subspan(pos));
  if (!hp) return std::unexpected(hp.error());
  pos += hp->second;
  const int64_t size = hp->first.compressed_page_size;
  if (size < 0 || static_cast<size_t>(size) > chunk.size() - pos) return corrupt("page beyond its column chunk");
  Page page{std::move(hp->first), chunk.subspan(pos, static_cast<size_t>(size))};
  pos += page.body.size();
  return page;
}

bool is_data_page(const PageHeader& h) { return h.type == PageType::DataPage || h.type == PageType::DataPageV2; }

// Rows started in levels [from, to) of a decoded chunk: one a level for a flat column, one a
// repetition level 0 for a list.
int64_t rows_in_levels(const Decoded& d, const LeafColumn& leaf, int64_t from, int64_t to) {
  if (leaf.max_rep == 0) return to - from;
  return std::count(d.rep.begin() + from, d.rep.begin() + to, uint8_t{0});
}

// Where a windowed decode landed: the decoded pages start at row `first_row` of the group;
// `levels_seen` counts the levels of every page passed, decoded or not; `at_end` tells whether
// the chunk was read to its last page.
struct WindowedDecode {
  int64_t first_row = 0;
  int64_t levels_seen = 0;
  bool at_end = false;
};

// The bytes of a chunk's data pages decompressed ahead, by the pages' order among its data pages;
// none where a page was not (decode_pages then decompresses it in its turn).
using PagesAhead = std::vector<std::optional<ByteBuffer>>;

// Decompresses the chunk's data pages on `lanes`, as decode_pages would decompress them, up to
// kPagesAheadBytes: headers are read as decode_pages reads them, and anything it would refuse
// (a bad header, a page size out of range, frames that do not decode to the page's size) ends
// the walk or leaves the page out, for decode_pages to meet in its turn. Nothing here fails.
PagesAhead decompress_ahead(std::span<const uint8_t> chunk, const ColumnMetaData& meta, const PageLanes& lanes) {
  if (meta.codec != Codec::Zstd) return {};
  struct Compressed {
    std::span<const uint8_t> in;
    int64_t size = -1;  // -1: nothing to decompress ahead
  };
  std::vector<Compressed> pages;
  size_t pos = 0;
  int64_t levels = 0;
  uint64_t total = 0;
  while (levels < meta.num_values) {
    auto page = next_page(chunk, pos);
    if (!page) break;
    const PageHeader& h = page->header;
    if (!is_data_page(h)) continue;
    if (h.type == PageType::DataPage && !h.data_page_header) break;
    if (h.type == PageType::DataPageV2 && !h.data_page_header_v2) break;
    Compressed c;
    if (h.type == PageType::DataPage) {
      c = Compressed{page->body, h.uncompressed_page_size};
    } else if (const auto& v2 = *h.data_page_header_v2; v2.is_compressed) {
      const int64_t rl = v2.repetition_levels_byte_length, dl = v2.definition_levels_byte_length;
      if (rl < 0 || dl < 0 || rl + dl > static_cast<int64_t>(page->body.size())) break;
      c = Compressed{page->body.subspan(static_cast<size_t>(rl + dl)), static_cast<int64_t>(h.uncompressed_page_size) - rl - dl};
    }
    if (c.size > kMaxPageBytes || total + static_cast<uint64_t>(std::max<int64_t>(c.size, 0)) > kPagesAheadBytes) break;
    if (c.size >= 0) total += static_cast<uint64_t>(c.size);
    pages.push_back(c);
    const int64_t n = header_values(h);
    if (n < 0) break;
    levels += n;
  }
  if (pages.size() < 2) return {};
  PagesAhead out(pages.size());
  lanes(pages.size(), [&](size_t i) {
    const Compressed& c = pages[i];
    if (c.size < 0) return;
    thread_local zstd::Decompressor zstd;  // a decoder context per thread, kept from page to page
    ByteBuffer buffer;
    auto got = zstd.decompress_into(c.in, static_cast<uint64_t>(c.size), buffer);
    if (got && got->size() == static_cast<size_t>(c.size) && (c.size == 0 || got->data() == buffer.data())) {
      out[i] = std::move(buffer);
    }
  });
  return out;
}

// Decodes the chunk's pages; with a `window`, only those that may hold its rows (see
// read_column_chunk), and `where` tells what was passed over.
// With `reuse`, the levels and values are decoded into the buffers `scratch` keeps (their
// capacity reused, their contents dropped); the caller hands them back when done with them.
// Then the byte arrays of a first PLAIN data page are left in the page (Decoded::in_page),
// copied out only when a further page is decoded: a window inside one page, which is what a
// walk a page at a time reads, is visited where it was decompressed.
// `rows` is the group's row count, for setting room aside (reserve_for_chunk).
std::expected<Decoded, ParquetError> decode_pages(std::span<const uint8_t> chunk, const ColumnMetaData& meta,
                                                  const LeafColumn& leaf, DecodeBudget& budget, PageScratch& scratch,
                                                  int64_t rows, const std::optional<RowWindow>& window = std::nullopt,
                                                  WindowedDecode* where = nullptr, bool reuse = false,
                                                  PagesAhead* ahead = nullptr) {
  Decoded d{{}, {}, 0, Values(leaf.physical, leaf.type_length)};
  if (reuse) {
    d.def = std::move(scratch.levels);
    d.def.clear();
    d.values.fixed = std::move(scratch.values.fixed);
    d.values.fixed.clear();
    d.values.data = std::move(scratch.values.data);
    d.values.data.clear();
    d.values.offsets = std::move(scratch.values.offsets);
    d.values.offsets.assign(1, 0);
  }
  if (leaf.physical == PhysicalType::Int96) return Err(ParquetError::unsupported("INT96 columns"));
  if (d.values.width == 0 && !d.values.is_byte_array()) return corrupt("fixed-length column of width 0");
  if (meta.num_values < 0 || meta.num_values > kMaxChunkValues) return corrupt("chunk value count out of range");
  reserve_for_chunk(chunk, meta, leaf, budget, window, rows, d.def, d.rep, d.values);
  std::optional<Values> dict;
  zstd::Decompressor& zstd = scratch.zstd;
  ByteBuffer& raw = scratch.page;  // the decompressed page, reused from page to page
  size_t pos = 0;
  const int def_bw = rle::bit_width(static_cast<uint64_t>(leaf.max_def));
  const int rep_bw = rle::bit_width(static_cast<uint64_t>(leaf.max_rep));
  // Levels of the pages passed over by a window, and the rows before the next page while every
  // page so far told its rows.
  int64_t skipped_levels = 0;
  int64_t row_at = 0;
  bool rows_known = true;
  bool started = false;
  // Levels of the pages decoded, whole (a window may keep a part of them in `d`).
  int64_t decoded_levels = 0;
  // The data pages met so far: the index of the next one's bytes in `ahead`.
  size_t data_pages = 0;
  // Whether this data page's values were decompressed into `raw`.
  bool values_in_raw = false;
  // The bytes of this data page once uncompressed: decompressed ahead, or now.
  auto data_page_bytes = [&](std::span<const uint8_t> in, int64_t size) -> std::expected<std::span<const uint8_t>, ParquetError> {
    if (ahead && data_pages - 1 < ahead->size() && (*ahead)[data_pages - 1]) {
      return std::span<const uint8_t>((*ahead)[data_pages - 1]->data(), static_cast<size_t>(size));
    }
    values_in_raw = meta.codec == Codec::Zstd;
    return page_bytes(zstd, meta.codec, in, size, raw);
  };
  while (skipped_levels + decoded_levels < meta.num_values) {
    auto page = next_page(chunk, pos);
    if (!page) return std::unexpected(page.error());
    const PageHeader& h = page->header;
    const std::span<const uint8_t> body = page->body;
    // The part of this data page a window keeps, as levels [cut_from, cut_to) of the page: for
    // a column that does not repeat a level is a row, so the page is cut to the window as it is
    // decoded and only the window's values are copied out. Unset: the page is kept whole.
    std::optional<std::pair<int64_t, int64_t>> cut;
    if (window && rows_known && is_data_page(h)) {
      const std::optional<int64_t> page_rows = header_rows(h, leaf);
      if (!page_rows) {
        rows_known = false;
      } else {
        if (started && row_at >= window->first + window->count) break;  // past the window
        const int64_t n = header_values(h);
        // Every row takes at least one level.
        if (*page_rows < 0 || *page_rows > n) return corrupt(fmt::format("page row count {} out of range", *page_rows));
        if (!started && row_at + *page_rows <= window->first) {
          if (n < 0 || n > kMaxPageValues || n > meta.num_values - skipped_levels) {
            return corrupt(fmt::format("page value count {} out of range", n));
          }
          skipped_levels += n;
          row_at += *page_rows;
          continue;
        }
        row_at += *page_rows;
        if (leaf.max_rep == 0) {
          const int64_t page_first = row_at - *page_rows;
          const int64_t from = std::clamp(window->first - page_first, int64_t{0}, *page_rows);
          const int64_t to = std::clamp(window->first + window->count - page_first, from, *page_rows);
          cut.emplace(from, to);
        }
      }
      if (!started && where) where->first_row = row_at - page_rows.value_or(0) + (cut ? cut->first : 0);
      started = true;
    }
    copy_out_of_page(d);  // before the page buffer takes this page
    // The page's CRC-32, when it carries one, covers the bytes after its header as stored.
    if (h.crc && static_cast<uint32_t>(*h.crc) != static_cast<uint32_t>(crc32_z(0, body.data(), body.size()))) {
      return corrupt("page checksum mismatch");
    }
    PageLease lease(budget);
    if (h.type == PageType::DictionaryPage) {
      if (!h.dictionary_page_header) return corrupt("dictionary page without its header");
      if (dict) return corrupt("second dictionary page");
      int32_t n = h.dictionary_page_header->num_values;
      if (n < 0 || n > kMaxPageValues) return corrupt("dictionary size out of range");
      if (auto t = lease.take(meta.codec, h.uncompressed_page_size); !t) return std::unexpected(t.error());
      auto dict_bytes = page_bytes(zstd, meta.codec, body, h.uncompressed_page_size, raw);
      if (!dict_bytes) return std::unexpected(dict_bytes.error());
      Values v(leaf.physical, leaf.type_length);
      auto r = decode_plain(*dict_bytes, static_cast<size_t>(n), v, budget);
      if (!r) return std::unexpected(r.error());
      dict = std::move(v);
      continue;
    }
    if (h.type != PageType::DataPage && h.type != PageType::DataPageV2) continue;
    ++data_pages;
    values_in_raw = false;

    int64_t n = 0;
    std::span<const uint8_t> rep_bytes, def_bytes, value_bytes;
    Encoding enc;
    if (h.type == PageType::DataPage) {
      if (!h.data_page_header) return corrupt("data page without its header");
      n = h.data_page_header->num_values;
      enc = h.data_page_header->encoding;
      if (auto t = lease.take(meta.codec, h.uncompressed_page_size); !t) return std::unexpected(t.error());
      auto dr = data_page_bytes(body, h.uncompressed_page_size);
      if (!dr) return std::unexpected(dr.error());
      std::span<const uint8_t> rest = *dr;
      auto take_levels = [&](int bw) -> std::expected<std::span<const uint8_t>, ParquetError> {
        if (bw == 0) return std::span<const uint8_t>();
        if (rest.size() < 4) return corrupt("level length past the page end");
        uint32_t len;
        std::memcpy(&len, rest.data(), 4);
        if (len > rest.size() - 4) return corrupt("levels past the page end");
        auto out = rest.subspan(4, len);
        rest = rest.subspan(4 + len);
        return out;
      };
      auto r = take_levels(rep_bw);
      if (!r) return std::unexpected(r.error());
      rep_bytes = *r;
      auto df = take_levels(def_bw);
      if (!df) return std::unexpected(df.error());
      def_bytes = *df;
      value_bytes = rest;
    } else {
      if (!h.data_page_header_v2) return corrupt("data page v2 without its header");
      const auto& v2 = *h.data_page_header_v2;
      n = v2.num_values;
      enc = v2.encoding;
      int64_t rl = v2.repetition_levels_byte_length, dl = v2.definition_levels_byte_length;
      if (rl < 0 || dl < 0 || rl + dl > static_cast<int64_t>(body.size())) return corrupt("levels beyond the page");
      rep_bytes = body.subspan(0, static_cast<size_t>(rl));
      def_bytes = body.subspan(static_cast<size_t>(rl), static_cast<size_t>(dl));
      auto compressed = body.subspan(static_cast<size_t>(rl + dl));
      if (v2.is_compressed && meta.codec != Codec::Uncompressed) {
        const int64_t size = static_cast<int64_t>(h.uncompressed_page_size) - rl - dl;
        if (auto t = lease.take(meta.codec, size); !t) return std::unexpected(t.error());
        auto dr = data_page_bytes(compressed, size);
        if (!dr) return std::unexpected(dr.error());
        value_bytes = *dr;
      } else {
        value_bytes = compressed;
      }
    }
    if (n < 0 || n > kMaxPageValues || n > meta.num_values - skipped_levels - decoded_levels) {
      return corrupt(fmt::format("page value count {} out of range", n));
    }
    size_t non_null = static_cast<size_t>(n);
    Keep keep;  // the values of the page kept: those of the cut's levels
    // Levels are kept for the whole chunk, one byte each.
    const uint64_t level_kinds = (leaf.max_rep > 0) + (leaf.max_def > 0);
    if (auto t = budget.take(static_cast<uint64_t>(n), level_kinds); !t) return std::unexpected(t.error());
    if (leaf.max_rep > 0) {
      if (auto r = rle::decode(rep_bytes, rep_bw, static_cast<size_t>(n), d.rep); !r) return std::unexpected(r.error());
    }
    if (cut) keep = Keep{static_cast<size_t>(cut->first), static_cast<size_t>(cut->second - cut->first)};
    if (leaf.max_def > 0) {
      const size_t before = d.def.size();
      if (auto r = rle::decode(def_bytes, def_bw, static_cast<size_t>(n), d.def); !r) return std::unexpected(r.error());
      non_null = 0;
      size_t non_null_before_cut = 0, non_null_in_cut = 0;
      for (size_t i = before; i < d.def.size(); ++i) {
        if (d.def[i] > leaf.max_def) return corrupt("definition level above its maximum");
        const bool value = d.def[i] == leaf.max_def;
        non_null += value;
        if (cut) {
          const auto at = static_cast<int64_t>(i - before);
          if (at < cut->first) non_null_before_cut += value;
          else if (at < cut->second) non_null_in_cut += value;
        }
      }
      if (cut) {
        keep = Keep{non_null_before_cut, non_null_in_cut};
        d.def.erase(d.def.begin() + static_cast<ptrdiff_t>(before) + cut->second, d.def.end());
        d.def.erase(d.def.begin() + static_cast<ptrdiff_t>(before), d.def.begin() + static_cast<ptrdiff_t>(before) + cut->first);
      }
    }
    // A page of one value that fills it may keep its bytes for the value (leave_in_page).
    const bool alone = !reuse && values_in_raw && non_null == 1 && value_bytes.size() >= kLeftInPageBytes &&
                       raw.capacity() - value_bytes.size() <= kPageSlackBytes;
    const bool leave = (reuse || alone) && enc == Encoding::Plain && d.values.is_byte_array() && d.values.count == 0;
    if (auto r = decode_values(value_bytes, enc, non_null, dict, d.values, budget, keep, leave ? &d.in_page : nullptr); !r) {
      return std::unexpected(r.error());
    }
    if (alone) leave_in_page(d, raw, budget);
    if (window && rows_known) {
      // A page that was counted by its header must hold what the header says: the rows of
      // the pages before the window were taken from their headers alone.
      const int64_t got = cut ? n : rows_in_levels(d, leaf, d.level_count, d.level_count + n);
      const int64_t told = *header_rows(h, leaf);
      if (got != told) return corrupt(fmt::format("page of {} rows holds {}", told, got));
    }
    d.level_count += cut ? cut->second - cut->first : n;
    decoded_levels += n;
    if (ahead && data_pages - 1 < ahead->size()) (*ahead)[data_pages - 1].reset();  // its values are copied out
  }
  for (uint8_t r : d.rep) {
    if (r > leaf.max_rep) return corrupt("repetition level above its maximum");
  }
  if (where) {
    where->levels_seen = skipped_levels + decoded_levels;
    where->at_end = where->levels_seen == meta.num_values;
    if (!started) where->first_row = row_at;
  }
  return d;
}

// Keeps rows [from, from + count) of the decoded rows (counted from the first decoded level):
// their levels and their values.
void keep_rows(Decoded& d, const LeafColumn& leaf, int64_t from, int64_t count) {
  if (leaf.max_rep == 0 && from == 0 && count == d.level_count) return;  // cut to the window already
  copy_out_of_page(d);
  auto level_of_row = [&](int64_t row) -> int64_t {
    if (leaf.max_rep == 0) return row;
    int64_t seen = 0;
    for (int64_t i = 0; i < d.level_count; ++i) {
      if (d.rep[static_cast<size_t>(i)] == 0 && seen++ == row) return i;
    }
    return d.level_count;
  };
  const int64_t la = level_of_row(from), lb = level_of_row(from + count);
  auto value_of_level = [&](int64_t level) -> size_t {
    if (leaf.max_def == 0) return static_cast<size_t>(level);
    return static_cast<size_t>(std::count(d.def.begin(), d.def.begin() + level, static_cast<uint8_t>(leaf.max_def)));
  };
  const size_t va = value_of_level(la), vb = value_of_level(lb);
  auto cut = [&](auto& v, size_t a, size_t b) {
    if (v.empty()) return;
    v.erase(v.begin() + static_cast<ptrdiff_t>(b), v.end());
    v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(a));
  };
  cut(d.def, static_cast<size_t>(la), static_cast<size_t>(lb));
  cut(d.rep, static_cast<size_t>(la), static_cast<size_t>(lb));
  d.level_count = lb - la;
  Values& v = d.values;
  if (v.is_byte_array()) {
    const int64_t base = v.offsets[va];
    cut(v.data, static_cast<size_t>(base), static_cast<size_t>(v.offsets[vb]));
    v.offsets.erase(v.offsets.begin() + static_cast<ptrdiff_t>(vb) + 1, v.offsets.end());
    v.offsets.erase(v.offsets.begin(), v.offsets.begin() + static_cast<ptrdiff_t>(va));
    for (int64_t& o : v.offsets) o -= base;
  } else {
    cut(v.fixed, va * v.width, vb * v.width);
  }
  v.count = vb - va;
}

// Builds a leaf array of `slots` slots; `valid` (empty: all valid) marks slots that take the
// next value.
// Whether `v` holds one value for each of `slots` slots that `valid` (empty: all valid) marks.
std::expected<void, ParquetError> check_value_count(const Values& v, const std::vector<uint8_t>& valid, int64_t slots) {
  int64_t want = valid.empty() ? slots : 0;
  for (uint8_t b : valid) want += b;
  if (want != static_cast<int64_t>(v.count)) {
    return corrupt(fmt::format("{} values for {} non-null slots", v.count, want));
  }
  return {};
}

std::expected<ArrayPtr, ParquetError> leaf_array(const DataType& t, Values& v, const std::vector<uint8_t>& valid,
                                                 int64_t slots, DecodeBudget& budget) {
  const bool all_valid = valid.empty();
  if (auto ok = check_value_count(v, valid, slots); !ok) return std::unexpected(ok.error());
  // What the array needs beyond the decoded values, which it takes over: validity, offsets,
  // booleans and the zeros of null slots of fixed-width values.
  uint64_t bits = (static_cast<uint64_t>(slots) + 7) / 8;
  uint64_t extra = all_valid ? 0 : bits;
  if (t.id() == TypeId::Boolean) extra += bits;
  else if (v.is_byte_array()) extra += (static_cast<uint64_t>(slots) + 1) * (t.id() == TypeId::LargeUtf8 ? 8 : 4);
  if (auto r = budget.take(extra); !r) return std::unexpected(r.error());
  if (!all_valid && !t.is_nested() && t.fixed_width() > 0) {
    if (auto r = budget.take(static_cast<uint64_t>(slots), static_cast<uint64_t>(t.fixed_width())); !r) return std::unexpected(r.error());
  }
  std::vector<uint8_t> bitmap;
  if (!all_valid) {
    bitmap.assign(static_cast<size_t>((slots + 7) / 8), 0);
    for (int64_t i = 0; i < slots; ++i) {
      if (valid[static_cast<size_t>(i)]) bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  auto mismatch = [&]() {
    return Err(ParquetError::unsupported(fmt::format("column stored as physical type {} read as {}",
                                                     static_cast<int>(v.type), t.to_string())));
  };
  std::vector<Bytes> buffers;
  size_t next = 0;
  switch (t.id()) {
    case TypeId::Boolean: {
      if (v.type != PhysicalType::Boolean) return mismatch();
      std::vector<uint8_t> bits(static_cast<size_t>((slots + 7) / 8), 0);
      for (int64_t i = 0; i < slots; ++i) {
        if (!all_valid && !valid[static_cast<size_t>(i)]) continue;
        if (v.fixed[next++]) bits[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
      }
      buffers.push_back(Bytes(std::move(bits)));
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8: {
      if (!v.is_byte_array()) return mismatch();
      const bool large = t.id() == TypeId::LargeUtf8;
      if (!large && v.offsets.back() > std::numeric_limits<int32_t>::max()) {
        return Err(ParquetError::unsupported("byte array column above 2 GiB for 32-bit offsets"));
      }
      size_t w = large ? 8 : 4;
      // Every offset is written below: the first here, the others slot by slot.
      ByteBuffer offsets(static_cast<size_t>(slots + 1) * w);
      std::memset(offsets.data(), 0, w);
      int64_t cur = 0;
      for (int64_t i = 0; i < slots; ++i) {
        if (all_valid || valid[static_cast<size_t>(i)]) {
          cur = v.offsets[next + 1];
          ++next;
        }
        if (large) std::memcpy(offsets.data() + (i + 1) * 8, &cur, 8);
        else {
          int32_t c32 = static_cast<int32_t>(cur);
          std::memcpy(offsets.data() + (i + 1) * 4, &c32, 4);
        }
      }
      buffers.push_back(Bytes(std::move(offsets)));
      if (v.borrowed != nullptr) {
        buffers.push_back(v.borrowed_owner.slice(0, static_cast<size_t>(cur)));
      } else {
        v.data.resize(static_cast<size_t>(cur));
        buffers.push_back(Bytes(std::move(v.data)));
      }
      break;
    }
    default: {
      size_t w = static_cast<size_t>(t.fixed_width());
      if (t.is_nested() || w == 0 || w != v.width || v.is_byte_array() || v.type == PhysicalType::Boolean) return mismatch();
      if (all_valid) {
        v.fixed.resize(static_cast<size_t>(slots) * w);
        buffers.push_back(Bytes(std::move(v.fixed)));
      } else {
        std::vector<uint8_t> out(static_cast<size_t>(slots) * w, 0);
        for (int64_t i = 0; i < slots; ++i) {
          if (!valid[static_cast<size_t>(i)]) continue;
          std::memcpy(out.data() + i * w, v.fixed.data() + next * w, w);
          ++next;
        }
        buffers.push_back(Bytes(std::move(out)));
      }
      break;
    }
  }
  auto a = Array::make(t, slots, all_valid ? Bytes() : Bytes(std::move(bitmap)), std::move(buffers));
  if (!a) return corrupt(a.error().text());
  return *a;
}

// Cuts a windowed decode to the window's rows. The group's row count holds the whole chunk to
// account when it was read to its end, as for a whole read; the window then keeps its own rows
// of what was decoded.
std::expected<void, ParquetError> keep_window(Decoded& d, const LeafColumn& leaf, const TopColumn& top, int64_t rows,
                                              const RowWindow& window, const WindowedDecode& where) {
  const int64_t decoded_rows = rows_in_levels(d, leaf, 0, d.level_count);
  if (where.at_end) {
    if (!top.is_list && where.levels_seen != rows) {
      return corrupt(fmt::format("column {} has {} values for {} rows", leaf.name, where.levels_seen, rows));
    }
    if (top.is_list && where.first_row + decoded_rows != rows) {
      return corrupt(fmt::format("column {} has {} lists for {} rows", leaf.name, where.first_row + decoded_rows, rows));
    }
  }
  if (where.first_row > window.first || where.first_row + decoded_rows < window.first + window.count) {
    return corrupt("column chunk ends before its values");
  }
  keep_rows(d, leaf, window.first - where.first_row, window.count);
  return {};
}

// The validity flags of a column that does not repeat, decoded for `rows` rows: empty when every
// row holds a value, else one flag a row (the definition levels, turned into flags in place).
std::expected<std::vector<uint8_t>, ParquetError> flat_validity(Decoded& d, const LeafColumn& leaf,
                                                                const columnar::Field& field, int64_t rows) {
  if (d.level_count != rows) return corrupt(fmt::format("column {} has {} values for {} rows", leaf.name, d.level_count, rows));
  const uint32_t max_def = static_cast<uint32_t>(leaf.max_def);
  std::vector<uint8_t> valid;
  if (max_def > 0 && d.values.count != static_cast<size_t>(rows)) {
    valid = std::move(d.def);
    for (uint8_t& v : valid) v = v == max_def;
  }
  if (!field.nullable && !valid.empty()) return corrupt(fmt::format("nulls in required column {}", leaf.name));
  return valid;
}

}  // namespace

std::expected<void, ParquetError> visit_byte_array_window(std::span<const uint8_t> chunk, const ColumnMetaData& meta,
                                                          const LeafColumn& leaf, const TopColumn& top,
                                                          const columnar::Field& field, int64_t rows,
                                                          DecodeBudget& budget, RowWindow window,
                                                          PageScratch& scratch, const ByteArrayVisitor& visit) {
  if (window.first < 0 || window.count < 0 || window.first > rows || window.count > rows - window.first) {
    return Err(ParquetError::invalid_argument(
        fmt::format("row window of {} rows from row {} outside a row group of {} rows", window.count, window.first, rows)));
  }
  const TypeId type = field.type.id();
  if (top.is_list || (type != TypeId::Utf8 && type != TypeId::Binary && type != TypeId::LargeUtf8)) {
    return Err(ParquetError::invalid_argument(fmt::format("column {} is not a column of byte arrays", leaf.name)));
  }
  WindowedDecode where;
  auto decoded = decode_pages(chunk, meta, leaf, budget, scratch, rows, window, &where, true);
  if (!decoded) return std::unexpected(decoded.error());
  Decoded& d = *decoded;
  if (auto kept = keep_window(d, leaf, top, rows, window, where); !kept) return std::unexpected(kept.error());
  auto valid = flat_validity(d, leaf, field, window.count);
  if (!valid) return std::unexpected(valid.error());
  if (auto ok = check_value_count(d.values, *valid, window.count); !ok) return ok;
  if (!d.values.is_byte_array()) {
    return Err(ParquetError::unsupported(fmt::format("column stored as physical type {} read as {}",
                                                     static_cast<int>(d.values.type), field.type.to_string())));
  }
  size_t next = 0;
  const uint8_t* in_page = d.in_page;
  for (int64_t i = 0; i < window.count; ++i) {
    std::optional<std::string_view> value;
    if (valid->empty() || (*valid)[static_cast<size_t>(i)]) value = in_page ? next_plain_value(in_page) : d.values.at(next++);
    if (!visit(i, value)) break;
  }
  // The buffers go back to the scratch for the next visit (a visit that fails lets them go).
  scratch.levels = valid->capacity() > d.def.capacity() ? std::move(*valid) : std::move(d.def);
  scratch.values.fixed = std::move(d.values.fixed);
  scratch.values.data = std::move(d.values.data);
  scratch.values.offsets = std::move(d.values.offsets);
  return {};
}

std::expected<ArrayPtr, ParquetError> read_column_chunk(std::span<const uint8_t> chunk, const ColumnMetaData& meta,
                                                        const LeafColumn& leaf, const TopColumn& top,
                                                        const columnar::Field& field, int64_t rows,
                                                        DecodeBudget& budget, std::optional<RowWindow> window,
                                                        PageScratch* scratch, const PageLanes* lanes) {
  if (window && (window->first < 0 || window->count < 0 || window->first > rows || window->count > rows - window->first)) {
    return Err(ParquetError::invalid_argument(
        fmt::format("row window of {} rows from row {} outside a row group of {} rows", window->count, window->first, rows)));
  }
  WindowedDecode where;
  std::optional<PageScratch> own;
  if (!scratch) scratch = &own.emplace();
  PagesAhead ahead;
  if (lanes && *lanes && !window) ahead = decompress_ahead(chunk, meta, *lanes);
  auto decoded = decode_pages(chunk, meta, leaf, budget, *scratch, rows, window, &where, false, &ahead);
  if (!decoded) return std::unexpected(decoded.error());
  Decoded& d = *decoded;
  const uint32_t max_def = static_cast<uint32_t>(leaf.max_def);
  if (window) {
    auto kept = keep_window(d, leaf, top, rows, *window, where);
    if (!kept) return std::unexpected(kept.error());
    rows = window->count;
  }

  if (!top.is_list) {
    auto valid = flat_validity(d, leaf, field, rows);
    if (!valid) return std::unexpected(valid.error());
    return leaf_array(field.type, d.values, *valid, rows, budget);
  }

  // Lists: rep 0 starts a row; def below list_def is a null list, equal to it an empty list,
  // max_def a value and anything between a null element.
  const uint32_t list_def = top.nullable ? 1 : 0;
  // Offsets, list and element validity: at most 4 + 1 + 1 bytes per level.
  if (auto r = budget.take(static_cast<uint64_t>(d.level_count), 6); !r) return std::unexpected(r.error());
  // Sized once from what was charged: a row takes at least one level, an element exactly one.
  const size_t most_rows = static_cast<size_t>(std::min(rows, d.level_count));
  auto offsets = std::make_shared<std::vector<int32_t>>();
  offsets->reserve(most_rows + 1);
  offsets->push_back(0);
  std::vector<uint8_t> list_valid;
  list_valid.reserve(most_rows);
  std::vector<uint8_t> child_valid;
  child_valid.reserve(static_cast<size_t>(d.level_count));
  bool any_null_list = false, any_null_child = false;
  for (int64_t i = 0; i < d.level_count; ++i) {
    uint32_t def = d.def.empty() ? max_def : d.def[static_cast<size_t>(i)];
    uint32_t rep = d.rep[static_cast<size_t>(i)];
    if (rep == 0) {
      if (static_cast<int64_t>(list_valid.size()) == rows) return corrupt("more list rows than the row group holds");
      offsets->push_back(offsets->back());
      list_valid.push_back(def >= list_def);
      any_null_list |= def < list_def;
    } else if (list_valid.empty()) {
      return corrupt("list continues before its first row");
    }
    if (def > list_def) {
      if (offsets->back() == std::numeric_limits<int32_t>::max()) return corrupt("list too long");
      ++offsets->back();
      child_valid.push_back(def == max_def);
      any_null_child |= def != max_def;
    }
  }
  if (static_cast<int64_t>(list_valid.size()) != rows) {
    return corrupt(fmt::format("column {} has {} lists for {} rows", leaf.name, list_valid.size(), rows));
  }
  if (!field.nullable && any_null_list) return corrupt(fmt::format("null list in required column {}", field.name));
  const columnar::Field& child = field.type.child();
  if (!child.nullable && any_null_child) return corrupt(fmt::format("null element in column {}", field.name));
  std::vector<uint8_t> list_bitmap;
  if (any_null_list) {
    list_bitmap.assign(static_cast<size_t>((rows + 7) / 8), 0);
    for (int64_t i = 0; i < rows; ++i) {
      if (list_valid[static_cast<size_t>(i)]) list_bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  if (field.type.id() == TypeId::List) {
    if (!any_null_child) child_valid.clear();
    auto values = leaf_array(child.type, d.values, child_valid, offsets->back(), budget);
    if (!values) return std::unexpected(values.error());
    // The offsets become the array's buffer as they are, without a copy (trimmed first when
    // rows held several elements, so the buffer holds no more than it weighs).
    if (offsets->capacity() != offsets->size()) offsets->shrink_to_fit();
    const auto* raw = reinterpret_cast<const uint8_t*>(offsets->data());
    const size_t raw_size = offsets->size() * sizeof(int32_t);
    Bytes buffer = Bytes::adopt(std::move(offsets), raw, raw_size);
    auto a = Array::make(field.type, rows, Bytes(std::move(list_bitmap)), {std::move(buffer)}, {*values});
    if (!a) return corrupt(a.error().text());
    return *a;
  }
  // Fixed-size list: every non-null row holds exactly list_size elements; a null row gets
  // list_size null (or zero) child slots.
  const int64_t size = field.type.list_size();
  if (size > 0 && rows > kMaxChunkValues / size) {
    return Err(ParquetError::unsupported(fmt::format("fixed-size list column of {} x {} slots", rows, size)));
  }
  if (auto r = budget.take(static_cast<uint64_t>(rows * size), 2); !r) return std::unexpected(r.error());
  std::vector<uint8_t> slots_valid;
  slots_valid.reserve(static_cast<size_t>(rows * size));
  size_t k = 0;
  for (int64_t r = 0; r < rows; ++r) {
    int32_t len = (*offsets)[static_cast<size_t>(r + 1)] - (*offsets)[static_cast<size_t>(r)];
    if (!list_valid[static_cast<size_t>(r)]) {
      if (len != 0) return corrupt("null list with elements");
      slots_valid.insert(slots_valid.end(), static_cast<size_t>(size), 0);
      continue;
    }
    if (len != size) return corrupt(fmt::format("fixed-size list of {} elements holds {}", size, len));
    for (int64_t e = 0; e < size; ++e, ++k) slots_valid.push_back(child_valid.empty() ? 1 : child_valid[k]);
  }
  bool child_has_null = any_null_list || any_null_child;
  // A non-nullable child stores zeros under null lists; nulls inside are corrupt (checked above).
  std::vector<uint8_t> child_slots = child_has_null ? slots_valid : std::vector<uint8_t>();
  auto values = leaf_array(child.type, d.values, child_slots, rows * size, budget);
  if (!values) return std::unexpected(values.error());
  if (!child.nullable && (*values)->null_count() > 0) {
    // Rebuild without validity: null list rows keep their zero slots.
    auto a = Array::make(child.type, rows * size, Bytes(), (*values)->buffers());
    if (!a) return corrupt(a.error().text());
    values = *a;
  }
  auto a = Array::make(field.type, rows, Bytes(std::move(list_bitmap)), {}, {*values});
  if (!a) return corrupt(a.error().text());
  return *a;
}

std::expected<std::optional<std::vector<int64_t>>, ParquetError> data_page_rows(std::span<const uint8_t> chunk,
                                                                               const ColumnMetaData& meta,
                                                                               const LeafColumn& leaf) {
  if (meta.num_values < 0 || meta.num_values > kMaxChunkValues) return corrupt("chunk value count out of range");
  std::vector<int64_t> starts;
  int64_t levels = 0, row = 0;
  size_t pos = 0;
  while (levels < meta.num_values) {
    auto page = next_page(chunk, pos);
    if (!page) return std::unexpected(page.error());
    const PageHeader& h = page->header;
    if (!is_data_page(h)) continue;
    const std::optional<int64_t> page_rows = header_rows(h, leaf);
    if (!page_rows) return std::optional<std::vector<int64_t>>();
    const int64_t n = header_values(h);
    if (n < 0 || n > kMaxPageValues || n > meta.num_values - levels) {
      return corrupt(fmt::format("page value count {} out of range", n));
    }
    if (*page_rows < 0 || *page_rows > n) return corrupt(fmt::format("page row count {} out of range", *page_rows));
    starts.push_back(row);
    levels += n;
    row += *page_rows;
  }
  starts.push_back(row);
  return std::optional<std::vector<int64_t>>(std::move(starts));
}

}  // namespace velkor::platform::parquet
