#include "platform/runtime/thread_state.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/objstore/local/local_fs.h"
#include "platform/runtime/background_job.h"
#include "platform/runtime/deep_stack.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/tests/forked_child.h"
#include "platform/runtime/worker_pool.h"

namespace velkor::platform::runtime {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The loaded modules that have thread-local storage and whose block the calling thread lacks.
std::vector<std::string> modules_lacking_their_block() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

using Probe = std::function<std::vector<std::string>()>;

// Every kind of thread the engine starts reserves its thread-local state before it runs its
// work: in each, the work finds every module's block present, that of a module loaded after
// start-up (as the Python extension and its libraries are) included. A thread started plainly
// lacks that module's block, which shows that the probe module is such a module.
TEST(ThreadState, EveryEngineThreadHoldsEachModulesBlockBeforeItsWork) {
  // Loaded once for the process, and left loaded; every thread below starts after the load.
  static void* const probe_module = dlopen(VELKOR_TLS_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe_module, nullptr) << dlerror();
  struct Case {
    const char* name;
    bool engine;  // a thread the engine starts, which must hold every block
    std::function<std::vector<std::string>(const Probe&)> run;
  };
  const Case cases[] = {
      {"a thread started plainly", false,
       [](const Probe& probe) {
         std::vector<std::string> out;
         std::thread([&] { out = probe(); }).join();
         return out;
       }},
      {"a worker pool's thread, running a submitted job", true,
       [](const Probe& probe) {
         WorkerPool pool(1);
         if (pool.size() != 1) {
           ADD_FAILURE() << "no thread started";
           return std::vector<std::string>{};
         }
         std::promise<std::vector<std::string>> out;
         pool.submit([&] { out.set_value(probe()); });
         return out.get_future().get();
       }},
      {"the thread of run_with_stack, running its body", true,
       [](const Probe& probe) {
         std::vector<std::string> out;
         auto r = run_with_stack(1 << 20, [&] { out = probe(); });
         if (!r) ADD_FAILURE() << "no thread started: " << r.error();
         return out;
       }},
      {"a background job's thread, running its body", true,
       [](const Probe& probe) {
         BackgroundJob owner;
         std::promise<std::vector<std::string>> out;
         if (!owner.start([&](const std::atomic<bool>&) { out.set_value(probe()); })) {
           ADD_FAILURE() << "no thread started";
           return std::vector<std::string>{};
         }
         return out.get_future().get();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lacking = c.run(modules_lacking_their_block);
    if (c.engine) {
      EXPECT_THAT(lacking, IsEmpty());
    } else {
      EXPECT_THAT(lacking, Contains(HasSubstr("tls_probe")));
    }
  }
}

// A forked child keeps every lock that another thread held at the fork. Two of ours are held by a
// thread that starts a thread: the walk over the modules (the C library does not free the
// loader's lock it takes in a forked child) and the start itself (the C library frees a reused
// stack's blocks outside its own lock). The fork waits for each, so that a child starts threads
// of every kind: a pool's, a job's, one with a deep stack.
TEST(ThreadState, ChildStartsThreadsWhileAParentThreadHeldAStartsLockAtTheFork) {
  struct Case {
    const char* name;
    std::function<void(const std::function<void()>& inside)> hold;
  };
  const Case cases[] = {
      {"a walk over the modules", [](const std::function<void()>& inside) { walk_modules_for_testing(inside); }},
      {"a thread start",
       [](const std::function<void()>& inside) {
         auto starting = lock_thread_start();
         inside();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> inside;
    std::thread holder([&] {
      c.hold([&inside] {
        inside.set_value();
        // Long enough that the fork below comes while the lock is held; a fork waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    });
    inside.get_future().wait();
    const int child = runtime::testing::in_forked_child([] {
      WorkerPool pool(1);  // handed out once its thread has reserved its state
      if (pool.size() != 1) return 1;
      BackgroundJob job;
      std::atomic<bool> ran{false};
      if (!job.start([&ran](const std::atomic<bool>&) { ran = true; })) return 2;
      job.stop();
      bool deep = false;
      if (!run_with_stack(1 << 20, [&deep] { deep = true; }) || !deep || !ran) return 3;
      return 0;
    });
    holder.join();
    EXPECT_EQ(child, 0) << "-1: the child waited for good";
  }
}

// The C library reuses the stack of an ended thread for a new one, and frees the old thread's
// blocks of thread-local storage (one for each module loaded after start-up) outside its own lock.
// A fork in between leaves the child with that stack in its cache and the pointers to the freed
// blocks still set, and the child frees them again when it reuses or trims its cached stacks: the
// child aborts ("double free or corruption"). The engine starts its threads under a lock the fork
// holds, so children forked while parent threads keep starting threads start threads of their own
// and end. A stack is reused only for a thread of its size, so each kind of thread the engine
// starts is met by children starting one of the same kind: a pool's and a split read's (the
// default size) and a deep-stack thread (larger). Many modules with such blocks (copies of the
// probe), each block too large for the allocator's per-thread caches (which take a second free of
// a block unnoticed), make the window wide enough and a second free loud enough that the forks
// below meet it when a kind's start lacks the lock: a child aborted after about 20 forks on
// average for a pool, 50 for a split read (on 2 cores), 60 for a deep stack (on 8; fewer on 2).
//
// The parent's pools have several threads, each reserving its state under the lock of the walk
// over the modules, which the fork takes before the start lock: a pool that held the start lock
// while it waited for its threads would leave a fork between two reservations waiting for good.
// Each kind's forks run in a child of their own, so that such a wait fails the test instead of
// hanging it.
TEST(ThreadState, ChildrenForkedWhileParentThreadsStartThreadsStartTheirOwn) {
  const auto dir = std::filesystem::temp_directory_path() / ("velkor-tls-probes-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 24; ++i) {
    const auto path = dir / ("probe" + std::to_string(i) + ".so");
    std::filesystem::copy_file(VELKOR_TLS_PROBE, path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();  // never closed
  }
  // A read of 8 MiB, the shortest that is split into pieces read on threads of their own, of a
  // file that is a hole, so that it costs no disk.
  constexpr uint64_t kSplitRead = 8 << 20;
  const std::string file = (dir / "split-read").string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSplitRead), 0);
  std::filesystem::remove_all(dir);  // the loaded copies stay mapped, the file open
  const auto pool = [] { return WorkerPool(3).size() == 3; };
  struct Kind {
    const char* name;
    std::function<bool()> start;  // starts threads of the kind and waits for them; whether they ran
    // Whether the parent's threads start a pool's threads in turn with the kind's: a split read's
    // threads make no blocks of their own, and meet the fault only on stacks whose last threads did.
    bool with_pools;
    int forks;  // enough that a missing lock shows in nearly every run (measured)
  };
  const Kind kinds[] = {
      {"a worker pool's threads", pool, false, 100},
      {"a split read's threads",
       [fd, &file] {
         auto read = objstore::localfs::read_at(fd, 0, kSplitRead, file);
         return read && read->size() == kSplitRead;
       },
       true, 250},
      {"a deep-stack thread",
       [] {
         bool ran = false;
         return run_with_stack(9 << 20, [&ran] { ran = true; }) && ran;  // as a query's plan walk asks for
       },
       false, 300},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The first failed child's status, 255 for one that waited for good.
    const int first = runtime::testing::in_forked_child([&kind, &pool] {
      std::atomic<bool> stop{false};
      std::vector<std::thread> starters;
      for (int i = 0; i < 3; ++i) {
        starters.emplace_back([&kind, &stop, &pool] {
          while (!stop.load()) {
            if (kind.with_pools) (void)pool();
            (void)kind.start();
          }
        });
      }
      int failed = 0;
      for (int k = 0; k < kind.forks && failed == 0; ++k) {
        const int child = runtime::testing::in_forked_child([&kind] { return kind.start() ? 0 : 1; });
        failed = child < 0 ? 255 : child;
      }
      stop.store(true);
      for (std::thread& t : starters) t.join();
      return failed;
    }, std::chrono::minutes(3));
    EXPECT_EQ(first, 0) << "the first failed child's status (134: aborted, 255: waited for good), or -1: the parent "
                           "waited for good at a fork";
  }
  ::close(fd);
}

// A fork stops background work before it takes the start lock, so that work being stopped may
// still start a thread (a job that hands its rest to a new one, a pool built on the way out). A
// hook of the work's stage registered after the library's own (as this test's is) waits, before
// the fork, for a thread that starts a thread: the fork must not hold the start lock yet, whatever
// the order in which the library's own hooks were registered. In a child of its own, which alone
// holds the hook, so that a fork that waits for good fails the test instead of hanging it.
struct StartWhileStopping {
  std::mutex mu;  // guards asked and started
  std::condition_variable changed;
  bool asked = false;
  bool started = false;
};
StartWhileStopping start_while_stopping;

TEST(ThreadState, AForkLetsTheWorkItStopsStartThreads) {
  const int code = runtime::testing::in_forked_child([] {
    StartWhileStopping& s = start_while_stopping;
    on_fork(ForkStage::StopWork, {.prepare = [] {
                                    StartWhileStopping& s = start_while_stopping;
                                    std::unique_lock lock(s.mu);
                                    s.asked = true;
                                    s.changed.notify_all();
                                    s.changed.wait(lock, [&s] { return s.started; });
                                  }});
    std::thread stopping([&s] {
      std::unique_lock lock(s.mu);
      s.changed.wait(lock, [&s] { return s.asked; });
      lock.unlock();
      std::thread started;
      {
        auto starting = lock_thread_start();
        started = std::thread([] {});
      }
      started.join();
      lock.lock();
      s.started = true;
      s.changed.notify_all();
    });
    const int child = runtime::testing::in_forked_child([] { return 0; });
    stopping.join();
    return child;
  });
  EXPECT_EQ(code, 0) << "-1: the fork waited for good";
}

}  // namespace
}  // namespace velkor::platform::runtime
