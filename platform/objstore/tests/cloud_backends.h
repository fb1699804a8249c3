// The cloud back ends under test, each against its server (started once per test binary and
// stopped at exit). Each call returns a fresh client on the shared server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore::testing {

struct CloudBackend {
  std::string name;
  // A new client; nullptr when the server is not installed here (the test is skipped); a failure
  // text when it could not be started.
  std::function<Result<ObjectStorePtr>()> make;
};

std::vector<CloudBackend> cloud_backends();
inline void PrintTo(const CloudBackend& b, std::ostream* os) { *os << b.name; }

struct MotoServer;
// The moto server the S3 clients talk to (started on first use).
const MotoServer& shared_moto();
struct AzuriteServer;
const AzuriteServer& shared_azurite();
struct FakeGcsServer;
const FakeGcsServer& shared_fake_gcs();

Result<ObjectStorePtr> make_s3_store();
Result<ObjectStorePtr> make_azure_store();
Result<ObjectStorePtr> make_gcs_store();

// Stores on a bucket (container) of their own, made for the caller, for the conformance suite.
// A server that is not installed here gives nullptr (the test is skipped); one that cannot start
// fails the calling test (and nullptr is returned).
ObjectStorePtr fresh_s3_store();
ObjectStorePtr fresh_azure_store();
ObjectStorePtr fresh_gcs_store();

// A key prefix no other test uses, so that tests sharing a server do not see each other.
std::string unique_prefix(const std::string& test_name);

// A test run once per back end: `store_` is a new client on its server, and `prefix_` a key
// prefix of the test's own. Skipped where the server is not installed here.
class CloudBackendTest : public ::testing::TestWithParam<CloudBackend> {
 protected:
  void SetUp() override {
    auto s = GetParam().make();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    if (!*s) GTEST_SKIP() << GetParam().name << " server is not installed here";
    store_ = *s;
    prefix_ = unique_prefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string key(const std::string& name) const { return prefix_ + "/" + name; }

  ObjectStorePtr store_;
  std::string prefix_;
};

}  // namespace velkor::platform::objstore::testing
