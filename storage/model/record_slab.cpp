#include "storage/model/record_slab.h"

#include <cassert>
#include <cstring>

namespace velkor::storage {

platform::Bytes RecordSlab::copy(std::span<const uint8_t> bytes) {
  assert(bytes.size() <= kMaxRecordBytes);
  if (!block_ || kBlockBytes - used_ < bytes.size()) {
    block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlockBytes);
    used_ = 0;
  }
  uint8_t* at = block_.get() + used_;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return platform::Bytes::adopt(block_, at, bytes.size());
}

}  // namespace velkor::storage
