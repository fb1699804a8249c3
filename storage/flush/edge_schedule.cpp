// EdgeSchedule: one lock around the pending list and the free share of the bound. Freeing a
// type's share and handing out what then fits happen in one call, so every freed share is
// offered to the pending types by the task that freed it.
#include "storage/flush/edge_schedule.h"

#include <algorithm>

namespace velkor::storage::flush {

EdgeSchedule::EdgeSchedule(std::vector<size_t> weights, size_t limit, size_t held)
    : weights_(std::move(weights)), taken_(weights_.size()), held_(std::min(held, limit)), free_(limit - held_) {
  if (held_ > 0) ++in_progress_;
  for (size_t i = 0; i < weights_.size(); ++i) pending_.push_back(i);
  std::stable_sort(pending_.begin(), pending_.end(), [&](size_t a, size_t b) { return weights_[a] > weights_[b]; });
}

std::vector<size_t> EdgeSchedule::next(std::optional<size_t> finished) {
  std::lock_guard lock(mutex_);
  if (finished) {
    free_ += taken_[*finished];
    --in_progress_;
  }
  return hand_out();
}

std::vector<size_t> EdgeSchedule::release() {
  std::lock_guard lock(mutex_);
  if (held_ > 0) {
    free_ += held_;
    held_ = 0;
    --in_progress_;
  }
  return hand_out();
}

std::vector<size_t> EdgeSchedule::hand_out() {
  std::vector<size_t> out;
  if (stopped_) return out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (weights_[*it] <= free_ || in_progress_ == 0) {
      const size_t type = *it;
      taken_[type] = std::min(weights_[type], free_);
      free_ -= taken_[type];
      ++in_progress_;
      out.push_back(type);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void EdgeSchedule::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

}  // namespace velkor::storage::flush
