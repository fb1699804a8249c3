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
  return stage_put(MemKey::node(id), record.to_json(), lsn);
}

std::expected<uint64_t, StorageError> WriterSession::stage_put(MemKey key,
                                                               std::expected<platform::Bytes, StorageError> record,
                                                               uint64_t lsn) {
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto ok = stage(std::move(key), std::move(*record), lsn, true); !ok) return std::unexpected(ok.error());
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
  return stage_put(MemKey::edge(std::string(edge_type), src, dst), record.to_json(), lsn);
}

std::expected<uint64_t, StorageError> WriterSession::upsert_edge_text(std::string_view edge_type,
                                                                      const core::NodeId& src,
                                                                      const core::NodeId& dst,
                                                                      const PropertiesText& properties,
                                                                      uint64_t schema_version) {
  const uint64_t lsn = take_lsn();
  return stage_put(MemKey::edge(std::string(edge_type), src, dst), edge_record_json(properties, schema_version), lsn);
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
  if (const MemKey::Edge* edge = key.as_edge(); edge && edge->edge_type != storable_edge_type_) {
    if (auto ok = check_edge_type(edge->edge_type); !ok) return ok;
    storable_edge_type_ = edge->edge_type;
  }
  // A record too large for a table page is refused now, not when a flush would write it.
  if (value && value->size() > nodes::kMaxRecordBytes) {
    return std::unexpected(session_errors::record_too_large(value->size(), nodes::kMaxRecordBytes));
  }
  // A batch must stay frameable in one segment (32-bit record count and payload lengths):
  // refusing here keeps an unframeable mutation out of the batch instead of failing its commit.
  if (staged_.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(session_errors::batch_full(staged_.size()));
  }
  const size_t size = encoded_size(key, value);
  if (size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(session_errors::entry_too_large(size));
  }
  // The batch's segment must stay readable (wal::kMaxSegmentBytes): refused here, a writer sees
  // the error while it stages (a query then takes its writes back) rather than a commit that
  // can never succeed.
  if (segment_counted_ != staged_.size()) {
    segment_bytes_ = wal::kHeaderSize + wal::kFooterSize;
    for (const auto& m : staged_) segment_bytes_ += wal::kRecordHeaderSize + encoded_size(m.key, m.value);
    segment_counted_ = staged_.size();
  }
  const uint64_t segment = segment_bytes_ + wal::kRecordHeaderSize + size;
  if (segment > max_segment_bytes_) return std::unexpected(wal_errors::segment_too_large(segment, max_segment_bytes_));
  // The log record is encoded at commit, straight into the segment (pending_segment). A small
  // record moves into the slab, where the memtable keeps it for no more than its bytes.
  if (value && value->size() <= RecordSlab::kMaxRecordBytes) value = record_slab_.copy(value->span());
  const bool compact_put = compact && value.has_value();
  staged_.push_back(StagedMutation{std::move(key), std::move(value), lsn, compact_put});
  segment_bytes_ = segment;
  ++segment_counted_;
  return {};
}

void WriterSession::discard_pending() {
  // Releases the records' storage too: a failed bulk write may have staged a lot.
  std::vector<StagedMutation>().swap(staged_);
  overlay_.reset();
}

void WriterSession::truncate_pending(PendingMark mark) {
  if (mark.records >= staged_.size()) return;
  staged_.erase(staged_.begin() + static_cast<std::ptrdiff_t>(mark.records), staged_.end());
  overlay_.reset();
}

std::vector<WalRecord> WriterSession::pending_wal() const {
  std::vector<WalRecord> out;
  out.reserve(staged_.size());
  for (const auto& m : staged_) out.push_back(WalRecord{encode_wal_entry(WalEntry{m.key, m.value, m.lsn}), m.lsn});
  return out;
}

std::expected<platform::Bytes, StorageError> WriterSession::pending_segment() {
  // Refused before anything is written: a batch the segment's 32-bit fields cannot frame.
  auto ok = wal::check_frameable(staged_.size(), [&](size_t i) {
    return std::pair<uint64_t, uint64_t>(staged_[i].lsn, encoded_size(staged_[i].key, staged_[i].value));
  });
  if (!ok) return std::unexpected(ok.error());
  size_t size = wal::kHeaderSize + wal::kFooterSize;
  for (const auto& m : staged_) size += wal::kRecordHeaderSize + encoded_size(m.key, m.value);
  wal::SegmentBuilder segment(size, static_cast<uint32_t>(staged_.size()), staged_.empty() ? 0 : staged_.front().lsn,
                              &spare_segment_);
  for (const auto& m : staged_) {
    write_wal_entry(segment.begin_record(m.lsn, encoded_size(m.key, m.value)), m.key, m.value, m.lsn);
    segment.end_record();
  }
  return std::move(segment).finish();
}

void WriterSession::publish_memtable() { memtable_index_ = std::make_shared<MemtableEdgeIndex>(); }

std::vector<std::string> WriterSession::edge_types() const {
  return read::edge_type_names(manifest_.manifest, memtable_.entries(), nullptr);
}

}  // namespace velkor::storage
