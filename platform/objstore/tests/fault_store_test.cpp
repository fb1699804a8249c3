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


Bytes text(std::string_view s) { return Bytes::copy_of(s); }

TEST(FaultInjectingStore, TearAndDropDamageAcknowledgedPuts) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  FaultInjectingStore store(inner);

  // Tear: the first k bytes land, the caller hears success.
  store.add_rule({.op = FaultOp::Put, .key_contains = "t", .action = FaultAction::Tear, .tear_at = 3});
  ASSERT_TRUE(store.put("t", text("abcdef"), {}));
  EXPECT_EQ(inner->get("t")->bytes.to_string(), "abc");
  // A torn put with an error: the cut object lands and the caller gets the error.
  store.add_rule({.op = FaultOp::Put,
                  .key_contains = "u",
                  .action = FaultAction::Tear,
                  .error = ObjectStoreError::generic("InMemory", "died"),
                  .tear_at = 10});
  EXPECT_FALSE(store.put("u", text("abcdef"), {}));
  EXPECT_EQ(inner->get("u")->bytes.to_string(), "abcdef");  // shorter than the cut: whole
  // Drop: acknowledged, nothing stored.
  store.add_rule({.op = FaultOp::Put, .key_contains = "d", .action = FaultAction::Drop});
  EXPECT_TRUE(store.put("d", text("x"), PutOptions::create()));
  EXPECT_FALSE(inner->head("d"));
  EXPECT_EQ(store.injected(), 3u);
}

TEST(FaultInjectingStore, MultipartFaults) {
  auto inner = std::make_shared<InMemoryObjectStore>();
  FaultInjectingStore store(inner);
  auto upload = [&](std::string key, std::vector<std::string_view> parts) -> Result<PutResult> {
    auto up = store.put_multipart(key);
    if (!up) return std::unexpected(up.error());
    for (auto p : parts) {
      if (auto r = (*up)->put_part(text(p)); !r) return std::unexpected(r.error());
    }
    return (*up)->complete();
  };
  struct Case {
    const char* name;
    FaultRule rule;
    bool ok;
    std::optional<std::string> stored;  // absent: no object
  };
  std::vector<Case> cases = {
      {"no rule", {.op = FaultOp::Get}, true, "aaabbbccc"},
      {"start fails", {.op = FaultOp::PutMultipart}, false, std::nullopt},
      {"second part fails", {.op = FaultOp::PutPart, .skip = 1}, false, std::nullopt},
      {"completion fails", {.op = FaultOp::CompleteMultipart}, false, std::nullopt},
      {"completion reply lost", {.op = FaultOp::CompleteMultipart, .action = FaultAction::FailAfter}, false, "aaabbbccc"},
      {"object torn at 4", {.op = FaultOp::PutMultipart, .action = FaultAction::Tear, .tear_at = 4}, true, "aaab"},
      {"second part torn at 1", {.op = FaultOp::PutPart, .skip = 1, .action = FaultAction::Tear, .tear_at = 1}, true, "aaabccc"},
      {"upload dropped", {.op = FaultOp::PutMultipart, .action = FaultAction::Drop}, true, std::nullopt},
      {"part dropped", {.op = FaultOp::PutPart, .skip = 2, .action = FaultAction::Drop}, true, "aaabbb"},
      {"completion dropped", {.op = FaultOp::CompleteMultipart, .action = FaultAction::Drop}, true, std::nullopt},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.clear_rules();
    store.add_rule(c.rule);
    std::string key = "m" + std::to_string(i++);
    EXPECT_EQ(upload(key, {"aaa", "bbb", "ccc"}).has_value(), c.ok);
    auto got = inner->get(key);
    ASSERT_EQ(got.has_value(), c.stored.has_value());
    if (got) {
      EXPECT_EQ(got->bytes.to_string(), *c.stored);
    }
  }
}

}  // namespace
}  // namespace velkor::platform::objstore
