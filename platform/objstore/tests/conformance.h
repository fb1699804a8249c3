// The conformance suite of ObjectStoreClient back ends: one set of tests that every back end
// must pass (put modes, conditional updates, ranged and multi-range gets, head, listings, copy,
// rename, delete, multipart uploads, key checks). The tests live in conformance.cpp; a back end
// joins the suite by instantiating it, in any .cpp file of this tests folder, with a factory:
//
//   #include "platform/objstore/tests/conformance.h"
//
//   namespace velkor::platform::objstore::testing {
//   INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreConformance,
//                            ::testing::Values(ConformanceBackend{"S3", [] { return make_fresh_s3_store(); }}),
//                            conformance_name);
//   }
//
// `make` is called once per test and must return a store in which no object exists yet (a new
// bucket, or a new key prefix that nothing else uses). It may return nullptr when the back end
// cannot run here (its server is missing); the test is then skipped.
//
// The rules every back end shares are in platform/objstore/backend_rules.h: `require_key` and
// `require_prefix` (refused keys are the generic error, before any request), `resolve_get_range`
// (what a range means, which ranges fail) and `check_update_condition` (the precondition test).
// A back end that cannot test an expected version (UpdateRefusesUnknownVersion) says so in its
// report rather than weakening the test.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore::testing {

struct ConformanceBackend {
  std::string name;                      // the instantiation's name: letters, digits and '_'
  std::function<ObjectStorePtr()> make;  // a new store with no object in it, or nullptr to skip
};

inline void PrintTo(const ConformanceBackend& backend, std::ostream* os) { *os << backend.name; }

// Names each instantiated test after its back end.
inline std::string conformance_name(const ::testing::TestParamInfo<ConformanceBackend>& info) {
  return info.param.name;
}

class ObjectStoreConformance : public ::testing::TestWithParam<ConformanceBackend> {
 protected:
  // Without a store the body never runs: a back end whose set-up failed has reported it, and
  // one whose server is not installed here is skipped.
  void SetUp() override {
    store_ = GetParam().make();
    if (store_) return;
    if (HasFailure()) GTEST_FAIL() << GetParam().name << " back end could not be set up";
    GTEST_SKIP() << GetParam().name << " back end is not available here";
  }

  ObjectStoreClient& store() { return *store_; }
  ObjectStorePtr shared_store() { return store_; }

 private:
  ObjectStorePtr store_;
};

}  // namespace velkor::platform::objstore::testing
