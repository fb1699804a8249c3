// Opening and reading an edge table. `open` does all the checks a lookup depends on up front, so
// that lookups can then index sections directly; the property and LSN sections are hashed
// lazily, on first access, because many lookups never touch them, and a verified section is
// remembered so that the table is hashed at most once however often it is read.
#include "storage/sst/edges/reader.h"

#include "platform/runtime/no_throw.h"

#include <algorithm>
#include <cstring>

#include "storage/sst/errors.h"

namespace velkor::storage {

namespace enc = edges::encoding;
namespace fmt_ = edges::format;
using fmt_::SectionKind;

namespace {

// Whole section lengths are checked against counts with 64-bit arithmetic that cannot wrap:
// a count is compared with length / unit before any multiplication.
std::expected<void, StorageError> check_length(std::string_view section, uint64_t len, uint64_t count, uint64_t unit,
                                               std::string_view what) {
  if (count > len / unit) {
    if (count > UINT64_MAX / unit) return std::unexpected(sst_errors::count_overflow(what, count));
    return std::unexpected(sst_errors::section_length_mismatch(section, len, count * unit, what, count));
  }
  if (count * unit != len) {
    return std::unexpected(sst_errors::section_length_mismatch(section, len, count * unit, what, count));
  }
  return {};
}

// The flag of `row` in a Tombstones bitmap; open checked that the bitmap covers every row.
bool tombstone_bit(std::span<const uint8_t> bits, uint64_t row) { return (bits[row >> 3] >> (row & 7)) & 1; }

}  // namespace

const fmt_::SectionEntry* EdgeSstReader::first_of(SectionKind kind) const {
  for (const auto& e : sections_) {
    if (e.kind == static_cast<uint16_t>(kind)) return &e;
  }
  return nullptr;
}

std::expected<std::span<const uint8_t>, StorageError> EdgeSstReader::body_span(size_t i) const {
  const auto& e = sections_[i];
  if (!lazy_) return fmt_::section_body(bytes_.span(), e);
  LazyBodies& lazy = *lazy_;
  if (!lazy.ready[i].load(std::memory_order_acquire)) {
    std::lock_guard lock(lazy.fetch_mu);
    if (!lazy.ready[i].load(std::memory_order_acquire)) {
      // The footer placed the body inside the file's body area, so the range lies inside the object.
      auto got = lazy.source->read_range(e.offset, e.length);
      if (!got) return std::unexpected(StorageError(std::move(got.error())));
      lazy.bodies[i] = std::move(*got);
      lazy.ready[i].store(true, std::memory_order_release);
    }
  }
  // Once ready, a body is never replaced: the span stays valid while the reader lives.
  return lazy.bodies[i].span();
}

std::expected<platform::Bytes, StorageError> EdgeSstReader::body(size_t i) const {
  auto span = body_span(i);
  if (!span) return std::unexpected(span.error());
  if (!lazy_) return bytes_.slice(sections_[i].offset, sections_[i].length);
  return lazy_->bodies[i];
}

std::expected<std::span<const uint8_t>, StorageError> EdgeSstReader::verified_body(size_t i) const {
  // No Bytes handle is made here: lookups check several bodies each, and a handle's shared count
  // is one that every thread reading the table would bump.
  auto span = body_span(i);
  if (!span) return std::unexpected(span.error());
  if (verified_[i].load(std::memory_order_acquire)) return span;
  if (auto ok = fmt_::verify_body(*span, sections_[i]); !ok) return std::unexpected(ok.error());
  verified_[i].store(true, std::memory_order_release);
  return span;
}

std::expected<EdgeSstReader, StorageError> EdgeSstReader::open_unguarded(platform::Bytes bytes) {
  std::span<const uint8_t> file = bytes.span();
  EdgeSstReader r;
  auto header = fmt_::EdgeSstHeader::decode(file);
  if (!header) return std::unexpected(header.error());
  r.header_ = *header;
  auto footer = fmt_::read_footer(file);
  if (!footer) return std::unexpected(footer.error());
  r.tail_ = footer->tail;
  r.sections_ = std::move(footer->sections);
  r.object_size_ = bytes.size();
  r.bytes_ = std::move(bytes);
  return check_opened(std::move(r));
}

std::expected<EdgeSstReader, StorageError> EdgeSstReader::open_ranged_unguarded(std::shared_ptr<ObjectBlockSource> source) {
  namespace os = platform::objstore;
  const uint64_t size = source->size();
  if (size < fmt_::kHeaderSize) return std::unexpected(sst_errors::edge_header_truncated(size));
  // The end of the object, straight from the store: its answer tells the object's size, which
  // must be the catalogue's (the block source serves ranges of that size).
  auto get_end = [&](uint64_t n) -> std::expected<platform::Bytes, StorageError> {
    os::GetOptions options;
    options.range = os::GetRange::bounded(size - n, size);
    auto got = source->store()->get(source->key(), options);
    if (!got) return std::unexpected(StorageError(std::move(got.error())));
    if (got->meta.size != size) return std::unexpected(object_errors::too_large(source->key(), got->meta.size, size));
    if (got->bytes.size() != n) return std::unexpected(sst_errors::edge_footer_magic());
    return std::move(got->bytes);
  };
  auto end = get_end(std::min(size, kEndPrefetch));
  if (!end) return std::unexpected(end.error());
  if (end->size() >= fmt_::kTrailerSize) {
    const uint64_t footer_len = fmt_::footer_len_of(end->span());
    if (footer_len > end->size() && footer_len <= size) {
      end = get_end(footer_len);
      if (!end) return std::unexpected(end.error());
    }
  }
  auto footer = fmt_::read_footer_end(end->span(), size);
  if (!footer) return std::unexpected(footer.error());

  EdgeSstReader r;
  r.tail_ = footer->tail;
  r.sections_ = std::move(footer->sections);
  r.object_size_ = size;
  // The header, the bodies open checks and the row-indexed bodies every lookup reads, all in one
  // request: they lie back to back from the start (header, Keys, Offsets, Partners, Lsns,
  // Tombstones, the fence index), so their blocks are fetched as one run and each body is a
  // slice of it. Fetched on its first lookup instead, the Lsns body would straddle the run's
  // blocks and be copied out of them.
  std::vector<size_t> eager;
  std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, fmt_::kHeaderSize}};
  for (SectionKind k : {SectionKind::Keys, SectionKind::Offsets, SectionKind::Partners, SectionKind::Lsns,
                        SectionKind::Tombstones, SectionKind::FenceIndex}) {
    if (const auto* e = r.first_of(k)) {
      eager.push_back(static_cast<size_t>(e - r.sections_.data()));
      ranges.emplace_back(e->offset, e->length);
    }
  }
  auto got = source->read_ranges(ranges);
  if (!got) return std::unexpected(StorageError(std::move(got.error())));
  auto header = fmt_::EdgeSstHeader::decode((*got)[0].span());
  if (!header) return std::unexpected(header.error());
  r.header_ = *header;

  auto lazy = std::make_shared<LazyBodies>();
  lazy->source = std::move(source);
  lazy->ready = std::unique_ptr<std::atomic<bool>[]>(new std::atomic<bool>[r.sections_.size()]());
  lazy->bodies.resize(r.sections_.size());
  for (size_t j = 0; j < eager.size(); ++j) {
    lazy->bodies[eager[j]] = std::move((*got)[j + 1]);
    lazy->ready[eager[j]].store(true, std::memory_order_relaxed);
  }
  r.lazy_ = std::move(lazy);
  return check_opened(std::move(r));
}

