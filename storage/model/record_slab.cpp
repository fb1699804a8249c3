/*
 * Appends each record to a shared block at a moving offset, unless it repeats the last one.
 */
#include "storage/model/record_slab.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velkor::storage {

platform::Bytes RecordSlab::copy(std::span<const uint8_t> bytes) {
  assert(bytes.size() <= kMaxRecordBytes);
  if (last_ && std::ranges::equal(last_->span(), bytes)) return *last_;
  // With 32,700 of 32,768 bytes used, 68 remain, so a 100-byte record starts a new block.
  if (!block_ || kBlockBytes - used_ < bytes.size()) {
    block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlockBytes);
    used_ = 0;
  }
  uint8_t* at = block_.get() + used_;
  // An empty span may carry a null pointer, which memcpy disallows even for zero bytes.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  last_ = platform::Bytes::adopt(block_, at, bytes.size());
  return *last_;
}

}  // namespace velkor::storage
