// The edge table's header, section table and footer codecs. The footer is read from the end of
// the file and checked in the order that makes each step safe: magic, footer length against the
// file, hash over the section table and tail, and only then the entries themselves (bounds,
// order, no overlap), so that no later read can be steered outside the bytes present. Section
// names are checked to be UTF-8 here, because they become property names in the reader.
#include "storage/sst/edges/format.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/hash/blake3.h"
#include "platform/text/utf8.h"
#include "storage/sst/errors.h"

namespace velkor::storage::edges::format {

namespace {

// Describes the first invalid UTF-8 sequence, or none when `s` is valid: "invalid utf-8
// sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes) {
  // The loop needs a string_view over the same bytes because the decoder takes text; nothing is
  // copied, so indexes into s are byte positions in the section name.
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < s.size();) {
    platform::text::Utf8Char c = platform::text::decode_utf8(s.substr(i));
    if (!c.valid) {
      const auto lead = static_cast<uint8_t>(s[i]);
      // Bytes 0xC2 to 0xF4 are the only ones that can start a multi-byte sequence: 0xC0 and 0xC1
      // would only give overlong forms, and anything above 0xF4 lies past U+10FFFF. A bad sequence
      // counts as incomplete only when it has such a lead and runs to the end of the name. For the
      // bytes 61 62 E2 82, a reported length of 2 at index 2 reaches size 4, so the message is
      // "incomplete ... from index 2".
      const bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
      if (lead_ok && i + c.length == s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.length, i);
    }
    i += c.length;
  }
  return std::nullopt;
}

}  // namespace

std::array<uint8_t, 16> name_digest(std::string_view name) {
  auto full = platform::hash::blake3(name);
  std::array<uint8_t, 16> out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

// Field widths 8 + 1 + 1 + 2 + 4 + 3 × 16 add up to kHeaderSize, and their order must match the
// fixed positions that decode reads. The header has to be the first thing in `out`, since decode
// looks for it at byte 0 and section offsets count from there.
void EdgeSstHeader::encode(std::vector<uint8_t>& out) const {
  out.insert(out.end(), kHeaderMagic.begin(), kHeaderMagic.end());
  out.push_back(format_major);
  out.push_back(format_minor);
  append_le(out, header_size, 2);
  append_le(out, flags, 4);
  out.insert(out.end(), edge_type_digest.begin(), edge_type_digest.end());
  out.insert(out.end(), src_label_digest.begin(), src_label_digest.end());
  out.insert(out.end(), dst_label_digest.begin(), dst_label_digest.end());
}

std::expected<EdgeSstHeader, StorageError> EdgeSstHeader::decode(std::span<const uint8_t> file) {
  // Every read below uses a fixed position under 64, so this one length check covers them all.
  if (file.size() < kHeaderSize) return std::unexpected(sst_errors::edge_header_truncated(file.size()));
  if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), file.begin())) {
    return std::unexpected(sst_errors::edge_header_magic());
  }
  EdgeSstHeader h;
  h.format_major = file[8];
  // The version is judged before the header size and flags, so a table of another major version is
  // reported as that and not as a malformed header.
  if (h.format_major != kFormatMajor) return std::unexpected(sst_errors::edge_format_major(h.format_major));
  h.format_minor = file[9];
  h.header_size = platform::load_u16(file.data() + 10);
  if (h.header_size != kHeaderSize) return std::unexpected(sst_errors::edge_header_size(h.header_size));
  h.flags = load_u32(file.data() + 12);
  // The known flags fill the lowest four bits without a gap, so a plain comparison finds any
  // reserved bit: 0xB passes, 0x10 does not. A new flag must take the next free bit for this to
  // keep working.
  if (h.flags > kKnownFlags) return std::unexpected(sst_errors::edge_reserved_flags(h.flags));
  std::copy_n(file.data() + 16, 16, h.edge_type_digest.begin());
  std::copy_n(file.data() + 32, 16, h.src_label_digest.begin());
  std::copy_n(file.data() + 48, 16, h.dst_label_digest.begin());
  return h;
}

// `body` is the stored form, already compressed if `codec` says so, because length and hash
// describe the bytes exactly as written. It must not point into `out`, which may reallocate during
// the insert. The offset is a true file offset only when `out` holds the file from its first byte.
SectionEntry SectionEntry::append(SectionKind kind, std::string name, uint8_t codec, std::span<const uint8_t> body,
                                  std::vector<uint8_t>& out) {
  SectionEntry e;
  e.kind = static_cast<uint16_t>(kind);
  e.name = std::move(name);
  e.codec = codec;
  e.offset = out.size();
  e.length = body.size();
  e.xxhash3_64 = XXH3_64bits(body.data(), body.size());
  out.insert(out.end(), body.begin(), body.end());
  return e;
}

