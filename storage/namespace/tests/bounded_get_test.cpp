// The bounded whole-object read of an object that changes between its first request (which tells
// the size of an object past 1 MiB) and its whole read.
#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/namespace/bounded_get.h"

namespace velkor::storage {
namespace {

namespace objstore = platform::objstore;

// An object of `size` bytes, each byte telling which object it belongs to.
platform::Bytes object_of(uint64_t size, char fill) { return platform::Bytes::copy_of(std::string(size, fill)); }

// An immutable object that changed is damage and is refused; an object replaced in place is read
// as the version found by the whole read, unless that one is past the limit.
TEST(BoundedGet, ObjectReplacedBetweenItsTwoRequests) {
  constexpr uint64_t kLimit = uint64_t{4} << 20;
  constexpr uint64_t kProbed = (uint64_t{1} << 20) + 100;
  struct Case {
    const char* name;
    bool replaceable;
    uint64_t replacement;  // the size of the object the whole read finds
    std::string error;     // "" when the replacement is read
  };
  const Case cases[] = {
      {"immutable, grown", false, 3 << 20,
       "corrupted artefact at k: the object holds 3145728 bytes, more than the 1048676 it may hold"},
      {"replaced, grown", true, 3 << 20, ""},
      {"replaced, shrunk", true, 1000, ""},
      {"replaced, past the limit", true, 5 << 20,
       "corrupted artefact at k: the object holds 5242880 bytes, more than the 4194304 it may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<objstore::InMemoryObjectStore>();
    ASSERT_TRUE(inner->put("k", object_of(kProbed, 'a'), objstore::PutOptions::overwrite()));
    objstore::FaultInjectingStore store(inner);
    store.add_rule({.op = objstore::FaultOp::Get, .skip = 1, .action = objstore::FaultAction::Hook, .hook = [&] {
                      ASSERT_TRUE(inner->put("k", object_of(c.replacement, 'b'), objstore::PutOptions::overwrite()));
                    }});
    auto got = c.replaceable ? get_replaceable_at_most(store, "k", kLimit) : get_at_most(store, "k", kLimit);
    EXPECT_EQ(store.calls(objstore::FaultOp::Get), 2u);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->meta.size, c.replacement);
    EXPECT_EQ(got->range, (objstore::ByteRange{0, c.replacement}));
    EXPECT_EQ(got->bytes.view(), std::string(c.replacement, 'b'));
  }
}

}  // namespace
}  // namespace velkor::storage
