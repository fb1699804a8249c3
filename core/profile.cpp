// The profiling table. The switch is read from the environment once and cached in an atomic, so
// that a span costs one relaxed load when profiling is off; the table is allocated once and never
// destroyed, because spans may still end while the process's static objects are being torn down.
// Counts and times saturate instead of wrapping.
#include "core/profile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velkor::core::profile {

namespace {

enum : uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };
std::atomic<uint8_t> g_switch{kUnknown};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, ProfileStat> rows;  // guarded by mu
};

Table& table() {
  static Table* t = new Table();  // never destroyed: spans may end during static destruction
  return *t;
}

}  // namespace

bool enabled() {
  uint8_t s = g_switch.load(std::memory_order_relaxed);
  if (s == kUnknown) {
    const char* v = std::getenv("VELKOR_PROFILE_DUMP");
    s = (v != nullptr && std::strcmp(v, "1") == 0) ? kOn : kOff;
    g_switch.store(s, std::memory_order_relaxed);
  }
  return s == kOn;
}

void record(std::string_view name, u128 nanos) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  ProfileStat& row = t.rows[std::string(name)];
  if (row.count != UINT64_MAX) ++row.count;
  const u128 max = ~static_cast<u128>(0);
  row.total_ns = (max - row.total_ns < nanos) ? max : row.total_ns + nanos;
}

std::optional<ProfileSpan> ProfileSpan::open(std::string_view name) {
  if (!enabled()) return std::nullopt;
  return ProfileSpan(name, std::chrono::steady_clock::now());
}

ProfileSpan::~ProfileSpan() {
  if (!live_) return;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  record(name_, ns > 0 ? static_cast<u128>(ns) : 0);
}

std::optional<ProfileStat> stat(std::string_view name) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.rows.find(std::string(name));
  if (it == t.rows.end()) return std::nullopt;
  return it->second;
}

void reset_switch_for_testing() { g_switch.store(kUnknown, std::memory_order_relaxed); }

}  // namespace velkor::core::profile
