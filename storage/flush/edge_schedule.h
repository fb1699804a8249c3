// EdgeSchedule: which edge type a flush task encodes next, within a bound on the bytes of edge
// records held at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace velkor::storage::flush {

// Hands edge types to the tasks that encode them, as many at once as fit in the bound, the
// largest first. A task for which no type fits beside those in progress ends rather than waits,
// so no pool thread sits blocked while the types being encoded want helpers; the tasks in
// progress take the rest as they finish. A type larger than the whole bound is taken once
// nothing else is in progress, so every type runs. Thread-safe.
class EdgeSchedule {
 public:
  // `weights` per type, in the flush's type order; `limit` the bound in the same unit.
  EdgeSchedule(std::vector<size_t> weights, size_t limit);

  // The next type for the calling task, or none when it should end. `finished` is the type the
  // task has just encoded, if any; its share of the bound is freed first.
  std::optional<size_t> next(std::optional<size_t> finished);

  // No type starts after this.
  void stop();

 private:
  const std::vector<size_t> weights_;
  std::mutex mutex_;  // guards the rest
  std::vector<size_t> pending_;  // types not started, largest first
  std::vector<size_t> taken_;    // per type, its share of the bound while in progress
  size_t free_;
  size_t in_progress_ = 0;
  bool stopped_ = false;
};

}  // namespace velkor::storage::flush