std::expected<void, StorageError> SectionEntry::encode(std::vector<uint8_t>& out) const {
  // The length is stored in one byte, so 256 would be written as 0. Checking before the first
  // append leaves `out` untouched on refusal.
  if (name.size() > 255) return std::unexpected(sst_errors::section_name_too_long(name));
  append_le(out, kind, 2);
  append_le(out, offset, 8);
  append_le(out, length, 8);
  out.push_back(codec);
  // Reserved byte; read_footer_end skips it, but it keeps the hash at entry offset 20.
  out.push_back(0);
  append_le(out, xxhash3_64, 8);
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return {};
}

// The widths 4 + 8 + 8 + 1 + 16 + 16 + 4 × 8 make exactly kTailSize. The reader finds the tail by
// counting back from the end of the file, so a changed width moves every field and the section
// table's end.
void FixedTail::encode(std::vector<uint8_t>& out) const {
  append_le(out, section_count, 4);
  append_le(out, key_count, 8);
  append_le(out, edge_count, 8);
  out.push_back(offsets_bits);
  out.insert(out.end(), min_key.bytes().begin(), min_key.bytes().end());
  out.insert(out.end(), max_key.bytes().begin(), max_key.bytes().end());
  append_le(out, min_lsn, 8);
  append_le(out, max_lsn, 8);
  append_le(out, schema_version_min, 8);
  append_le(out, schema_version_max, 8);
}

// No length is checked here; read_footer_end proves that the 85 bytes are present before calling.
FixedTail FixedTail::decode(std::span<const uint8_t> t) {
  FixedTail tail;
  tail.section_count = load_u32(t.data());
  tail.key_count = load_u64(t.data() + 4);
  tail.edge_count = load_u64(t.data() + 12);
  tail.offsets_bits = t[20];
  tail.min_key = core::NodeId::from_bytes(t.data() + 21);
  tail.max_key = core::NodeId::from_bytes(t.data() + 37);
  tail.min_lsn = load_u64(t.data() + 53);
  tail.max_lsn = load_u64(t.data() + 61);
  tail.schema_version_min = load_u64(t.data() + 69);
  tail.schema_version_max = load_u64(t.data() + 77);
  return tail;
}

std::expected<std::span<const uint8_t>, StorageError> section_body(std::span<const uint8_t> file,
                                                                   const SectionEntry& e) {
  // Without the footer at hand, only the trailer can be excluded, which is looser than the
  // footer_start bound in read_footer_end. A file shorter than the trailer gives 0, and then every
  // entry is refused.
  uint64_t hi = file.size() >= kTrailerSize ? file.size() - kTrailerSize : 0;
  uint64_t end = e.offset + e.length;
  // The first test catches a wrapped sum: offset 100 with length 2^64 - 50 gives end 50, which
  // would otherwise pass the upper bound.
  if (end < e.offset || e.offset < kHeaderSize || end > hi) {
    return std::unexpected(sst_errors::section_outside_window(e.name, e.offset, end, kHeaderSize, hi));
  }
  return file.subspan(e.offset, e.length);
}

std::expected<std::span<const uint8_t>, StorageError> verify_section(std::span<const uint8_t> file,
                                                                     const SectionEntry& e) {
  // Bounds come before the hash, so hashing cannot read past the file. The returned span points
  // into `file` and lives only as long as it does.
  auto body = section_body(file, e);
  if (!body) return body;
  if (auto ok = verify_body(*body, e); !ok) return std::unexpected(ok.error());
  return body;
}

std::expected<void, StorageError> verify_body(std::span<const uint8_t> body, const SectionEntry& e) {
  if (XXH3_64bits(body.data(), body.size()) != e.xxhash3_64) {
    return std::unexpected(sst_errors::section_hash(e.name, e.kind));
  }
  return {};
}

// The field sits 12 bytes before the end: 4 of its own plus 8 of magic. Neither the magic nor the
// value is checked here.
uint64_t footer_len_of(std::span<const uint8_t> end) { return load_u32(end.data() + end.size() - 12); }

std::expected<Footer, StorageError> read_footer(std::span<const uint8_t> file) {
  return read_footer_end(file, file.size());
}

