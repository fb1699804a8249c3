// WriterSession::commit_batch: make the pending batch durable and visible.
//
// Normal path, two sequential store round trips: the WAL segment (create-only, at
// `next_wal_seq`) and the successor manifest body (create-only) are put concurrently, then the
// manifest pointer is swapped by compare-and-swap. The batch counts as committed exactly when the
// swap succeeds; only then is it applied to the memtable and made visible to snapshots.
//
// Segment collision: when another writer (usually a fenced one) already holds the segment's seq,
// the body just put names a segment that is not ours. The batch is renumbered above every listed
// segment, its segment is put at the new seq, and then the corrected body. The manifest store
// creates that body at the first free version above any unreferenced one (the stale body of the
// first attempt included) and the pointer moves straight from the base to it; the swap,
// conditional on the base's pointer, is what keeps this safe: if anyone moved the pointer
// meanwhile, it fails. So a collision neither poisons the session nor leaves a body that blocks
// later claims.
#include <functional>
#include <limits>
#include <vector>

#include "storage/ingest/writer_session.h"
#include "storage/model/memtable_index.h"
#include "storage/wal/segments.h"

namespace velkor::storage {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

// put_segment's refusal of a taken seq; any other failure, of whatever kind, is not a collision.
bool is_segment_collision(const StorageError& e) { return e.is_wal_segment_taken(); }

}  // namespace

struct WriterSession::Published {
  uint64_t seq = 0;
  LoadedManifest installed;
};

Manifest WriterSession::manifest_for_commit(uint64_t seq, uint64_t last_lsn) const {
  Manifest next = Manifest::successor(manifest_.manifest, claim_.writer_id);
  next.label_dict = label_dict_;
  next.wal_segments.push_back(WalSegmentDescriptor{seq, ctx_.paths.wal_segment(seq), last_lsn});
  return next;
}

std::expected<std::optional<CommitReceipt>, StorageError> WriterSession::commit_batch() {
  if (poisoned_) {
    return std::unexpected(session_errors::poisoned(poisoned_by_fence_));
  }
  if (staged_.empty()) return std::optional<CommitReceipt>{};
  // Encoded once, before anything is written; a retry at another seq puts the same bytes.
  auto segment = pending_segment();
  if (!segment) return std::unexpected(segment.error());

  const uint64_t seq0 = next_wal_seq_;
  const uint64_t last_lsn = staged_.back().lsn;
  const uint64_t count = staged_.size();

  auto first = publish_first_attempt(*segment, seq0, last_lsn);
  if (!first) return std::unexpected(first.error());
  auto published = first->has_value() ? std::expected<Published, StorageError>(std::move(**first))
                                      : publish_after_collision(*segment, seq0, last_lsn);
  if (!published) return std::unexpected(published.error());

  const uint64_t version = published->installed.manifest.version;
  apply_committed(published->seq, std::move(published->installed), last_lsn);
  return std::optional<CommitReceipt>(CommitReceipt{published->seq, last_lsn, count, version});
}

bool WriterSession::keeps_batch(const StorageError& failure) const {
  return !staged_.empty() && !poisoned_ && !failure.is_fenced() &&
         failure.kind() != StorageError::Kind::ManifestCommitCas;
}

