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

std::expected<void, StorageError> check_frameable(std::span<const WalRecord> records) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (records.size() > kMax) {
    return std::unexpected(wal_errors::batch_too_many_records(records.size(), kMax));
  }
  uint64_t bytes = kHeaderSize + kFooterSize;
  for (const auto& r : records) {
    if (r.payload.size() > kMax) {
      return std::unexpected(wal_errors::record_too_large(r.lsn, r.payload.size(), kMax));
    }
    bytes += kRecordHeaderSize + r.payload.size();
  }
  if (bytes > kMaxSegmentBytes) return std::unexpected(wal_errors::segment_too_large(bytes, kMaxSegmentBytes));
  return {};
}

platform::Bytes encode_segment(std::span<const WalRecord> records) {
  size_t size = kHeaderSize + kFooterSize;
  for (const auto& r : records) size += kRecordHeaderSize + r.payload.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kHeaderMagic, kHeaderMagic + 4);
  append_le<uint16_t>(out, kVersion);
  append_le<uint16_t>(out, 0);
  append_le<uint32_t>(out, static_cast<uint32_t>(records.size()));
  append_le<uint64_t>(out, records.empty() ? 0 : records.front().lsn);
  // The footer's CRC covers every byte, record bytes included; each record's own CRC already
  // covers its LSN and payload, so the footer's is extended by combining, not by reading them
  // again.
  uint32_t crc = crc_of(out.data(), out.size());
  for (const auto& r : records) {
    uint8_t lsn_bytes[8];
    store_le<uint64_t>(lsn_bytes, r.lsn);
    const uint32_t own = record_crc(lsn_bytes, r.payload.span());
    const size_t frame = out.size();
    append_le<uint32_t>(out, static_cast<uint32_t>(r.payload.size()));
    append_le<uint32_t>(out, own);
    crc = crc_of(out.data() + frame, 8, crc);
    crc = static_cast<uint32_t>(crc32_combine(crc, own, static_cast<z_off_t>(8 + r.payload.size())));
    out.insert(out.end(), lsn_bytes, lsn_bytes + 8);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
  }
  out.insert(out.end(), kFooterMagic, kFooterMagic + 4);
  append_le<uint32_t>(out, crc);
  return platform::Bytes(std::move(out));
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
