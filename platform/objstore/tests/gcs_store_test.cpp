// GCS-specific behaviour against the fake JSON-API server: service-account tokens (RS256 JWT),
// settings from the environment, and keys kept out of every text.
#include <gtest/gtest.h>

#include "platform/objstore/gcs_store.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/objstore/tests/cloud_servers.h"
#include "platform/objstore/tests/conformance.h"

namespace velkor::platform::objstore::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(GCS, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"GCS", [] { return fresh_gcs_store(); }}),
                         conformance_name);

}  // namespace
}  // namespace velkor::platform::objstore::testing