std::expected<std::optional<WriterSession::Published>, StorageError> WriterSession::publish_first_attempt(
    const platform::Bytes& segment_bytes, uint64_t seq0, uint64_t last_lsn) {
  Manifest proposed = manifest_for_commit(seq0, last_lsn);
  // Both puts run to completion; neither is abandoned when the other fails, so each task reports
  // success to join_all and keeps its outcome here. join_all lets the committing thread take part,
  // so the commit also completes on a pool without a free thread (or without threads at all).
  std::optional<std::expected<std::string, StorageError>> segment;
  std::optional<std::expected<ManifestPointer, StorageError>> body;
  std::vector<std::function<std::expected<void, StorageError>()>> puts;
  puts.emplace_back([&]() -> std::expected<void, StorageError> {
    segment.emplace(wal::put_segment_bytes(*ctx_.store, ctx_.paths, segment_bytes, seq0));
    return {};
  });
  puts.emplace_back([&]() -> std::expected<void, StorageError> {
    body.emplace(manifest::put_body(ctx_, claim_, manifest_, proposed));
    return {};
  });
  (void)platform::runtime::join_all(*pool_, std::move(puts));
  if (!*segment && is_segment_collision(segment->error())) return std::optional<Published>{};  // body dropped
  if (!*segment) return std::unexpected(segment->error());
  if (!*body) return std::unexpected(body->error());
  auto installed = manifest::swap_pointer(ctx_, claim_, manifest_, std::move(proposed), **body);
  if (!installed) return std::unexpected(installed.error());
  return std::optional<Published>(Published{seq0, std::move(*installed)});
}

std::expected<WriterSession::Published, StorageError> WriterSession::publish_after_collision(
    const platform::Bytes& segment_bytes, uint64_t seq0, uint64_t last_lsn) {
  auto listed = wal::list_segments(*ctx_.store, ctx_.paths);
  if (!listed) return std::unexpected(listed.error());  // nothing in the session has changed
  const uint64_t seq1 = listed->empty() ? saturating_inc(seq0) : saturating_inc(listed->back().seq);
  next_wal_seq_ = seq1;

  auto fail = [&](StorageError e, bool terminal) -> std::expected<Published, StorageError> {
    next_wal_seq_ = seq0;
    if (terminal) {
      poisoned_ = true;
      poisoned_by_fence_ = e.is_fenced();
    }
    return std::unexpected(std::move(e));
  };

  // The segment first: if its seq is taken yet again, no new body has been left behind and the
  // batch stays pending for a retry, which relists.
  if (auto segment = wal::put_segment_bytes(*ctx_.store, ctx_.paths, segment_bytes, seq1); !segment) {
    return fail(segment.error(), !is_segment_collision(segment.error()));
  }

  Manifest proposed = manifest_for_commit(seq1, last_lsn);
  auto body = manifest::put_body(ctx_, claim_, manifest_, proposed);
  if (!body) return fail(body.error(), true);

  auto installed = manifest::swap_pointer(ctx_, claim_, manifest_, std::move(proposed), *body);
  if (!installed) return fail(installed.error(), true);
  return Published{seq1, std::move(*installed)};
}

void WriterSession::apply_committed(uint64_t seq, LoadedManifest installed, uint64_t last_lsn) {
  overlay_.reset();
  // The memtable edits its map in place unless a snapshot holds it, then it edits a copy.
  memtable_.insert_batch(staged_);
  // The list keeps its capacity, so the next batch of a bulk load stages into memory already
  // in use instead of growing fresh lists again.
  staged_.clear();
  next_wal_seq_ = saturating_inc(seq);
  manifest_ = std::move(installed);
  publish_memtable();
  sidecar_indexes_->clear();
  commits_since_checkpoint_ = saturating_inc(commits_since_checkpoint_);
  if (checkpoint_every_ != 0 && commits_since_checkpoint_ >= checkpoint_every_) write_memtable_checkpoint(last_lsn);
}

void WriterSession::write_memtable_checkpoint(uint64_t last_lsn) {
  // A failed checkpoint put is dropped: the commit stands, and the counter stays so that the next
  // commit tries again. Session open never trusts the checkpoint beyond its own last_lsn. An image
  // larger than any reader takes is not written at all, as if its put had failed: the previous
  // checkpoint stays, and session open replays the log above its older floor.
  if (memtable_checkpoint_size(memtable_) > kMaxCheckpointBytes) return;
  auto put = ctx_.store->put(ctx_.paths.memtable_checkpoint(), encode_memtable_checkpoint(memtable_, last_lsn),
                         platform::objstore::PutOptions::overwrite());
  if (put) commits_since_checkpoint_ = 0;
}

}  // namespace velkor::storage
