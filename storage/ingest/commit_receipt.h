// CommitReceipt: what a commit that published a batch returns.
#pragma once

#include <cstdint>

namespace velkor::storage {

struct CommitReceipt {
  uint64_t seq = 0;               // the WAL segment's seq (after renumbering, if that happened)
  uint64_t last_lsn = 0;          // LSN of the batch's last record
  uint64_t count = 0;             // records in the segment
  uint64_t manifest_version = 0;  // version of the installed manifest
};

}  // namespace velkor::storage
