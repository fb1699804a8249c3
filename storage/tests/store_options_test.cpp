/*
 * Checks how StoreOptions::from_env turns environment variables into settings, and that
 * GraphStore::open builds its caches from the options it is handed. Variables are held by EnvVar
 * objects local to a test or to one loop pass, so the options must be read while those are in
 * scope. The environment belongs to the whole process, which makes it state shared by these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/testing/env_var.h"
#include "platform/objstore/memory_store.h"
#include "storage/cache/adjacency.h"
#include "storage/graph_store.h"
#include "storage/store_options.h"

namespace velkor::storage {
namespace {

using core::test_env::EnvVar;

TEST(StoreOptionsFromEnv, Budgets) {
  struct Case {
    std::optional<std::string> value;
    uint64_t bytes;
  };
  // 256 MiB (256 * 1048576), written out so that a changed default shows up as a failure.
  const uint64_t dflt = 268435456;
  // Values count MiB: "+64" gives 64 * 1048576 = 67108864. One leading plus is accepted; spaces, a
  // minus or a lone sign give the default. The largest 64-bit number still parses and its product
  // is capped at UINT64_MAX, while one more does not parse and falls back to the default.
  const Case cases[] = {
      {std::nullopt, dflt},
      {"+64", 67108864},
      {"64 ", dflt},
      {" 64", dflt},
      {"-1", dflt},
      {"", dflt},
      {"+", dflt},
      {"++1", dflt},
      {"0", 0},  // the cache takes it as one byte
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", dflt},
      {"\xFF", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar v("VELKOR_NODE_CACHE_BUDGET_MIB", c.value);
    const StoreOptions o = StoreOptions::from_env();
    // The budget variable is read only when the cache is on. Were the switch off in the
    // surrounding environment, each row would yield the default.
    EXPECT_TRUE(o.node_cache);
    EXPECT_EQ(o.node_cache_budget_bytes, c.bytes);
  }
}

TEST(StoreOptionsFromEnv, SwitchesAreOffOnlyForExactlyZero) {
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
    const StoreOptions o = StoreOptions::from_env();
    EXPECT_EQ(o.adjacency_cache, c.on);
    EXPECT_EQ(o.node_cache, c.on);
    EXPECT_EQ(o.sst_cache, c.on);
    // Reads the variable afresh, so it has to run while `a` is still in scope.
    EXPECT_EQ(adjacency::enabled(), c.on);
  }
}

TEST(StoreOptionsFromEnv, DefaultsAndSnapshotEvery) {
  EnvVar a("VELKOR_ADJACENCY", std::nullopt), ab("VELKOR_ADJACENCY_BUDGET_MIB", std::nullopt);
  EnvVar s("VELKOR_SST_CACHE", std::nullopt), sb("VELKOR_SST_CACHE_BUDGET_MIB", "0");
  const StoreOptions o = StoreOptions::from_env();
  // from_env passes its own fallback of 512 MiB, separate from the member's initializer in the
  // header, so the two must be changed together.
  EXPECT_EQ(o.adjacency_budget_bytes, 536870912u);
  // Zero is a usable number and stays 0 in the options; it becomes one byte only when the store
  // opens.
  EXPECT_EQ(o.sst_cache_budget_bytes, 0u);
  EXPECT_EQ(StoreOptions{}.adjacency_budget_bytes, 536870912u);  // the defaults agree with the variables'
  EXPECT_EQ(StoreOptions{}.node_cache_budget_bytes, 268435456u);
  EXPECT_EQ(StoreOptions{}.sst_cache_budget_bytes, 268435456u);

  struct Case {
    std::optional<std::string> value;
    uint64_t every;
  };
  // This is a plain count, not scaled to MiB: "+3" means every third commit, and unusable text
  // gives 0, which is never.
  for (const Case& c : {Case{std::nullopt, 0}, Case{"abc", 0}, Case{"+3", 3}, Case{"2", 2}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar e("VELKOR_MEMTABLE_SNAPSHOT_EVERY", c.value);
    EXPECT_EQ(StoreOptions::from_env().memtable_checkpoint_every, c.every);
  }
}

// The store builds the caches its options ask for, with their budgets (0 taken as one byte),
// and options set in code are not overridden by the environment.
TEST(StoreOptionsOpen, CachesFollowTheOptions) {
  // The switches say off while the options keep both caches at their default of on, so the caches
  // found below prove that open follows the options.
  EnvVar n("VELKOR_NODE_CACHE", "0"), s("VELKOR_SST_CACHE", "0");
  StoreOptions options;
  options.store = std::make_shared<platform::objstore::InMemoryObjectStore>();
  options.namespace_name = "ns";
  options.adjacency_cache = false;
  options.sst_cache_budget_bytes = 0;
  options.node_cache_budget_bytes = 3 * core::env::kMiB;
  auto store = GraphStore::open(std::move(options));
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  const Snapshot snapshot = store->snapshot();
  // A cache that is off is a null pointer in the snapshot, so its users must check before use.
  EXPECT_EQ(snapshot.adjacency(), nullptr);
  ASSERT_NE(snapshot.node_cache(), nullptr);
  EXPECT_EQ(snapshot.node_cache()->budget(), 3 * core::env::kMiB);
  ASSERT_NE(snapshot.sst_cache(), nullptr);
  EXPECT_EQ(snapshot.sst_cache()->capacity(), 1u);
}

}  // namespace
}  // namespace velkor::storage
