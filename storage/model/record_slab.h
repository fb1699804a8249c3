// RecordSlab: the small write records a writer stages, packed side by side into shared blocks
// instead of one heap buffer (and one reference-count block) each.
//
// A bulk load stages millions of records of a few dozen bytes; on their own, each costs two heap
// chunks beside its bytes, more than the record itself. Here a record is a slice of a block
// (platform::Bytes sharing the block), so it costs its bytes and nothing else. A block goes back
// to the heap when the last record sliced from it goes (committed over, discarded, flushed) and
// the slab has moved on to a fresh one.
//
// A record equal to the one copied just before it shares that one's bytes: a bulk load stages
// long runs of identical records (every edge of one type without properties).
//
// The trade-off: one live record keeps its whole block. Records are copied in staging order and
// a block holds about kBlockBytes / (record size) of them, so this only matters for a memtable
// whose keys were rewritten one here and there; the flush releases every block at once.
//
// Not thread-safe: one slab serves one writer session, under the session's rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/bytes/bytes.h"

namespace velkor::storage {

class RecordSlab {
 public:
  static constexpr size_t kBlockBytes = size_t{32} << 10;
  // Larger records keep the buffer they were written into: a block would hold too few of them,
  // and the waste at a block's end stays under 1/64 of it.
  static constexpr size_t kMaxRecordBytes = 512;

  // A copy of `bytes` (at most kMaxRecordBytes) in the current block, or in a fresh one when the
  // current block has no room left; the previous copy when it holds the same bytes.
  platform::Bytes copy(std::span<const uint8_t> bytes);

 private:
  std::shared_ptr<uint8_t[]> block_;
  size_t used_ = 0;
  std::optional<platform::Bytes> last_;
};

}  // namespace velkor::storage
