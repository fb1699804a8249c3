// WriterSession::flush: hand the memtable to the flush and continue on what it published.
//
// The memtable is taken out for the flush and put back if the flush fails, because the session
// relies on it holding every committed mutation that no table holds: the shared copy readers
// see is rebuilt from it by the next commit, and the next successful flush drops every WAL
// segment from the manifest. The caller holds the session exclusively, so nobody sees the empty
// memtable in between.
#include <utility>

#include "storage/flush/flush.h"
#include "storage/ingest/writer_session.h"

namespace velkor::storage {

std::expected<FlushOutcome, StorageError> WriterSession::flush(core::Schema schema) {
  if (auto committed = commit_batch(); !committed) return std::unexpected(committed.error());
  Memtable taken = std::exchange(memtable_, Memtable{});
  // An exception (an allocation that fails where the flush does not turn it into an error value)
  // puts the memtable back too before it travels on: without it the session would forget
  // committed writes, and its next flush would drop their WAL segments from the manifest.
  auto outcome = [&] {
    try {
      return flush::flush_memtable(std::move(schema), claim_, manifest_, taken, ctx_, *pool_);
    } catch (...) {
      memtable_ = std::move(taken);
      throw;
    }
  }();
  if (!outcome) {
    memtable_ = std::move(taken);
    return std::unexpected(outcome.error());
  }
  manifest_ = outcome->manifest;
  publish_memtable();
  // Freeing a large memtable entry by entry takes a while: a pool thread does it, and the caller
  // goes on. (A pool without threads would only run the job when it is destroyed.) A fork waits
  // for the freeing under way.
  if (pool_->size() > 0) {
    auto flushed = std::make_shared<Memtable>(std::move(taken));
    pool_->submit_detached([flushed = std::move(flushed)](const std::atomic<bool>&) mutable { flushed.reset(); });
  }
  if (sidecar_indexes_) sidecar_indexes_->clear();
  return outcome;
}

}  // namespace velkor::storage
