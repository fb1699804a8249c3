// What a session keeps for the work its snapshots start in the background (edge_ends.cpp). The
// session owns it; its snapshots hold it weakly, and its jobs hold only what they share with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/background_job.h"

namespace velkor::storage {

// What the checks of edge tables' ends share with the session: the edge types queries asked
// about while their tables were unchecked, the latest ranked highest (a check under way takes
// their tables next), and the tables a check found with an end no node table holds, with the
// number of node tables it looked in (the finding stands until more node tables are there).
class EdgeCheckState {
 public:
  // Ranks `types` highest, and counts a view that asks for the first time; the number of views
  // that asked so far.
  uint64_t ask(const std::vector<std::string>& types, bool new_view) {
    std::lock_guard lock(mu_);
    ++asks_;
    for (const std::string& t : types) rank_[t] = asks_;
    if (new_view) ++views_;
    return views_;
  }
  // 0 for a type never asked about.
  uint64_t rank(std::string_view type) const {
    std::lock_guard lock(mu_);
    auto it = rank_.find(std::string(type));
    return it == rank_.end() ? 0 : it->second;
  }
  void found_unwritten_end(const std::string& table_key, size_t node_tables) {
    std::lock_guard lock(mu_);
    unwritten_[table_key] = node_tables;
  }
  // Whether the table was found with an end none of `node_tables` node tables holds.
  bool has_unwritten_end(const std::string& table_key, size_t node_tables) const {
    std::lock_guard lock(mu_);
    auto it = unwritten_.find(table_key);
    return it != unwritten_.end() && it->second == node_tables;
  }

 private:
  mutable std::mutex mu_;  // guards asks_, views_, rank_ and unwritten_
  uint64_t asks_ = 0;
  uint64_t views_ = 0;
  std::unordered_map<std::string, uint64_t> rank_;
  std::unordered_map<std::string, size_t> unwritten_;
};

struct BackgroundChecks {
  std::shared_ptr<EdgeCheckState> state = std::make_shared<EdgeCheckState>();
  // One more than the manifest version whose edge tables a job last went through: each version
  // is gone through once, whatever the job found.
  std::atomic<uint64_t> ends_checked_through{0};
  platform::runtime::BackgroundJob job;  // last: destroyed first, it stops the job
};

}  // namespace velkor::storage
