/*
 * Puts values into the environment through EnvVar objects, then checks what the session code makes
 * of them: cache budgets, cache on/off switches and the checkpoint interval. Each case sets its
 * variables before it calls the function under test, and cases with different expectations run in
 * one process, so the settings have to be read afresh on each call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "storage/cache/budgets.h"
#include "storage/cache/session_env.h"
#include "storage/testing/env_var.h"

namespace velkor::storage {
namespace {

using test_env::EnvVar;

// Budgets are given in MiB and held in bytes: "+64" gives 64 * 1048576 = 67108864. The largest
// 64-bit count parses but overflows as bytes, so it saturates; one more no longer parses and falls
// back to the default.
TEST(SessionEnv, Budgets) {
  struct Case {
    std::optional<std::string> value;
    uint64_t bytes;
  };
  // 256 MiB.
  const uint64_t dflt = 268435456;
  const Case cases[] = {
      {std::nullopt, dflt},
      {"+64", 67108864},
      {"64 ", dflt},
      {" 64", dflt},
      {"-1", dflt},
      {"", dflt},
      {"+", dflt},
      {"++1", dflt},
      {"0", 1},  // raised to one byte
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", dflt},
      {"\xFF", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar v("VELKOR_NODE_CACHE_BUDGET_MIB", c.value);
    auto caches = SessionCaches::from_env();
    // Ends the test here on a null cache, which the next line would dereference.
    ASSERT_NE(caches.node_cache, nullptr);
    EXPECT_EQ(caches.node_cache->budget(), c.bytes);
  }
}

TEST(SessionEnv, SwitchesAreOffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"0", false}, {"00", true}, {"false", true}, {" 0", true}, {"", true}, {"1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar a("VELKOR_ADJACENCY", c.value), n("VELKOR_NODE_CACHE", c.value), s("VELKOR_SST_CACHE", c.value);
    auto caches = SessionCaches::from_env();
    EXPECT_EQ(caches.adjacency != nullptr, c.on);
    EXPECT_EQ(caches.node_cache != nullptr, c.on);
    EXPECT_EQ(caches.sst_cache != nullptr, c.on);
    // The free function has to agree with whether from_env built the adjacency cache.
    EXPECT_EQ(adjacency::enabled(), c.on);
  }
}

TEST(SessionEnv, DefaultsAndSnapshotEvery) {
  EnvVar a("VELKOR_ADJACENCY", std::nullopt), ab("VELKOR_ADJACENCY_BUDGET_MIB", std::nullopt);
  EnvVar s("VELKOR_SST_CACHE", std::nullopt), sb("VELKOR_SST_CACHE_BUDGET_MIB", "0");
  auto caches = SessionCaches::from_env();
  // 512 MiB; the zero budget set above for the SST cache is raised to one byte.
  EXPECT_EQ(caches.adjacency->budget(), 536870912u);
  EXPECT_EQ(caches.sst_cache->capacity(), 1u);

  struct Case {
    std::optional<std::string> value;
    uint64_t every;
  };
  // Unset or unparsable text gives 0, while a leading plus is accepted as in the budgets.
  for (const Case& c : {Case{std::nullopt, 0}, Case{"abc", 0}, Case{"+3", 3}, Case{"2", 2}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar e("VELKOR_MEMTABLE_SNAPSHOT_EVERY", c.value);
    EXPECT_EQ(checkpoint_every_from_env(), c.every);
  }
}

}  // namespace
}  // namespace velkor::storage