std::expected<EdgeSstReader, StorageError> EdgeSstReader::check_opened(EdgeSstReader r) {
  r.verified_ = std::shared_ptr<std::atomic<bool>[]>(new std::atomic<bool>[r.sections_.size()]());

  auto width = enc::width_from_bits(r.tail_.offsets_bits);
  if (!width) return std::unexpected(sst_errors::offsets_bits(r.tail_.offsets_bits));
  r.width_ = *width;

  if (const auto* fe = r.first_of(SectionKind::FenceIndex)) {
    auto body = r.body(static_cast<size_t>(fe - r.sections_.data()));
    if (!body) return std::unexpected(body.error());
    auto fence = edges::FenceIndex::decode(body->span());
    if (!fence) return std::unexpected(fence.error());
    r.fence_ = std::move(*fence);
  }
  for (SectionKind k : {SectionKind::Keys, SectionKind::Offsets, SectionKind::Partners, SectionKind::Lsns}) {
    if (!r.first_of(k)) return std::unexpected(sst_errors::missing_mandatory_section(static_cast<uint16_t>(k)));
  }

  // Keys bound key_count by the bytes present before anything is sized from it.
  const uint64_t keys_len = r.first_of(SectionKind::Keys)->length;
  if (auto ok = check_length("Keys", keys_len, r.tail_.key_count, 16, "keys"); !ok) return std::unexpected(ok.error());
  if (r.fence_) {
    if (auto ok = r.fence_->check_against_keys(keys_len); !ok) return std::unexpected(ok.error());
  }

  r.cum_.reserve(r.tail_.key_count + 1);
  r.cum_.push_back(0);
  if (r.tail_.key_count > 0) {
    auto offsets = r.section(SectionKind::Offsets);
    if (!offsets) return std::unexpected(offsets.error());
    auto partners = r.section(SectionKind::Partners);
    if (!partners) return std::unexpected(partners.error());
    // When the body holds every entry the loop reads, entries are read in place, and a count of
    // one byte (nearly every count) as it stands; the checked readers take the rest and give the
    // loop's errors.
    const bool entries_fit = r.tail_.key_count <= offsets->size() / enc::entry_size(r.width_);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < r.tail_.key_count; ++i) {
      uint64_t at = 0;
      if (entries_fit) {
        at = enc::offset_in(*offsets, i, r.width_);
      } else {
        auto read = enc::read_offset(*offsets, i, r.width_);
        if (!read) return std::unexpected(read.error());
        at = *read;
      }
      uint64_t count = 0;
      if (at < partners->size() && (*partners)[at] < 0x80) {
        count = (*partners)[at];
      } else {
        auto read = enc::read_varint(*partners, at);
        if (!read) return std::unexpected(read.error());
        count = read->first;
      }
      if (count > UINT64_MAX - sum) return std::unexpected(sst_errors::cumulative_overflow());
      sum += count;
      r.cum_.push_back(sum);
    }
    if (sum != r.tail_.edge_count) return std::unexpected(sst_errors::cumulative_mismatch(sum, r.tail_.edge_count));
  } else if (r.tail_.edge_count != 0) {
    return std::unexpected(sst_errors::no_keys_but_edges(r.tail_.edge_count));
  }

  // Row-indexed bodies must hold every row the table claims.
  const uint64_t edges = r.tail_.edge_count;
  if (auto ok = check_length("Lsns", r.first_of(SectionKind::Lsns)->length, edges, 8, "edges"); !ok) {
    return std::unexpected(ok.error());
  }
  if (const auto* t = r.first_of(SectionKind::Tombstones)) {
    uint64_t want = edges / 8 + (edges % 8 != 0);
    if (t->length != want) return std::unexpected(sst_errors::section_length_mismatch("Tombstones", t->length, want, "edges", edges));
  }
  return r;
}

