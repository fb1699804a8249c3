#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"

namespace velkor::platform::objstore {
namespace {

TEST(FaultInjectingStore, RulesMatchCountAndAct) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  FaultInjectingStore store(inner);
  auto put = [&](std::string key, PutOptions o = PutOptions::overwrite()) {
    return store.put(key, Bytes::copy_of(std::string_view("x")), o);
  };

  // Skips the first matching call, fails the next two, then lets calls through again; calls
  // whose key does not match are neither failed nor counted by the rule.
  store.add_rule({.op = FaultOp::Put, .key_contains = "a/", .skip = 1, .times = 2});
  EXPECT_TRUE(put("a/1"));
  EXPECT_TRUE(put("b/1"));
  auto failed = put("a/2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_EQ(failed.error().to_string(), "generic InMemory error: injected fault");
  EXPECT_FALSE(inner->head("a/2"));  // FailBefore: never reached the store
  EXPECT_FALSE(put("a/3"));
  EXPECT_TRUE(put("a/4"));
  EXPECT_EQ(store.injected(), 2u);
  EXPECT_EQ(store.calls(FaultOp::Put), 5u);
  store.clear_rules();

  // FailAfter applies the call, then reports the given error; put modes filter.
  store.add_rule({.op = FaultOp::Put,
                  .put_mode = PutMode::Create,
                  .action = FaultAction::FailAfter,
                  .error = ObjectStoreError::precondition("InMemory", "c")});
  EXPECT_TRUE(put("c"));  // an overwrite does not match
  auto after = put("d", PutOptions::create());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ObjectStoreError::Kind::Precondition);
  EXPECT_TRUE(inner->head("d"));
  store.clear_rules();

  // A hook runs before the call proceeds, and may use the store itself.
  int hooked = 0;
  store.add_rule({.op = FaultOp::Get, .times = FaultRule::kAlways, .action = FaultAction::Hook, .hook = [&] {
                    ++hooked;
                    if (hooked == 1) {
                      EXPECT_TRUE(store.put("e", Bytes::copy_of(std::string_view("y")), {}));
                    }
                  }});
  auto got = store.get("e");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.to_string(), "y");
  EXPECT_TRUE(store.get("e"));
  EXPECT_EQ(hooked, 2);
}

}  // namespace
}  // namespace velkor::platform::objstore
