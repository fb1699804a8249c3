// What a session keeps for the work its snapshots start in the background (edge_ends.cpp). The
// session owns it; its snapshots hold it weakly, and its jobs not at all.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/runtime/background_job.h"

namespace velkor::storage {

struct BackgroundChecks {
  platform::runtime::BackgroundJob job;
  // One more than the manifest version whose edge tables a job last went through: each version
  // is gone through once, whatever the job found.
  std::atomic<uint64_t> ends_checked_through{0};
};

}  // namespace velkor::storage
