// The profiling table. The switch is read from the environment once and cached in an atomic, so
// that a span costs one relaxed load when profiling is off; the table is constant-initialised and
// has nothing to destroy, because spans may still end while the process's static objects are
// being torn down, and a first use is never half-way when a fork copies it. Counts and times
// saturate instead of wrapping.
//
// A fork: `record` runs on every thread that reads (each node-lookup cache hit counts, whatever
// the switch says), so another thread may hold the table's lock when one thread forks. The
// forking thread takes the lock before the fork and releases it after, in both processes; its
// holders wait for no other lock.
#include "core/profile.h"

#include <atomic>
#include <mutex>
#include <type_traits>

#include "core/env.h"
#include "platform/runtime/fork.h"

namespace velkor::core::profile {

namespace {

enum : uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };
std::atomic<uint8_t> g_switch{kUnknown};

struct Table {
  std::mutex mu;
  std::array<ProfileStat, kLabelCount> rows{};  // guarded by mu
};
static_assert(std::is_trivially_destructible_v<Table>, "spans may end during static destruction");

constinit Table g_table;

Table& table() { return g_table; }

void lock_before_fork() { g_table.mu.lock(); }
void unlock_after_fork() { g_table.mu.unlock(); }

// Registered when the library is loaded, before any thread of ours can record.
[[maybe_unused]] const bool fork_hooks_registered = [] {
  platform::runtime::on_fork(platform::runtime::ForkStage::HoldLocks,
                             {lock_before_fork, unlock_after_fork, unlock_after_fork});
  return true;
}();

}  // namespace

bool enabled() {
  uint8_t s = g_switch.load(std::memory_order_relaxed);
  if (s == kUnknown) {
    s = env::exact_switch("VELKOR_PROFILE_DUMP", false) ? kOn : kOff;
    g_switch.store(s, std::memory_order_relaxed);
  }
  return s == kOn;
}

void record(Label label, u128 nanos) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  ProfileStat& row = t.rows[static_cast<std::size_t>(label)];
  if (row.count != UINT64_MAX) ++row.count;
  const u128 max = ~static_cast<u128>(0);
  row.total_ns = (max - row.total_ns < nanos) ? max : row.total_ns + nanos;
}

std::optional<ProfileSpan> ProfileSpan::open(Label label) {
  if (!enabled()) return std::nullopt;
  return ProfileSpan(label, std::chrono::steady_clock::now());
}

ProfileSpan::~ProfileSpan() {
  if (!live_) return;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  record(label_, ns > 0 ? static_cast<u128>(ns) : 0);
}

std::optional<ProfileStat> stat(Label label) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const ProfileStat& row = t.rows[static_cast<std::size_t>(label)];
  if (row.count == 0) return std::nullopt;
  return row;
}

void reset_switch_for_testing() { g_switch.store(kUnknown, std::memory_order_relaxed); }

std::unique_lock<std::mutex> hold_table_for_testing() { return std::unique_lock(table().mu); }

}  // namespace velkor::core::profile
