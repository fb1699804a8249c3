#include "platform/runtime/thread_state.h"

#include <dlfcn.h>
#include <unistd.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/background_job.h"
#include "platform/runtime/deep_stack.h"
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
// holds, so children forked while parent threads keep starting deep-stack threads start threads of
// their own and end. Many modules with such blocks (copies of the probe), each block too large for
// the allocator's per-thread caches (which take a second free of a block unnoticed), make the
// window wide enough and a second free loud enough that a few hundred forks meet it when the lock
// is missing (7 of 300 children aborted).
TEST(ThreadState, ChildrenForkedWhileParentThreadsStartThreadsStartTheirOwn) {
  const auto dir = std::filesystem::temp_directory_path() / ("velkor-tls-probes-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 24; ++i) {
    const auto path = dir / ("probe" + std::to_string(i) + ".so");
    std::filesystem::copy_file(VELKOR_TLS_PROBE, path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();  // never closed
  }
  std::filesystem::remove_all(dir);  // the loaded copies stay mapped
  constexpr size_t kDeep = 9 << 20;  // as a query's plan walk asks for
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < 3; ++i) {
    starters.emplace_back([&stop] {
      while (!stop.load()) (void)run_with_stack(kDeep, [] {});
    });
  }
  int failed = 0;
  int first = 0;
  for (int k = 0; k < 300; ++k) {
    const int child = runtime::testing::in_forked_child([] {
      bool ran = false;
      return run_with_stack(kDeep, [&ran] { ran = true; }) && ran ? 0 : 1;
    });
    if (child != 0 && failed++ == 0) first = child;
  }
  stop.store(true);
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(failed, 0) << "of 300; the first failed child's status: " << first << " (134: aborted, -1: waited for good)";
}

}  // namespace
}  // namespace velkor::platform::runtime