std::expected<std::span<const uint8_t>, StorageError> EdgeSstReader::section(SectionKind kind) const {
  const auto* e = first_of(kind);
  if (!e) return std::unexpected(sst_errors::missing_section(static_cast<uint16_t>(kind), ""));
  return verified_body(static_cast<size_t>(e - sections_.data()));
}

std::expected<EdgeSstReader::RowFlags, StorageError> EdgeSstReader::rows_of(uint64_t first, uint64_t n) const {
  if (first > tail_.edge_count || n > tail_.edge_count - first) {
    return std::unexpected(sst_errors::rows_outside_table(first, n, tail_.edge_count));
  }
  auto lsns = section(SectionKind::Lsns);
  if (!lsns) return std::unexpected(lsns.error());
  RowFlags rows;
  rows.lsns.reserve(n);
  for (uint64_t j = 0; j < n; ++j) rows.lsns.push_back(fmt_::load_u64(lsns->data() + 8 * (first + j)));
  rows.tombstones.assign(n, false);
  if (first_of(SectionKind::Tombstones)) {
    auto bits = section(SectionKind::Tombstones);
    if (!bits) return std::unexpected(bits.error());
    for (uint64_t j = 0; j < n; ++j) rows.tombstones[j] = tombstone_bit(*bits, first + j);
  }
  return rows;
}

