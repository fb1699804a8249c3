// EdgeSchedule: one lock around the pending list and the free share of the bound. A task asks
// for its next type in the same call that frees its last one, so a type finishing and another
// task giving up cannot both miss the pending types: whichever comes second sees the other.
#include "storage/flush/edge_schedule.h"

#include <algorithm>

namespace velkor::storage::flush {

EdgeSchedule::EdgeSchedule(std::vector<size_t> weights, size_t limit)
    : weights_(std::move(weights)), taken_(weights_.size()), free_(limit) {
  for (size_t i = 0; i < weights_.size(); ++i) pending_.push_back(i);
  std::stable_sort(pending_.begin(), pending_.end(), [&](size_t a, size_t b) { return weights_[a] > weights_[b]; });
}

std::optional<size_t> EdgeSchedule::next(std::optional<size_t> finished) {
  std::lock_guard lock(mutex_);
  if (finished) {
    free_ += taken_[*finished];
    --in_progress_;
  }
  if (stopped_) return std::nullopt;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (weights_[*it] <= free_ || in_progress_ == 0) {
      const size_t type = *it;
      taken_[type] = std::min(weights_[type], free_);
      free_ -= taken_[type];
      ++in_progress_;
      pending_.erase(it);
      return type;
    }
  }
  return std::nullopt;
}

void EdgeSchedule::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

}  // namespace velkor::storage::flush
