// The WAL segment codec. A segment is built in one buffer of its exact size (a large one in a
// mapped block, which a writer reuses from commit to commit), and refused up front when its
// records could not be framed (32-bit counts and lengths), so a commit never writes a segment its
// reader would misread. Decoding checks the footer before the records, each record's
// CRC before its payload is used, and never reserves more records than the bytes could hold; a
// torn or damaged segment is an error, since a listed segment holds acknowledged writes.
#include "storage/wal/format.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "platform/bytes/endian.h"
#include "platform/text/hex.h"

namespace velkor::storage::wal {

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

SegmentBuilder::SegmentBuilder(size_t size, uint32_t record_count, uint64_t first_lsn,
                               std::shared_ptr<platform::MemoryBlock>* spare)
    : size_(size) {
  assert(size >= kHeaderSize + kFooterSize);
  if (size >= kBlockSegmentBytes) {
    // A spare block is reused only while this builder is its one holder: a store that keeps the
    // segment it was given (the memory store does) keeps its block too.
    if (spare && *spare && spare->use_count() == 1 && (*spare)->size() >= size) {
      block_ = *spare;
    } else if (auto block = platform::MemoryBlock::allocate(size)) {
      block_ = std::make_shared<platform::MemoryBlock>(std::move(*block));
      if (spare) *spare = size <= kSpareSegmentBytes ? block_ : nullptr;
    }
  }
  if (block_) {
    out_ = block_->data();
  } else {
    heap_.resize(size);
    out_ = heap_.data();
  }
  std::memcpy(out_, kHeaderMagic, 4);
  store_le<uint16_t>(out_ + 4, kVersion);
  store_le<uint16_t>(out_ + 6, 0);
  store_le<uint32_t>(out_ + 8, record_count);
  store_le<uint64_t>(out_ + 12, first_lsn);
  end_ = kHeaderSize;
  crc_ = crc_of(out_, kHeaderSize);
}

std::span<uint8_t> SegmentBuilder::begin_record(uint64_t lsn, size_t payload_size) {
  assert(payload_size <= std::numeric_limits<uint32_t>::max());
  assert(size_ - kFooterSize - end_ >= kRecordHeaderSize && size_ - kFooterSize - end_ - kRecordHeaderSize >= payload_size);
  frame_ = end_;
  store_le<uint32_t>(out_ + frame_, static_cast<uint32_t>(payload_size));
  store_le<uint32_t>(out_ + frame_ + 4, 0);  // the record's CRC, filled in by end_record
  store_le<uint64_t>(out_ + frame_ + 8, lsn);
  end_ = frame_ + kRecordHeaderSize + payload_size;
  return {out_ + frame_ + kRecordHeaderSize, payload_size};
}

void SegmentBuilder::end_record() {
  // The record's CRC covers its stored LSN bytes and the payload, which lie together right after
  // the frame's length and CRC fields. The footer's CRC covers every byte: it is extended over
  // the two fields, then combined with the record's own CRC instead of reading the bytes again.
  const size_t covered = end_ - frame_ - 8;
  const uint32_t own = crc_of(out_ + frame_ + 8, covered);
  store_le<uint32_t>(out_ + frame_ + 4, own);
  crc_ = crc_of(out_ + frame_, 8, crc_);
  if (covered != combine_len_) {
    combine_op_ = crc32_combine_gen64(static_cast<z_off64_t>(covered));
    combine_len_ = covered;
  }
  crc_ = static_cast<uint32_t>(crc32_combine_op(crc_, own, combine_op_));
}

platform::Bytes SegmentBuilder::finish() && {
  assert(end_ + kFooterSize == size_);
  std::memcpy(out_ + end_, kFooterMagic, 4);
  store_le<uint32_t>(out_ + end_ + 4, crc_);
  if (!block_) return platform::Bytes(std::move(heap_));
  uint8_t* data = block_->data();
  return platform::Bytes::adopt(std::move(block_), data, size_);
}

platform::Bytes encode_segment(std::span<const WalRecord> records) {
  size_t size = kHeaderSize + kFooterSize;
  for (const auto& r : records) size += kRecordHeaderSize + r.payload.size();
  SegmentBuilder segment(size, static_cast<uint32_t>(records.size()), records.empty() ? 0 : records.front().lsn);
  for (const auto& r : records) {
    std::span<uint8_t> out = segment.begin_record(r.lsn, r.payload.size());
    std::copy(r.payload.begin(), r.payload.end(), out.begin());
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