std::expected<std::optional<EdgeSstLookup>, StorageError> EdgeSstReader::lookup_unguarded(const core::NodeId& key) const {
  if (tail_.key_count == 0 || key < tail_.min_key || tail_.max_key < key) return std::nullopt;
  auto keys = section(SectionKind::Keys);
  if (!keys) return std::unexpected(keys.error());
  // Keys are stored ascending: a binary search inside the fence window.
  auto [lo, hi] = fence_ ? fence_->window(key, tail_.key_count) : std::pair<uint64_t, uint64_t>{0, tail_.key_count};
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(keys->data() + 16 * mid, key.bytes().data(), 16) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= tail_.key_count || std::memcmp(keys->data() + 16 * lo, key.bytes().data(), 16) != 0) return std::nullopt;
  const uint64_t m = lo;

  auto offsets = section(SectionKind::Offsets);
  if (!offsets) return std::unexpected(offsets.error());
  auto at = enc::read_offset(*offsets, m, width_);
  if (!at) return std::unexpected(at.error());
  auto next = enc::read_offset(*offsets, m + 1, width_);
  if (!next) return std::unexpected(next.error());
  auto partners = section(SectionKind::Partners);
  if (!partners) return std::unexpected(partners.error());
  auto block = enc::decode_partner_block(*partners, *at);
  if (!block) return std::unexpected(block.error());
  if (*next < *at || *next - *at != block->second) {
    return std::unexpected(sst_errors::partner_block_sentinel(*at, block->second, *next - *at));
  }

  EdgeSstLookup out;
  out.first_row = cum_[m];
  auto rows = rows_of(out.first_row, block->first.size());
  if (!rows) return std::unexpected(rows.error());
  out.partners = std::move(block->first);
  out.lsns = std::move(rows->lsns);
  out.tombstones = std::move(rows->tombstones);
  return out;
}

std::expected<void, StorageError> EdgeSstReader::visit_keys_unguarded(const KeyVisitor& visit) const {
  auto keys = section(SectionKind::Keys);
  if (!keys) return std::unexpected(keys.error());
  auto offsets = section(SectionKind::Offsets);
  if (!offsets) return std::unexpected(offsets.error());
  auto partners = section(SectionKind::Partners);
  if (!partners) return std::unexpected(partners.error());
  auto lsns = section(SectionKind::Lsns);
  if (!lsns) return std::unexpected(lsns.error());
  std::span<const uint8_t> bits;
  if (first_of(SectionKind::Tombstones)) {
    auto t = section(SectionKind::Tombstones);
    if (!t) return std::unexpected(t.error());
    bits = *t;
  }
  // edge_count was checked against the Lsns body at open.
  uint64_t g = 0;
  std::vector<uint64_t> key_lsns;
  std::vector<uint8_t> key_tombstones;
  for (uint64_t i = 0; i < tail_.key_count; ++i) {
    auto key = core::NodeId::from_bytes(keys->data() + 16 * i);
    auto at = enc::read_offset(*offsets, i, width_);
    if (!at) return std::unexpected(at.error());
    auto block = enc::decode_partner_block(*partners, *at);
    if (!block) return std::unexpected(block.error());
    uint64_t n = block->first.size();
    if (n > tail_.edge_count - g) return std::unexpected(sst_errors::rows_outside_table(g, n, tail_.edge_count));
    key_lsns.resize(n);
    key_tombstones.resize(n);
    for (uint64_t j = 0; j < n; ++j) {
      key_lsns[j] = fmt_::load_u64(lsns->data() + 8 * (g + j));
      key_tombstones[j] = !bits.empty() && tombstone_bit(bits, g + j) ? 1 : 0;
    }
    visit(key, block->first, key_lsns, key_tombstones);
    g += n;
  }
  return {};
}

