// EdgeSchedule: which edge types a flush encodes next, within a bound on the bytes held at once
// by the tables being encoded.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace velkor::storage::flush {

// Hands out edge types, largest first, as many at once as fit in the bound. Nobody waits for
// room: a type that finishes frees its share and is handed the types that now fit, which its
// task then starts, so no pool thread sits blocked on the bound while the types being encoded
// want helpers. Other work encoded beside the edge types (the node table) may hold a share of
// the same bound from the start until it releases it. A type larger than the whole bound is
// handed out once nothing else is in progress, the holder of that share included, so every
// type runs. Thread-safe.
class EdgeSchedule {
 public:
  // `weights` per type, in the flush's type order; `limit` the bound in the same unit; `held`
  // the share other work holds until `release`, none when 0.
  EdgeSchedule(std::vector<size_t> weights, size_t limit, size_t held = 0);

  // Frees the share of `finished` (a type handed out before), if given, and hands out the
  // pending types that fit now, in the order they should start; empty when none fits or after
  // `stop`.
  std::vector<size_t> next(std::optional<size_t> finished);

  // Frees the share given as `held` and hands out the pending types that fit now, as `next`
  // does; once only.
  std::vector<size_t> release();

  // No type is handed out after this.
  void stop();

 private:
  // The pending types that fit now, taken out of the pending list; mutex_ held.
  std::vector<size_t> hand_out();

  const std::vector<size_t> weights_;
  std::mutex mutex_;  // guards the rest
  std::vector<size_t> pending_;  // types not handed out, largest first
  std::vector<size_t> taken_;    // per type, its share of the bound while in progress
  size_t held_;                  // the share of the other work; 0 once released
  size_t free_;
  size_t in_progress_ = 0;
  bool stopped_ = false;
};

}  // namespace velkor::storage::flush
