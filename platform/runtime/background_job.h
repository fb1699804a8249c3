// BackgroundJob: work that a caller starts and does not wait for, on a thread of its own.
//
// A query that finds a structure missing, one that would spare later queries their lookups,
// answers without it and starts building it here: the queries after it find it built. Such a
// job runs for seconds, so it never takes a thread of the worker pool (a query's reads would
// wait behind it), and its thread runs at a lower priority than the process's others. A job
// holds nothing of its owner and ends soon once asked to stop: the owner's destructor asks and
// waits, so that no job outlives the session that started it. A process that exits with
// sessions still open stops every job first (`stop_all_background_jobs`, which the Python
// module calls at exit), so that no job runs while the process's static objects are destroyed.
// A fork stops every running job before it: a job's body must leave what it was doing so that
// a later job can take it up again. The same holds for the smaller work that a call hands to a
// worker pool and does not wait for (`run_detached`): a fork waits for it first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velkor::platform::runtime {

class BackgroundJob {
 public:
  // The job's work: it returns soon once `stop` is set.
  using Body = std::function<void(const std::atomic<bool>& stop)>;

  BackgroundJob();
  // Stops the running job and waits for it.
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Starts `body` on a thread of its own, unless a job of this owner is running, the process is
  // exiting, or no thread can be started. Whether it started. Nothing `body` throws leaves it.
  bool start(Body body);
  // As `start`, for an owner that knows that the job running now, if any, has left its work and
  // is only ending: waits for it to end instead of refusing. An ending job of lower priority may
  // wait long for the scheduler on a busy host; a refusal then would leave the work to no job.
  bool start_after_ending(Body body);
  // Whether a job started here has not ended yet.
  bool running() const;
  // Asks the running job to stop and waits for it to end.
  void stop();

 private:
  bool start_job(Body body, bool wait_for_running);

  mutable std::mutex mu_;  // guards thread_, stop_ and done_
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;  // the running job's
  std::shared_ptr<std::atomic<bool>> done_;  // set by the job as it ends
};

// Stops the jobs of every owner and waits for them; no job starts afterwards. For the process's
// exit.
void stop_all_background_jobs();

// Runs `work`, which a call handed to a worker pool and does not wait for (`WorkerPool::
// submit_detached`), so that a fork waits for it as for a job: a fork sets `stop`, waits until
// every such work under way has returned, and holds back the ones that would start until it is
// made. `work` is destroyed before the fork may go on, and nothing it throws leaves it.
void run_detached(BackgroundJob::Body work);

}  // namespace velkor::platform::runtime
