// The profiling table. The switch is read from the environment once and cached in an atomic, so
// that a span costs one relaxed load when profiling is off; the table is allocated once and never
// destroyed, because spans may still end while the process's static objects are being torn down.
// Counts and times saturate instead of wrapping.
#include "core/profile.h"

#include <atomic>
#include <mutex>

#include "core/env.h"

namespace velkor::core::profile {

namespace {

enum : uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };
std::atomic<uint8_t> g_switch{kUnknown};

struct Table {
  std::mutex mu;
  std::array<ProfileStat, kLabelCount> rows{};  // guarded by mu
};

Table& table() {
  static Table* t = new Table();  // never destroyed: spans may end during static destruction
  return *t;
}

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

}  // namespace velkor::core::profile
