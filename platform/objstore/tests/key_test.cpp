/*
 * These are table-driven checks of the rules for object keys: judging a key as it stands, building
 * a key from loose text, and judging a listing prefix. The tables hold inputs with the outcome
 * they expect, and the loops name the input in the trace, so a failure shows its row. The tests
 * share no state and touch no store.
 */
#include "platform/objstore/key.h"

#include <gtest/gtest.h>

namespace velkor::platform::objstore {
namespace {

TEST(ObjectKey, CheckKey) {
  struct Case {
    std::string key;
    std::string error;  // empty: valid
  };
  // A segment is refused when it is exactly "." or "..", while "..b" and "c.." pass. Error texts
  // are compared whole, escapes included. The NUL row passes its length, 3, because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"a", ""},
      {"ns/wal/0000000000000001.wal", ""},
      {".velkor/cas.lock", ""},
      {"a/..b/c..", ""},
      {"", "object key \"\" is empty"},
      {"/etc/passwd", "object key \"/etc/passwd\" is absolute"},
      {"a/", "object key \"a/\" ends with '/'"},
      {"a//b", "object key \"a//b\" contains an empty segment"},
      {"a/../b", "object key \"a/../b\" contains the relative segment '..'"},
      {"..", "object key \"..\" contains the relative segment '..'"},
      {"./a", "object key \"./a\" contains the relative segment '.'"},
      {std::string("a\0b", 3), "object key \"a\\0b\" contains a control character"},
      {"a\tb", "object key \"a\\tb\" contains a control character"},
      {"a\\b", "object key \"a\\\\b\" contains a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = check_key(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ObjectKey, KeyFromTextDropsEmptySegments) {
  struct Case {
    std::string text;
    std::string key;  // empty: refused
  };
  // Stray slashes vanish, so "tenants//acme/" gives "tenants/acme", but relative segments are
  // refused, not resolved. Text of nothing but slashes leaves no segment and is refused like empty
  // text.
  const Case cases[] = {
      {"tenants/acme/manifest/current.json", "tenants/acme/manifest/current.json"},
      {"tenants//acme/", "tenants/acme"},
      {"/lead/ing", "lead/ing"},
      {"root/sst/level0/x.parquet", "root/sst/level0/x.parquet"},
      {"root/../other", ""},
      {"root/./x", ""},
      {std::string("root/a\0b", 8), ""},
      {"", ""},
      {"///", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = key_from_text(c.text);
    if (c.key.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.key);
    }
  }
}

// A prefix may stop in the middle of a segment: "a/.." passes because it can begin the valid key
// "a/..b", while the slash in "a/../b" completes the relative segment and is refused.
TEST(ObjectKey, CheckPrefix) {
  for (std::string_view ok : {"", "a", "a/", "a/b", "a/b/", "a/.", "a/.."}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_prefix(ok).has_value());
  }
  for (std::string_view bad : {"/", "/a", "../", "a/../b", "a//", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_prefix(bad).has_value());
  }
}

}  // namespace
}  // namespace velkor::platform::objstore