std::expected<Footer, StorageError> read_footer_end(std::span<const uint8_t> end, uint64_t file_len) {
  // Offsets below are the file's; `first` is the file offset of end[0].
  const uint64_t len = file_len;  // at least the 64-byte header: checked by the caller
  // Needs end.size() <= file_len, or the subtraction wraps. With the last 300 bytes of a 1000-byte
  // file, first is 700 and at(880) is end.data() + 180.
  const uint64_t first = len - end.size();
  auto at = [&](uint64_t offset) { return end.data() + (offset - first); };
  // The size test must stay first, because it guards both the step back of 8 bytes and the
  // footer_len read below.
  if (end.size() < kTrailerSize || !std::equal(kFooterMagic.begin(), kFooterMagic.end(), end.end() - 8)) {
    return std::unexpected(sst_errors::edge_footer_magic());
  }
  const uint64_t footer_len = footer_len_of(end);
  if (footer_len > len) return std::unexpected(sst_errors::footer_len_exceeds(footer_len, len));
  // A footer can fit the file and still reach before the bytes held: footer_len 500 with 300 of
  // 1000 bytes present passes the check above and stops here. When the whole file is given, the
  // two limits are equal.
  if (footer_len > end.size()) return std::unexpected(sst_errors::footer_len_exceeds(footer_len, end.size()));
  // Keeps footer_start at or before hash_end, so the hashed length below cannot wrap.
  if (footer_len < kTrailerSize) return std::unexpected(sst_errors::footer_len_below_trailer(footer_len));
  const uint64_t footer_start = len - footer_len;
  const uint64_t hash_end = len - kTrailerSize;
  if (XXH3_64bits(at(footer_start), hash_end - footer_start) != load_u64(at(hash_end))) {
    return std::unexpected(sst_errors::edge_footer_hash());
  }
  // From here tail_start >= footer_start holds. A footer_len of exactly 105 means an empty section
  // table.
  if (hash_end - footer_start < kTailSize) return std::unexpected(sst_errors::footer_too_small());

  Footer f;
  f.footer_start = footer_start;
  const uint64_t tail_start = len - kFooterFixed;
  f.tail = FixedTail::decode(std::span(at(tail_start), kTailSize));

  // Every entry takes at least 29 bytes of the table, which bounds what is reserved.
  f.sections.reserve(std::min<uint64_t>(f.tail.section_count, (tail_start - footer_start) / kEntryFixed));
  uint64_t cur = footer_start;
  for (uint32_t i = 0; i < f.tail.section_count; ++i) {
    if (cur >= tail_start) return std::unexpected(sst_errors::section_table_ended_early());
    // cur < tail_start leaves at least 105 bytes, so the fixed part of the entry is present.
    const uint8_t* p = at(cur);
    SectionEntry e;
    // Kind and codec are kept as raw numbers and not judged here, so an unknown value does not
    // make the footer unreadable.
    e.kind = static_cast<uint16_t>(p[0] | p[1] << 8);
    e.offset = load_u64(p + 2);
    e.length = load_u64(p + 10);
    e.codec = p[18];
    e.xxhash3_64 = load_u64(p + 20);
    uint64_t name_len = p[28];
    // The bound is the end of the file, not of the table, which is enough to read the name. A name
    // that runs into the tail pushes cur past tail_start and is refused by the next round or by
    // the check after the loop.
    if (len - cur - kEntryFixed < name_len) return std::unexpected(sst_errors::section_name_truncated());
    auto name = std::span(at(cur + kEntryFixed), name_len);
    if (auto bad = utf8_error(name)) return std::unexpected(sst_errors::section_name_utf8(*bad));
    e.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    cur += kEntryFixed + name_len;
    f.sections.push_back(std::move(e));
  }
  // Also refuses bytes left over when section_count is smaller than the table.
  if (cur != tail_start) return std::unexpected(sst_errors::section_table_end(cur, tail_start));

  uint64_t prev_end = 0;
  for (size_t i = 0; i < f.sections.size(); ++i) {
    const SectionEntry& e = f.sections[i];
    // A smaller offset would fail the overlap test too; testing it first gives it its own error.
    // Equal offsets pass here and are settled by that test.
    if (i > 0 && e.offset < f.sections[i - 1].offset) {
      return std::unexpected(sst_errors::section_table_unsorted(i, e.offset, i - 1, f.sections[i - 1].offset));
    }
    uint64_t end = e.offset + e.length;
    if (end < e.offset) return std::unexpected(sst_errors::section_offset_overflow(e.name));
    if (e.offset < kHeaderSize || end > footer_start) {
      return std::unexpected(
          sst_errors::section_outside_file_body(e.name, e.offset, end, kHeaderSize, footer_start));
    }
    // Touching is allowed and so are gaps. After a section at 64 of length 100, an empty one at
    // 164 and another at 164 both pass, while one at 163 is refused.
    if (i > 0 && e.offset < prev_end) return std::unexpected(sst_errors::section_overlap(e.name, e.offset, prev_end));
    prev_end = end;
  }
  return f;
}

}  // namespace velkor::storage::edges::format
