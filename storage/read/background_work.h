// What a session keeps for the work its snapshots start in the background: the check of edge
// tables' ends (edge_ends.cpp), and the listings of node tables' label rows (label_listing.cpp)
// and of edge types' adjacency (edge_lookup.cpp).
// The session owns it; its snapshots hold it weakly, and its jobs hold only what they share
// with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// The listings queries asked for (a label's rows, a type's adjacency), each asked once per
// session and taken in turn by one job at a time. A listing is the work itself, run with the
// job's stop flag.
class ListingQueue {
 public:
  using Listing = std::function<void(const std::atomic<bool>& stop)>;
  // Queues the listing `make()` gives unless one under `name` was queued before. Whether the
  // caller is to start a job to take the listings: some wait and none takes them now.
  template <class Make>
  bool push(const std::string& name, Make&& make) {
    std::lock_guard lock(mu_);
    if (names_.insert(name).second) pending_.push_back(make());
    if (taking_ || pending_.empty()) return false;
    taking_ = true;
    return true;
  }
  // For the job: the oldest listing not taken yet. None when every one was; the job then ends,
  // and the next push asks for another.
  Listing pop() {
    std::lock_guard lock(mu_);
    if (pending_.empty()) {
      taking_ = false;
      return nullptr;
    }
    Listing next = std::move(pending_.front());
    pending_.pop_front();
    return next;
  }
  // Like a push of a name queued before: whether the caller is to start a job to take the
  // listings that wait.
  bool resume() {
    std::lock_guard lock(mu_);
    if (taking_ || pending_.empty()) return false;
    taking_ = true;
    return true;
  }
  // When the job a push asked for could not be started: the listings wait for the next push.
  void unstarted() {
    std::lock_guard lock(mu_);
    taking_ = false;
  }
  // For a job stopped before it took every listing: `unfinished`, the one it was taking when
  // stopped (if any), goes first for the job the next push starts.
  void stopped(Listing unfinished) {
    std::lock_guard lock(mu_);
    if (unfinished) pending_.push_front(std::move(unfinished));
    taking_ = false;
  }

 private:
  std::mutex mu_;  // guards names_, pending_ and taking_
  std::unordered_set<std::string> names_;
  std::deque<Listing> pending_;
  bool taking_ = false;  // a job takes the listings
};

struct BackgroundWork {
  // Queues the listing `make()` gives under `name` (ListingQueue::push) and starts the job that
  // takes the queued listings one after the other, unless one takes them already.
  template <class Make>
  void list(const std::string& name, Make&& make) {
    if (listings->push(name, std::forward<Make>(make))) start_listing();
  }
  // Starts the job for the listings a stopped job left queued, unless none waits or one takes
  // them already: for an ask that is not repeated (an adjacency is asked for at its first
  // lookup only), made again by the lookups after it.
  void resume_listings() {
    if (listings->resume()) start_listing();
  }

  std::shared_ptr<EdgeCheckState> state = std::make_shared<EdgeCheckState>();
  // One more than the manifest version whose edge tables a job last went through: each version
  // is gone through once, whatever the job found. A job stopped before the end sets it back, so
  // that a later query starts another.
  std::shared_ptr<std::atomic<uint64_t>> ends_checked_through = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<ListingQueue> listings = std::make_shared<ListingQueue>();
  // Last: destroyed first, each stops its job.
  platform::runtime::BackgroundJob check;
  platform::runtime::BackgroundJob listing;

 private:
  // For the caller that set the queue's `taking_`. A job that has just found nothing left to
  // take, or was stopped, gave the queue up before it ends: it is waited for, not refused,
  // however long the scheduler leaves it. A start refused for good (the process exits, or no
  // thread can be started) leaves the listings to the next ask.
  void start_listing() {
    auto take = [queue = listings](const std::atomic<bool>& stop) {
      ListingQueue::Listing next;
      while (!stop.load() && (next = queue->pop())) {
        next(stop);
        if (!stop.load()) next = nullptr;
      }
      if (stop.load()) queue->stopped(std::move(next));
    };
    if (!listing.start_after_ending(take)) listings->unstarted();
  }
};

}  // namespace velkor::storage
