// The cloud back ends that s3://, gs:// and az:// storage URIs open.
//
// Each client starts from the settings and credentials of its cloud's usual environment
// variables; the URI's settings are applied on top. A boolean the URI leaves false keeps the
// environment's value. The network time-outs of all three come from ObjectStoreTimeouts
// (uri.h). Building a client sends no request.
#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/cloud/s3_store.h"
#include "storage/namespace/uri.h"

#include <algorithm>

#include "core/env.h"

namespace velkor::storage {

namespace objstore = platform::objstore;

namespace {

template <typename Store>
objstore::Result<objstore::ObjectStorePtr> shared(objstore::Result<std::shared_ptr<Store>> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  return objstore::ObjectStorePtr(std::move(*built));
}

// A time-out in milliseconds: 0 gives the default, larger values are held to a day.
long milliseconds(const char* name, long default_ms) {
  constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;
  const uint64_t v = core::env::number(name, static_cast<uint64_t>(default_ms));
  return v == 0 ? default_ms : static_cast<long>(std::min(v, kDayMs));
}

}  // namespace

ObjectStoreTimeouts ObjectStoreTimeouts::from_env() {
  ObjectStoreTimeouts t;
  t.connect_timeout_ms = milliseconds("VELKOR_OBJECT_STORE_CONNECT_TIMEOUT_MS", t.connect_timeout_ms);
  t.stall_timeout_ms = milliseconds("VELKOR_OBJECT_STORE_STALL_TIMEOUT_MS", t.stall_timeout_ms);
  return t;
}

void ObjectStoreTimeouts::apply(platform::objstore::http::HttpOptions& options) const {
  options.connect_timeout_ms = connect_timeout_ms;
  options.stall_timeout_ms = stall_timeout_ms;
}

objstore::Result<objstore::ObjectStorePtr> open_cloud_store(const CloudStoreSpec& spec) {
  const auto timeouts = ObjectStoreTimeouts::from_env();
  switch (spec.provider) {
    case CloudStoreSpec::Provider::S3: {
      auto config = objstore::S3Config::from_env();
      timeouts.apply(config.http);
      config.bucket = spec.bucket;
      if (spec.region) config.region = *spec.region;
      if (spec.endpoint) config.endpoint = *spec.endpoint;
      if (spec.allow_http) config.http.allow_http = true;
      return shared(objstore::S3Store::create(std::move(config)));
    }
    case CloudStoreSpec::Provider::Gcs: {
      auto config = objstore::GcsConfig::from_env();
      timeouts.apply(config.http);
      config.bucket = spec.bucket;
      if (spec.service_account) {
        config.service_account_path = *spec.service_account;
        config.service_account_key.reset();  // the URI's key file wins over the environment's key
      }
      return shared(objstore::GcsStore::create(std::move(config)));
    }
    case CloudStoreSpec::Provider::Azure: {
      auto config = objstore::AzureConfig::from_env();
      timeouts.apply(config.http);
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
