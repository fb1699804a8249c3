// What a session keeps for the work its snapshots start in the background (edge_ends.cpp). The
// session owns it; its snapshots hold it weakly, and its jobs hold only what they share with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/background_job.h"

namespace velkor::storage {

// What the checks of edge tables' ends share with the session: the edge types queries asked
// about while their tables were unchecked (a check under way takes their tables first), and the
// tables a check found with an end no node table holds, with the number of node tables it
// looked in (the finding stands until more node tables are there).
class EdgeCheckState {
 public:
  void ask(const std::vector<std::string>& types) {
    std::lock_guard lock(mu_);
    asked_.insert(types.begin(), types.end());
  }
  bool asked(const std::string& type) const {
    std::lock_guard lock(mu_);
    return asked_.contains(type);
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
  mutable std::mutex mu_;  // guards asked_ and unwritten_
  std::unordered_set<std::string> asked_;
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
