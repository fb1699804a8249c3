#include "platform/objstore/memory_store.h"

#include "platform/objstore/tests/conformance.h"

namespace velkor::platform::objstore::testing {

INSTANTIATE_TEST_SUITE_P(Memory, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"Memory", [] { return std::make_shared<InMemoryObjectStore>(); }}),
                         conformance_name);

TEST(InMemoryObjectStore, StoresOfSeparateHandlesAreSeparate) {
  InMemoryObjectStore a, b;
  ASSERT_TRUE(a.put("k", Bytes::copy_of("v"), PutOptions::overwrite()).has_value());
  auto got = b.get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ObjectStoreError::Kind::NotFound);
  EXPECT_EQ(a.to_string(), "InMemory");
}

}  // namespace velkor::platform::objstore::testing
