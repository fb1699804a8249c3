// Opt-in profiling: totals of elapsed time and counts per static label, kept in memory.
//
// Recording is on only when VELKOR_PROFILE_DUMP is exactly "1", read once per process. With
// recording off a span costs one relaxed load: no clock read, no lock, no allocation.
//
//   auto span = profile::ProfileSpan::open("Snapshot::lookup_node");
//
// The table is process-wide, guarded by one mutex held only for the lookup and two additions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::core::profile {

using u128 = unsigned __int128;

struct ProfileStat {
  u128 total_ns = 0;   // saturating
  uint64_t count = 0;  // saturating
};

bool enabled();

// Adds one count and `nanos` to the row of `name` (created on first use). Never fails.
void record(std::string_view name, u128 nanos);

class ProfileSpan {
 public:
  // A span only when recording is on; otherwise nothing (and no clock read).
  static std::optional<ProfileSpan> open(std::string_view name);

  ProfileSpan(ProfileSpan&& other) noexcept : name_(other.name_), start_(other.start_), live_(other.live_) {
    other.live_ = false;
  }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;
  ProfileSpan& operator=(ProfileSpan&&) = delete;
  ~ProfileSpan();

 private:
  ProfileSpan(std::string_view name, std::chrono::steady_clock::time_point start)
      : name_(name), start_(start) {}
  std::string_view name_;  // a static label
  std::chrono::steady_clock::time_point start_;
  bool live_ = true;
};

// Diagnostics and tests: the row of a label, if recorded.
std::optional<ProfileStat> stat(std::string_view name);

// Tests only: forget the cached switch so that the next `enabled` reads the environment again.
void reset_switch_for_testing();

}  // namespace velkor::core::profile
