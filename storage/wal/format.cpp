// The WAL segment codec. A segment is built in one buffer of its exact size, and refused up front
// when its records could not be framed (32-bit counts and lengths), so a commit never writes a
// segment its reader would misread. Decoding checks the footer before the records, each record's
// CRC before its payload is used, and never reserves more records than the bytes could hold; a
// torn or damaged segment is an error, since a listed segment holds acknowledged writes.
#include "storage/wal/format.h"

#include <fmt/format.h>
#include <zlib.h>

#include <limits>

#include "platform/bytes/endian.h"
#include "platform/text/hex.h"

namespace velkor::storage::wal {

using platform::append_le;
using platform::load_le;
using platform::store_le;

namespace {

constexpr char kHeaderMagic[4] = {'Q', 'X', 'W', 'L'};
constexpr char kFooterMagic[4] = {'Q', 'X', 'E', 'L'};

uint32_t crc_of(const uint8_t* p, size_t n, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32_z(crc, p, n));
}

// CRC-32 of a record: its 8 LSN bytes as stored, then the payload.
uint32_t record_crc(const uint8_t lsn_bytes[8], std::span<const uint8_t> payload) {
  return crc_of(payload.data(), payload.size(), crc_of(lsn_bytes, 8));
}

}  // namespace

std::expected<void, StorageError> check_frameable(
    size_t count, const std::function<std::pair<uint64_t, uint64_t>(size_t)>& lsn_and_size) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (count > kMax) {
    return std::unexpected(wal_errors::batch_too_many_records(count, kMax));
  }
  uint64_t bytes = kHeaderSize + kFooterSize;
  for (size_t i = 0; i < count; ++i) {
    const auto [lsn, size] = lsn_and_size(i);
    if (size > kMax) {
      return std::unexpected(wal_errors::record_too_large(lsn, size, kMax));
    }
    bytes += kRecordHeaderSize + size;
  }
  if (bytes > kMaxSegmentBytes) return std::unexpected(wal_errors::segment_too_large(bytes, kMaxSegmentBytes));
  return {};
}

std::expected<void, StorageError> check_frameable(std::span<const WalRecord> records) {
  return check_frameable(records.size(), [&](size_t i) {
    return std::pair<uint64_t, uint64_t>(records[i].lsn, records[i].payload.size());
  });
}

SegmentBuilder::SegmentBuilder(size_t size, uint32_t record_count, uint64_t first_lsn) {
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kHeaderMagic, kHeaderMagic + 4);
  append_le<uint16_t>(out, kVersion);
  append_le<uint16_t>(out, 0);
  append_le<uint32_t>(out, record_count);
  append_le<uint64_t>(out, first_lsn);
  crc_ = crc_of(out.data(), out.size());
  out_ = std::move(out);
}

std::vector<uint8_t>& SegmentBuilder::begin_record(uint64_t lsn) {
  frame_ = out_.size();
  append_le<uint32_t>(out_, 0);  // payload_len and crc, filled in by end_record
  append_le<uint32_t>(out_, 0);
  append_le<uint64_t>(out_, lsn);
  return out_;
}

void SegmentBuilder::end_record() {
  // The record's CRC covers its stored LSN bytes and the payload, which lie together right after
  // the frame's length and CRC fields. The footer's CRC covers every byte: it is extended over
  // the two fields, then combined with the record's own CRC instead of reading the bytes again.
  const size_t covered = out_.size() - frame_ - 8;
  const uint32_t own = crc_of(out_.data() + frame_ + 8, covered);
  store_le<uint32_t>(out_.data() + frame_, static_cast<uint32_t>(covered - 8));
  store_le<uint32_t>(out_.data() + frame_ + 4, own);
  crc_ = crc_of(out_.data() + frame_, 8, crc_);
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, own, static_cast<z_off_t>(covered)));
}

platform::Bytes SegmentBuilder::finish() && {
  out_.insert(out_.end(), kFooterMagic, kFooterMagic + 4);
  append_le<uint32_t>(out_, crc_);
  return platform::Bytes(std::move(out_));
}

platform::Bytes encode_segment(std::span<const WalRecord> records) {
  size_t size = kHeaderSize + kFooterSize;
  for (const auto& r : records) size += kRecordHeaderSize + r.payload.size();
  SegmentBuilder segment(size, static_cast<uint32_t>(records.size()), records.empty() ? 0 : records.front().lsn);
  for (const auto& r : records) {
    std::vector<uint8_t>& out = segment.begin_record(r.lsn);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    segment.end_record();
  }
  return std::move(segment).finish();
}

std::expected<std::vector<WalRecord>, StorageError> decode_segment(const platform::Bytes& bytes, uint64_t seq) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  if (n < kHeaderSize + kFooterSize) {
    return std::unexpected(wal_errors::too_short(seq, n));
  }
  const size_t body_end = n - kFooterSize;
  if (std::memcmp(p + body_end, kFooterMagic, 4) != 0) {
    return std::unexpected(wal_errors::footer_magic(seq));
  }
  const uint32_t declared = load_le<uint32_t>(p + body_end + 4);
  const uint32_t actual = crc_of(p, body_end);
  if (declared != actual) {
    return std::unexpected(wal_errors::footer_crc(seq, declared, actual));
  }
  if (std::memcmp(p, kHeaderMagic, 4) != 0) return std::unexpected(wal_errors::header_magic(seq));
  const uint16_t version = load_le<uint16_t>(p + 4);
  if (version > kVersion) {
    return std::unexpected(wal_errors::version_newer(seq, version, kVersion));
  }
  const uint32_t count = load_le<uint32_t>(p + 8);

  std::vector<WalRecord> records;
  // A record takes at least 16 bytes: never reserve more than the body could hold.
  records.reserve(std::min<size_t>(count, (body_end - kHeaderSize) / kRecordHeaderSize));
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (body_end - pos < kRecordHeaderSize) {
      return std::unexpected(wal_errors::truncated_record(seq, i));
    }
    const uint32_t len = load_le<uint32_t>(p + pos);
    const uint32_t crc = load_le<uint32_t>(p + pos + 4);
    const uint64_t lsn = load_le<uint64_t>(p + pos + 8);
    const uint8_t* lsn_bytes = p + pos + 8;
    pos += kRecordHeaderSize;
    const size_t left = body_end - pos;
    if (left < len) {
      return std::unexpected(wal_errors::payload_short(seq, len - left, i));
    }
    const uint32_t got = record_crc(lsn_bytes, {p + pos, len});
    if (got != crc) {
      return std::unexpected(wal_errors::record_crc(seq, i, crc, got));
    }
    records.push_back(WalRecord{bytes.slice(pos, len), lsn});
    pos += len;
  }
  if (pos != body_end) {
    return std::unexpected(wal_errors::trailing_bytes(seq, body_end - pos));
  }
  return records;
}

std::expected<std::optional<uint64_t>, StorageError> parse_file_name(std::string_view file_name,
                                                                     std::string_view location) {
  constexpr std::string_view kSuffix = ".wal";
  if (!file_name.ends_with(kSuffix)) return std::optional<uint64_t>{};
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  auto refuse = [&] {
    return std::unexpected(wal_errors::bad_file_name(location, file_name));
  };
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return refuse();
  uint64_t value = 0;
  for (char c : stem) {
    const int d = platform::text::hex_digit_value(c);
    if (d < 0) return refuse();
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return refuse();
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return std::optional<uint64_t>(value);
}

}  // namespace velkor::storage::wal
