// The writer session's read views: a snapshot of the committed state, and one that also sees
// the staged batch, folded into an overlay kept between calls.
#include "storage/ingest/writer_session.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

Snapshot WriterSession::snapshot() const {
  Snapshot s;
  if (!shared_manifest_ || shared_manifest_->version != manifest_.manifest.version) {
    shared_manifest_ = std::make_shared<const Manifest>(manifest_.manifest);
  }
  s.manifest_ = shared_manifest_;
  s.index_ = manifest_.index ? manifest_.index : std::make_shared<const SstIndex>(SstIndex::build(manifest_.manifest.ssts));
  s.paths_ = ctx_.paths;
  s.memtable_ = memtable_.shared();
  s.memtable_index_ = memtable_index_;
  s.store_ = ctx_.store;
  s.sst_cache_ = sst_cache_;
  s.node_cache_ = node_cache_;
  s.adjacency_ = adjacency_;
  s.sidecar_indexes_ = sidecar_indexes_;
  s.pool_ = pool_;
  s.background_ = background_;
  return s;
}

Snapshot WriterSession::snapshot_with_pending() const {
  Snapshot s = snapshot();
  if (staged_.empty()) return s;
  // A write query takes a pending snapshot per row; rebuilding the overlay each time would cost
  // the whole batch per row. Extend the kept one unless a snapshot still reads it.
  if (!overlay_ || overlay_.use_count() != 1 || overlay_folded_ > staged_.size()) {
    overlay_ = std::make_shared<Memtable::Map>();
    overlay_folded_ = 0;
  }
  for (size_t i = overlay_folded_; i < staged_.size(); ++i) {
    overlay_->insert_or_assign(staged_[i].key, MemValue{staged_[i].value, staged_[i].lsn, staged_[i].compact});
  }
  overlay_folded_ = staged_.size();
  s.overlay_ = overlay_;
  if (s.manifest_->label_dict != label_dict_) {
    auto with_staged_labels = std::make_shared<Manifest>(*s.manifest_);
    with_staged_labels->label_dict = label_dict_;
    s.manifest_ = std::move(with_staged_labels);
  }
  s.node_cache_ = nullptr;
  s.sidecar_indexes_ = nullptr;
  return s;
}

std::expected<std::optional<core::NodeId>, StorageError> WriterSession::property_holders(
    std::string_view label, std::string_view property, const core::PropertyValue& value,
    const std::optional<core::NodeId>& exclude) const {
  return snapshot_with_pending().property_holders(label, property, value, exclude);
}

}  // namespace velkor::storage