std::expected<std::optional<edges::PropertyTexts>, StorageError> EdgeSstReader::read_property_stream(
    std::string_view name) const {
  const fmt_::SectionEntry* entry = nullptr;
  for (const auto& e : sections_) {
    if (e.kind == static_cast<uint16_t>(SectionKind::PropertyStream) && e.name == name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return std::nullopt;
  auto body = verified_body(static_cast<size_t>(entry - sections_.data()));
  if (!body) return std::unexpected(body.error());
  auto stored = this->body(static_cast<size_t>(entry - sections_.data()));
  if (!stored) return std::unexpected(stored.error());
  auto texts = edges::decode_property_stream(name, std::move(*stored), entry->codec, tail_.edge_count, max_stream_bytes_);
  if (!texts) return std::unexpected(texts.error());
  return std::move(*texts);
}

std::expected<std::vector<std::pair<std::string, edges::PropertyTexts>>, StorageError>
EdgeSstReader::read_property_streams_unguarded(std::span<const std::string> names) const {
  std::vector<std::pair<std::string, edges::PropertyTexts>> out;
  for (const auto& name : names) {
    auto texts = read_property_stream(name);
    if (!texts) return std::unexpected(texts.error());
    if (*texts) out.emplace_back(name, std::move(**texts));
  }
  return out;
}

// The public calls: no exception leaves them.
std::expected<EdgeSstReader, StorageError> EdgeSstReader::open(platform::Bytes bytes, uint64_t max_stream_bytes) {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted, [&] {
    auto r = open_unguarded(std::move(bytes));
    if (r) r->max_stream_bytes_ = max_stream_bytes;
    return r;
  });
}

std::expected<EdgeSstReader, StorageError> EdgeSstReader::open_ranged(std::shared_ptr<ObjectBlockSource> source,
                                                                   uint64_t max_stream_bytes) {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted, [&] {
    auto r = open_ranged_unguarded(std::move(source));
    if (r) r->max_stream_bytes_ = max_stream_bytes;
    return r;
  });
}

std::expected<std::optional<EdgeSstLookup>, StorageError> EdgeSstReader::lookup(const core::NodeId& key) const {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted, [&] { return lookup_unguarded(key); });
}

std::expected<std::vector<EdgeSstRow>, StorageError> EdgeSstReader::decode_all() const {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted,
                                     [&]() -> std::expected<std::vector<EdgeSstRow>, StorageError> {
                                       std::vector<EdgeSstRow> rows;
                                       rows.reserve(tail_.edge_count);
                                       auto visited = visit_keys_unguarded(
                                           [&](const core::NodeId& key, std::span<const core::NodeId> partners,
                                               std::span<const uint64_t> lsns, std::span<const uint8_t> tombstones) {
                                             for (size_t j = 0; j < partners.size(); ++j) {
                                               rows.push_back({key, partners[j], lsns[j], tombstones[j] != 0});
                                             }
                                           });
                                       if (!visited) return std::unexpected(visited.error());
                                       return rows;
                                     });
}

std::expected<void, StorageError> EdgeSstReader::visit_keys(const KeyVisitor& visit) const {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted, [&] { return visit_keys_unguarded(visit); });
}

std::expected<std::vector<std::pair<std::string, edges::PropertyTexts>>, StorageError>
EdgeSstReader::read_property_streams(std::span<const std::string> names) const {
  return platform::runtime::no_throw(sst_errors::edge_table_exhausted,
                                     [&] { return read_property_streams_unguarded(names); });
}

}  // namespace velkor::storage
