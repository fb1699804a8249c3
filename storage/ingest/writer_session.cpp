// Staging on the writer session: every write takes an LSN, becomes a WAL record and a staged
// memtable change together, and is checked against every limit a later step would enforce (record
// size for table pages, the batch's frameability in one segment, edge types that must name
// files), so that a write the commit or the flush could not carry is refused while its caller
// can still act on it, never after it has been acknowledged.
#include "storage/ingest/writer_session.h"

#include "storage/model/memtable_index.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <span>

namespace velkor::storage {

namespace {

// An edge type names its tables' files, so one the flush could not store is refused here, while
// the caller can still act on it, instead of blocking every later flush of the namespace.
std::expected<void, StorageError> check_edge_type(std::string_view edge_type) {
  if (!NamespacePaths::check_table_scope(edge_type)) return std::unexpected(session_errors::edge_type_unstorable(edge_type));
  return {};
}

}  // namespace

uint64_t WriterSession::take_lsn() {
  const uint64_t lsn = next_lsn_;
  if (next_lsn_ != std::numeric_limits<uint64_t>::max()) ++next_lsn_;
  return lsn;
}

std::expected<uint64_t, StorageError> WriterSession::upsert_node(std::optional<std::string> label,
                                                                 const core::NodeId& id,
                                                                 NodeWriteRecord record) {
  if (!label) return upsert_node_with_labels(std::span<const std::string>(), id, std::move(record));
  return upsert_node_with_labels(std::span<const std::string>(&*label, 1), id, std::move(record));
}

std::expected<uint64_t, StorageError> WriterSession::stage_node(uint64_t lsn, const core::NodeId& id,
                                                                NodeWriteRecord record) {
  std::sort(record.labels.begin(), record.labels.end());
  record.labels.erase(std::unique(record.labels.begin(), record.labels.end()), record.labels.end());
  auto json = record.to_json();
  if (!json) return std::unexpected(json.error());
  if (auto ok = stage(MemKey::node(id), std::move(*json), lsn, true); !ok) return std::unexpected(ok.error());
  return lsn;
}

std::expected<uint64_t, StorageError> WriterSession::tombstone_node(const core::NodeId& id) {
  const uint64_t lsn = take_lsn();
  if (auto ok = stage(MemKey::node(id), std::nullopt, lsn); !ok) return std::unexpected(ok.error());
  return lsn;
}

std::expected<uint64_t, StorageError> WriterSession::upsert_edge(std::string_view edge_type,
                                                                 const core::NodeId& src, const core::NodeId& dst,
                                                                 const EdgeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  auto json = record.to_json();
  if (!json) return std::unexpected(json.error());
  if (auto ok = stage(MemKey::edge(std::string(edge_type), src, dst), std::move(*json), lsn, true); !ok) {
    return std::unexpected(ok.error());
  }
  return lsn;
}

std::expected<uint64_t, StorageError> WriterSession::tombstone_edge(std::string_view edge_type,
                                                                    const core::NodeId& src,
                                                                    const core::NodeId& dst) {
  const uint64_t lsn = take_lsn();
  if (auto ok = stage(MemKey::edge(std::string(edge_type), src, dst), std::nullopt, lsn); !ok) {
    return std::unexpected(ok.error());
  }
  return lsn;
}

std::expected<void, StorageError> WriterSession::stage(MemKey key, std::optional<platform::Bytes> value,
                                                       uint64_t lsn, bool compact) {
  if (const MemKey::Edge* edge = key.as_edge()) {
    if (auto ok = check_edge_type(edge->edge_type); !ok) return ok;
  }
  // A record too large for a table page is refused now, not when a flush would write it.
  if (value && value->size() > nodes::kMaxRecordBytes) {
    return std::unexpected(session_errors::record_too_large(value->size(), nodes::kMaxRecordBytes));
  }
  // A batch must stay frameable in one segment (32-bit record count and payload lengths):
  // refusing here keeps an unframeable mutation out of the batch instead of failing its commit.
  if (pending_wal_.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(session_errors::batch_full(pending_wal_.size()));
  }
  WalEntry entry{std::move(key), std::move(value), lsn};
  const size_t size = encoded_size(entry);
  if (size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(session_errors::entry_too_large(size));
  }
  // The batch's segment must stay readable (wal::kMaxSegmentBytes): refused here, a writer sees
  // the error while it stages (a query then takes its writes back) rather than a commit that
  // can never succeed.
  if (segment_counted_ != pending_wal_.size()) {
    segment_bytes_ = wal::kHeaderSize + wal::kFooterSize;
    for (const auto& r : pending_wal_) segment_bytes_ += wal::kRecordHeaderSize + r.payload.size();
    segment_counted_ = pending_wal_.size();
  }
  const uint64_t segment = segment_bytes_ + wal::kRecordHeaderSize + size;
  if (segment > max_segment_bytes_) return std::unexpected(wal_errors::segment_too_large(segment, max_segment_bytes_));
  // Encoding a log entry cannot fail; the payload carries its own copy of the record bytes.
  platform::Bytes payload = encode_wal_entry(entry);
  pending_wal_.push_back(WalRecord{std::move(payload), lsn});
  staged_.push_back(StagedMutation{std::move(entry.key), std::move(entry.value), lsn, compact && entry.value});
  segment_bytes_ = segment;
  ++segment_counted_;
  return {};
}

void WriterSession::discard_pending() {
  // Releases the records' storage too: a failed bulk write may have staged a lot.
  std::vector<WalRecord>().swap(pending_wal_);
  std::vector<StagedMutation>().swap(staged_);
  overlay_.reset();
}

void WriterSession::truncate_pending(PendingMark mark) {
  // `stage` appends to both lists together, so they always have the same length.
  assert(pending_wal_.size() == staged_.size());
  if (mark.records >= staged_.size()) return;
  pending_wal_.erase(pending_wal_.begin() + static_cast<std::ptrdiff_t>(mark.records), pending_wal_.end());
  staged_.erase(staged_.begin() + static_cast<std::ptrdiff_t>(mark.records), staged_.end());
  overlay_.reset();
}

void WriterSession::publish_memtable() { memtable_index_ = std::make_shared<MemtableEdgeIndex>(); }

std::vector<std::string> WriterSession::edge_types() const {
  return read::edge_type_names(manifest_.manifest, memtable_.entries(), nullptr);
}

}  // namespace velkor::storage
