// PlannerStatsCache: the planner statistics of a store's current manifest, built on the first
// query that sees the manifest and shared by every later query until a commit or flush installs
// another one.
//
// The statistics read nothing but the manifest (never the memtable or staged writes), and a
// manifest, once installed, never changes: a store installs each successor under its own
// (writer id, epoch, version), so that triple names exactly one manifest's contents. A cache
// serves the manifests of one store (a client keeps one beside its store); it may be read from
// any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "query/cost/planner_stats.h"

namespace velkor::query {

class PlannerStatsCache {
 public:
  // The statistics `PlannerStats::from_snapshot(manifest)` returns: the kept ones while
  // `manifest` is the one they were built from, otherwise freshly built and kept.
  std::shared_ptr<const PlannerStats> get(const storage::Manifest& manifest);

 private:
  struct Key {
    platform::text::UuidBytes writer_id{};
    std::uint64_t epoch = 0;
    std::uint64_t version = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  std::mutex mu_;  // guards key_ and stats_
  std::optional<Key> key_;
  std::shared_ptr<const PlannerStats> stats_;
};

}  // namespace velkor::query
