// Opt-in profiling: totals of elapsed time and counts per label, kept in memory.
//
// Every label is a `Label` below, with its text in one name table (`label_name`), so the set of
// labels is in one place, a typo cannot open a new row, and recording is an array index instead
// of a string lookup. The texts follow "Type::operation", with a suffix for an outcome
// (".hit", ".miss", ".l1_hit", ".sidecar").
//
// Recording is on only when VELKOR_PROFILE_DUMP is exactly "1" (an exact switch, core/env.h),
// read once per process. With recording off a span costs one relaxed load: no clock read, no
// lock, no allocation. Plain counts recorded with `record` (the node lookups' hit samples) are
// kept whatever the switch says.
//
//   auto span = profile::ProfileSpan::open(profile::Label::SnapshotLookupNode);
//
// The table is process-wide, guarded by one mutex held only for two additions. The forking
// thread holds that mutex across a fork (platform/runtime/fork.h), so that a forked child finds
// it free whatever the parent's other threads were recording.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace velkor::core::profile {

using u128 = unsigned __int128;

// The labels: timing spans, and (marked) plain counts recorded with zero duration.
enum class Label : uint8_t {
  // Snapshot reads (storage/read/).
  SnapshotLookupNode,
  SnapshotLookupNodeL1Hit,  // count: answered by the snapshot's node memo
  SnapshotLookupNodeL2Hit,  // count: answered by the session's node cache
  SnapshotLookupNodeById,
  SnapshotBatchLookupNodes,
  SnapshotBatchLookupNodesL1Hit,  // count: answered by the snapshot's node memo
  SnapshotBatchLookupNodesL2Hit,  // count: answered by the session's node cache
  SnapshotNodesByNumericProperty,
  SnapshotLookupNodeByProperty,
  SnapshotLookupNodeByPropertySidecar,
  SnapshotLookupNodesByProperty,
  SnapshotLookupNodesByPropertySidecar,
  SnapshotEdgeLookupViaSst,
  SnapshotEdgeLookupViaCsr,
  SnapshotSortedPartners,
  SnapshotFetchEdgeReader,
  SnapshotFetchEdgeReaderHit,
  SnapshotFetchEdgeReaderMiss,
  SnapshotFetchEdgeStreamsHit,
  SnapshotFetchEdgeStreamsMiss,
  // Adjacency cache (storage/cache/, storage/read/edge_scan.cpp).
  AdjacencyCacheGetOrBuild,
  AdjacencyBuild,
  // Query execution (query/exec/).
  QueryReadExecute,  // one per read query, whichever executor runs it
  FactorExecute,     // the factorised executor's share of a read query
  WalkerExpand,
  FactorExpand,
  FactorMultiwayJoin,
};

inline constexpr std::size_t kLabelCount = static_cast<std::size_t>(Label::FactorMultiwayJoin) + 1;

// The printed text of each label, in the enum's order.
inline constexpr std::array<std::string_view, kLabelCount> kLabelNames = {
    "Snapshot::lookup_node",
    "Snapshot::lookup_node.l1_hit",
    "Snapshot::lookup_node.l2_hit",
    "Snapshot::lookup_node_by_id",
    "Snapshot::batch_lookup_nodes",
    "Snapshot::batch_lookup_nodes.l1_hit",
    "Snapshot::batch_lookup_nodes.l2_hit",
    "Snapshot::nodes_by_numeric_property",
    "Snapshot::lookup_node_by_property",
    "Snapshot::lookup_node_by_property.sidecar",
    "Snapshot::lookup_nodes_by_property",
    "Snapshot::lookup_nodes_by_property.sidecar",
    "Snapshot::edge_lookup_via_sst",
    "Snapshot::edge_lookup_via_csr",
    "Snapshot::sorted_partners",
    "Snapshot::fetch_edge_reader",
    "Snapshot::fetch_edge_reader.hit",
    "Snapshot::fetch_edge_reader.miss",
    "Snapshot::fetch_edge_streams.hit",
    "Snapshot::fetch_edge_streams.miss",
    "AdjacencyCache::get_or_build",
    "adjacency::build_adjacency",
    // The read query's step keeps the walker's name for both executors, so one row counts every
    // read query; the factorised executor's own span beside it tells the two apart.
    "walker::execute",
    "walker::execute_factor",
    "walker::execute_expand",
    "walker::execute_expand_factor",
    "walker::execute_multiway_join_factor",
};
constexpr bool every_label_named() {
  for (std::string_view name : kLabelNames) {
    if (name.empty()) return false;
  }
  return kLabelNames.back() == "walker::execute_multiway_join_factor";
}
static_assert(every_label_named(), "kLabelNames must list one text per Label, in the enum's order");

constexpr std::string_view label_name(Label label) { return kLabelNames[static_cast<std::size_t>(label)]; }

struct ProfileStat {
  u128 total_ns = 0;   // saturating
  uint64_t count = 0;  // saturating
};

bool enabled();

// Adds one count and `nanos` to the row of `label`. Never fails.
void record(Label label, u128 nanos);

class ProfileSpan {
 public:
  // A span only when recording is on; otherwise nothing (and no clock read).
  static std::optional<ProfileSpan> open(Label label);

  ProfileSpan(ProfileSpan&& other) noexcept : label_(other.label_), start_(other.start_), live_(other.live_) {
    other.live_ = false;
  }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;
  ProfileSpan& operator=(ProfileSpan&&) = delete;
  ~ProfileSpan();

 private:
  ProfileSpan(Label label, std::chrono::steady_clock::time_point start) : label_(label), start_(start) {}
  Label label_;
  std::chrono::steady_clock::time_point start_;
  bool live_ = true;
};

// Diagnostics and tests: the row of a label, if anything was recorded under it.
std::optional<ProfileStat> stat(Label label);

// Tests only: forget the cached switch so that the next `enabled` reads the environment again.
void reset_switch_for_testing();

// Tests only: the table's lock, held as a thread inside `record` holds it, until the returned
// lock is released.
std::unique_lock<std::mutex> hold_table_for_testing();

}  // namespace velkor::core::profile
