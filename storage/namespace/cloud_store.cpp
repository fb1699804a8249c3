// The cloud back ends that s3://, gs:// and az:// storage URIs open.
//
// Each client starts from the settings and credentials of its cloud's usual environment
// variables; the URI's settings are applied on top. A boolean the URI leaves false keeps the
// environment's value. Building a client sends no request.
#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/cloud/s3_store.h"
#include "storage/namespace/uri.h"

namespace velkor::storage {

namespace objstore = platform::objstore;

namespace {

template <typename Store>
objstore::Result<objstore::ObjectStorePtr> shared(objstore::Result<std::shared_ptr<Store>> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  return objstore::ObjectStorePtr(std::move(*built));
}

}  // namespace

objstore::Result<objstore::ObjectStorePtr> open_cloud_store(const CloudStoreSpec& spec) {
  switch (spec.provider) {
    case CloudStoreSpec::Provider::S3: {
      auto config = objstore::S3Config::from_env();
      config.bucket = spec.bucket;
      if (spec.region) config.region = *spec.region;
      if (spec.endpoint) config.endpoint = *spec.endpoint;
      if (spec.allow_http) config.http.allow_http = true;
      return shared(objstore::S3Store::create(std::move(config)));
    }
    case CloudStoreSpec::Provider::Gcs: {
      auto config = objstore::GcsConfig::from_env();
      config.bucket = spec.bucket;
      if (spec.service_account) {
        config.service_account_path = *spec.service_account;
        config.service_account_key.reset();  // the URI's key file wins over the environment's key
      }
      return shared(objstore::GcsStore::create(std::move(config)));
    }
    case CloudStoreSpec::Provider::Azure: {
      auto config = objstore::AzureConfig::from_env();
      config.account = spec.account;
      config.container = spec.bucket;
      if (spec.endpoint) config.endpoint = *spec.endpoint;
      if (spec.allow_http) config.http.allow_http = true;
      if (spec.use_emulator) config.use_emulator = true;
      return shared(objstore::AzureBlobStore::create(std::move(config)));
    }
  }
  return std::unexpected(objstore::ObjectStoreError::generic("storage", "unknown cloud provider"));
}

}  // namespace velkor::storage
