// GraphStore: the front door, forwarding to the writer session behind it. The staging steps
// (LSN, labels, record, key) live in the session, so every caller stages the same way.
#include "storage/graph_store.h"

#include "storage/ingest/writer_session.h"

namespace velkor::storage {

// The store is the sole owner of its session, and its methods use the pointer without a check, so
// it must not be null.
GraphStore::GraphStore(std::unique_ptr<WriterSession> session) : session_(std::move(session)) {}
// The moves and the destructor are defaulted here, where WriterSession is a complete type, as
// unique_ptr needs in order to delete it. A store that was moved from has no session and may only
// be assigned to or destroyed.
GraphStore::GraphStore(GraphStore&&) noexcept = default;
GraphStore& GraphStore::operator=(GraphStore&&) noexcept = default;
GraphStore::~GraphStore() = default;

std::expected<GraphStore, StorageError> GraphStore::open(StoreOptions options) {
  auto session = WriterSession::open(std::move(options));
  if (!session) return std::unexpected(std::move(session.error()));
  // The opened session is moved to the heap, so moving the store later moves just the pointer and
  // the session keeps its address.
  return GraphStore(std::make_unique<WriterSession>(std::move(*session)));
}

std::expected<uint64_t, StorageError> GraphStore::put_node(const core::NodeId& id, std::span<const std::string> labels,
                                                           core::PropertyMap properties, uint64_t schema_version) {
  // The record's own label list is left empty, since the labels are passed by name beside it and
  // the session deals with them.
  return session_->upsert_node_with_labels(labels, id, NodeWriteRecord{std::move(properties), schema_version, {}});
}

std::expected<uint64_t, StorageError> GraphStore::put_node(const core::NodeId& id,
                                                           const std::set<std::string, std::less<>>& labels,
                                                           core::PropertyMap properties, uint64_t schema_version) {
  return session_->upsert_node_with_labels(labels, id, NodeWriteRecord{std::move(properties), schema_version, {}});
}

std::expected<uint64_t, StorageError> GraphStore::put_edge(std::string_view edge_type, const core::NodeId& src,
                                                           const core::NodeId& dst, core::PropertyMap properties,
                                                           uint64_t schema_version) {
  return session_->upsert_edge(edge_type, src, dst, EdgeWriteRecord{std::move(properties), schema_version});
}

std::expected<uint64_t, StorageError> GraphStore::put_node_text(const core::NodeId& id,
                                                                std::span<const std::string> labels,
                                                                const PropertiesText& properties,
                                                                uint64_t schema_version) {
  // The properties go on as the PropertiesText the caller gave, without a PropertyMap being built
  // here.
  return session_->upsert_node_text(labels, id, properties, schema_version);
}

std::expected<uint64_t, StorageError> GraphStore::put_edge_text(std::string_view edge_type, const core::NodeId& src,
                                                                const core::NodeId& dst,
                                                                const PropertiesText& properties,
                                                                uint64_t schema_version) {
  return session_->upsert_edge_text(edge_type, src, dst, properties, schema_version);
}

std::expected<uint64_t, StorageError> GraphStore::delete_node(const core::NodeId& id) {
  return session_->tombstone_node(id);
}

std::expected<uint64_t, StorageError> GraphStore::delete_edge(std::string_view edge_type, const core::NodeId& src,
                                                              const core::NodeId& dst) {
  return session_->tombstone_edge(edge_type, src, dst);
}

// A mark is only the number of staged records. Take it and roll back within the same batch, as it
// does not tell one batch from another.
GraphStore::Mark GraphStore::mark() const { return Mark{session_->pending_mark().records}; }

// Cuts the staged records back to the marked count: with a mark at 3 and two more records staged
// since, the first 3 remain.
void GraphStore::rollback(Mark mark) { session_->truncate_pending(WriterSession::PendingMark{mark.records}); }

size_t GraphStore::pending_count() const { return session_->staged().size(); }

// Estimates the memory taken by the newest staged change, counting both the change itself and its
// entry in the read view. It is 0 when nothing is staged.
uint64_t GraphStore::last_pending_bytes() const {
  const auto& staged = session_->staged();
  if (staged.empty()) return 0;
  // A heap block's header plus the shared count of a buffer's owner; a tree node's links.
  constexpr uint64_t kBlock = 48;
  constexpr uint64_t kTreeNode = 32;
  const StagedMutation& change = staged.back();
  // A change without a value adds only its fixed size; a value of 100 bytes adds 148 with the
  // block overhead.
  uint64_t n = sizeof(StagedMutation) + (change.value ? change.value->size() + kBlock : 0);
  // Edge type names of up to 15 characters are taken to fit inside the string object and add
  // nothing. A name of 20 adds 2 * 21 = 42 bytes, the extra one in each copy being the terminator.
  if (const MemKey::Edge* edge = change.key.as_edge(); edge && edge->edge_type.size() > 15) {
    n += 2 * (edge->edge_type.size() + 1);  // the change's key and the read view's copy of it
  }
  // The pair and the tree links stand for the change's entry in the read view.
  return n + sizeof(std::pair<const MemKey, MemValue>) + kTreeNode;
}

std::expected<std::optional<CommitReceipt>, StorageError> GraphStore::commit() { return session_->commit_batch(); }

bool GraphStore::keeps_batch(const StorageError& failure) const { return session_->keeps_batch(failure); }

// Without an argument the flush runs with the store's own schema(); the overload below takes one
// from the caller.
std::expected<FlushOutcome, StorageError> GraphStore::flush() { return session_->flush(schema()); }

std::expected<FlushOutcome, StorageError> GraphStore::flush(core::Schema schema) {
  return session_->flush(std::move(schema));
}

Snapshot GraphStore::snapshot() const { return session_->snapshot(); }

Snapshot GraphStore::snapshot_with_pending() const { return session_->snapshot_with_pending(); }

// The reference points into the session, so a caller that needs the manifest for longer than the
// store lives must copy it.
const Manifest& GraphStore::manifest() const { return session_->manifest().manifest; }

}  // namespace velkor::storage
