// Session open and recovery: rebuilding a writer session from the store.
//
// Recovery has two sources: the memtable checkpoint object (an image of the memtable as of some
// commit's last LSN, the "floor") and the WAL segments the installed manifest lists. Segments
// whose last LSN is at most the floor are skipped unread; inside a replayed segment, records at
// or below the floor are skipped undecoded. Orphan segments and bodies (written by a commit whose
// pointer swap never happened) are not listed by the manifest and are never replayed; the WAL
// numbering still steps over them because it is taken from the objects actually present.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "storage/errors.h"
#include "storage/model/memtable.h"
#include "storage/wal/format.h"

namespace velkor::storage::recovery {

// Rebuilds the memtable from a checkpoint image and log records, tracking the highest LSN seen.
class Replay {
 public:
  // Applies a decoded checkpoint image; one of another version than 1 is ignored. Returns the floor
  // below which log records are already in the image: its last LSN, or 0 when ignored.
  uint64_t apply_checkpoint(MemtableCheckpoint checkpoint);

  // Replays the records of one listed segment above `floor`, after checking that the body ends
  // at the LSN the manifest declared. `path` (the descriptor's) names the segment in errors.
  std::expected<void, StorageError> replay_segment(const std::vector<WalRecord>& records, uint64_t seq,
                                                   const std::string& path, uint64_t declared_last_lsn,
                                                   uint64_t floor);

  uint64_t max_lsn() const { return max_lsn_; }
  Memtable take_memtable() && { return std::move(memtable_); }

 private:
  Memtable memtable_;
  uint64_t max_lsn_ = 0;
};

}  // namespace velkor::storage::recovery
