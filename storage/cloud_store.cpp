// The cloud back ends that s3://, gs:// and az:// storage URIs open.
//
// This is the one place where the S3, GCS and Azure clients are built from a CloudStoreSpec;
// until they are part of the program, a cloud URI fails to open with a Backend error.
#include <fmt/format.h>

#include "storage/uri.h"

namespace velkor::storage {

platform::objstore::Result<platform::objstore::ObjectStorePtr> open_cloud_store(const CloudStoreSpec& spec) {
  std::string_view name = spec.provider == CloudStoreSpec::Provider::S3    ? "AmazonS3"
                          : spec.provider == CloudStoreSpec::Provider::Gcs ? "GoogleCloudStorage"
                                                                           : "MicrosoftAzure";
  return std::unexpected(platform::objstore::ObjectStoreError::generic(
      std::string(name), fmt::format("the {} back end is not built into this program", name)));
}

}  // namespace velkor::storage
