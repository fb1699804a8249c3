// WAL segments: one immutable object per committed batch, named wal/<seq as 16 lower-case hex
// digits>.wal under the namespace root.
//
// Segment layout (stored, never renumber; all integers little-endian, no padding):
//
//   header, 20 bytes
//     0   4  magic         "QXWL"
//     4   2  version       u16, written as 1; a reader accepts 0 and 1
//     6   2  reserved      u16, written as 0, never read
//     8   4  record_count  u32
//     12  8  first_lsn     u64, LSN of the first record or 0; never checked on reading
//   record_count records
//     0   4  payload_len   u32
//     4   4  crc           u32, CRC-32/IEEE over the 8 stored LSN bytes then the payload
//     8   8  lsn           u64
//     16  payload_len      payload: one encoded WalEntry (log_entry.h)
//   footer, 8 bytes
//     0   4  magic         "QXEL"
//     4   4  crc           u32, CRC-32/IEEE over every byte before the footer
//
// Size: 28 + sum over records of (16 + payload_len). A segment is written in one create-only put,
// so a torn segment only arises from outside damage: the reader checks the footer (magic, then
// whole-object CRC) before anything else, then the header, then each record's length and CRC,
// and refuses the whole segment at the first fault (no partial record list is ever returned).
// Every structural fault is StorageError::Corrupted at "wal#<seq>".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/bytes/memory_block.h"
#include "storage/errors.h"

namespace velkor::storage {

// One framed mutation: the encoded WalEntry and its LSN (equal to the LSN inside the payload).
struct WalRecord {
  platform::Bytes payload;
  uint64_t lsn = 0;
};

namespace wal {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kFooterSize = 8;
inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr uint16_t kVersion = 1;

// The largest segment a reader accepts: a larger object is damage, refused before its bytes
// are read. Writers keep below it (check_frameable).
inline constexpr uint64_t kMaxSegmentBytes = uint64_t{1} << 32;

// Refuses a batch that the 32-bit count and length fields cannot frame, or whose segment would
// pass kMaxSegmentBytes (Precondition), so a commit can check before it writes anything.
std::expected<void, StorageError> check_frameable(std::span<const WalRecord> records);

// The same check for a batch of `count` records whose i-th has `lsn_and_size(i)` = (LSN, payload
// bytes), for callers that hold the mutations rather than encoded payloads.
std::expected<void, StorageError> check_frameable(
    size_t count, const std::function<std::pair<uint64_t, uint64_t>(size_t)>& lsn_and_size);

// The segment object's bytes, sized exactly. The batch must be frameable.
platform::Bytes encode_segment(std::span<const WalRecord> records);

// A segment of at least this many bytes is built in a MemoryBlock rather than on the heap: its
// pages then fault in huge spans where the system grants them, and a writer can build its next
// segment in the same block.
inline constexpr size_t kBlockSegmentBytes = size_t{2} << 20;
// The largest block a writer keeps between commits for its next segment.
inline constexpr size_t kSpareSegmentBytes = size_t{64} << 20;

// Builds a segment record by record in one buffer of its exact size: each payload is written
// straight into the segment by `begin_record`'s caller, and its CRC is taken there, once, and
// combined into the footer's. The bytes equal encode_segment's for the same records.
class SegmentBuilder {
 public:
  // `size`: the segment's exact size (28 + the sum of 16 + payload over the records). A large
  // segment is built in `spare` when nothing else holds that block and it is large enough, else
  // in a new block, which `spare` then keeps for the next segment (up to kSpareSegmentBytes): a
  // writer committing batch after batch refills the same memory instead of faulting in fresh
  // pages each time.
  SegmentBuilder(size_t size, uint32_t record_count, uint64_t first_lsn,
                 std::shared_ptr<platform::MemoryBlock>* spare = nullptr);
  // Frames a record of `lsn` with a payload of `payload_size` bytes and returns the payload's
  // place in the segment; fill all of it, then call end_record.
  std::span<uint8_t> begin_record(uint64_t lsn, size_t payload_size);
  void end_record();
  // The segment; every byte must have been framed by then.
  platform::Bytes finish() &&;

 private:
  std::shared_ptr<platform::MemoryBlock> block_;  // holds a large segment's bytes
  std::vector<uint8_t> heap_;                     // or a small one's
  uint8_t* out_ = nullptr;                        // the segment's first byte, in one of them
  size_t size_ = 0;
  size_t end_ = 0;    // bytes framed so far
  size_t frame_ = 0;  // where the open record's frame starts
  uint32_t crc_ = 0;  // over every byte before the open record
  // crc32_combine's operator for records whose CRC covers `combine_len_` bytes: the records of a
  // batch often share a length, and then combining costs one multiplication.
  uint64_t combine_len_ = 0;
  unsigned long combine_op_ = 0;
};

// Checks and decodes a segment object read at `seq`; record payloads share `bytes`.
std::expected<std::vector<WalRecord>, StorageError> decode_segment(const platform::Bytes& bytes, uint64_t seq);

// The seq named by a listed file name: none for a name that is not a segment (does not end in
// ".wal"), Corrupted at `location` for a ".wal" name whose stem is not a hexadecimal u64.
std::expected<std::optional<uint64_t>, StorageError> parse_file_name(std::string_view file_name,
                                                                     std::string_view location);

}  // namespace wal
}  // namespace velkor::storage
