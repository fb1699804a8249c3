// Storage URIs: opening a namespace's object store from one URI text, and namespace names.
//
//   memory://<ns>                                   a new, empty in-memory store
//   file://<dir>?ns=<ns>                            LocalFileObjectStore at <dir>
//   s3://<bucket>[/<prefix>]?ns=<ns>                S3 (query keys region, endpoint, allow_http)
//   gs://<bucket>[/<prefix>]?ns=<ns>                Google Cloud Storage (service_account)
//   az://<account>/<container>[/<prefix>]?ns=<ns>   Azure Blob (endpoint, allow_http, use_emulator)
//
// `namespace` is a synonym of `ns`. Cloud namespaces without a key prefix live under
// "tenants". Namespace names are 1 to 63 bytes of [a-z0-9-] starting with [a-z0-9].
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "platform/objstore/cloud/http.h"
#include "platform/objstore/object_store.h"
#include "storage/namespace/paths.h"

namespace velkor::storage {

// Why a storage URI could not be opened. Only formatted by callers; the kind decides which
// exception the binding raises (Backend: RuntimeError, the others: ValueError).
struct UriError {
  enum class Kind : uint8_t { UnsupportedScheme, Invalid, MissingParameter, BadNamespace, Backend };

  Kind kind = Kind::Invalid;
  std::string uri;         // the whole URI as given
  std::string reason;      // Invalid, BadNamespace
  std::string parameter;   // MissingParameter
  std::string namespace_;  // BadNamespace: the namespace text as the URI gives it
  std::optional<platform::objstore::ObjectStoreError> source;  // Backend

  static UriError unsupported_scheme(std::string uri);
  static UriError invalid(std::string uri, std::string reason);
  static UriError missing_parameter(std::string uri, std::string parameter);
  static UriError bad_namespace(std::string uri, std::string ns, std::string reason);
  static UriError backend(std::string uri, platform::objstore::ObjectStoreError source);

  std::string to_string() const;
};

struct OpenedStore {
  platform::objstore::ObjectStorePtr store;
  NamespacePaths paths;
};

// What a cloud URI asks for; every setting not named here comes from the environment.
struct CloudStoreSpec {
  enum class Provider : uint8_t { S3, Gcs, Azure };

  Provider provider = Provider::S3;
  std::string bucket;     // S3 and GCS: the bucket; Azure: the container
  std::string account;    // Azure: the storage account
  std::optional<std::string> region;           // S3
  std::optional<std::string> endpoint;         // S3, Azure
  bool allow_http = false;    // S3, Azure; false leaves the client's own setting untouched
  bool use_emulator = false;  // Azure; false leaves the client's own setting untouched
  std::optional<std::string> service_account;  // GCS

  friend bool operator==(const CloudStoreSpec&, const CloudStoreSpec&) = default;
};

// The network time-outs of the cloud back ends that s3://, gs:// and az:// storage URIs open
// (cloud_store.cpp), so that an endpoint that accepts a connection and then stalls cannot hold
// opening a client, or any later call, for long. Every request of those back ends (the OAuth
// token requests of Google Cloud Storage included) runs under them. A timed-out
// request is retried like any other transport failure (four retries with a backoff of at most
// 1.5 s in all), so a stalled endpoint fails a call after about five times the stall time-out;
// the object-store error then says "timed out" and names the time-out that ran out. A value of
// 0 gives the default, and values are held to at most 24 hours.
struct ObjectStoreTimeouts {
  // VELKOR_OBJECT_STORE_CONNECT_TIMEOUT_MS: how long a request may take to connect (TCP and
  // TLS). Default 5000 ms. Longer waits out a slow network path; shorter gives up sooner on an
  // endpoint that does not accept connections.
  long connect_timeout_ms = platform::objstore::http::kDefaultConnectTimeoutMs;
  // VELKOR_OBJECT_STORE_STALL_TIMEOUT_MS: how long a connected request may move less than 1 KiB
  // a second (sent or received; waiting for the answer counts) before it is ended. Default 10000
  // ms, counted in whole seconds (rounded up). Shorter ends stalls and trickling answers sooner
  // but may cut a server that is slow to start an answer (a large multipart completion or copy).
  long stall_timeout_ms = platform::objstore::http::kDefaultStallTimeoutMs;

  // The settings above from their variables (the number grammar of core/env.h).
  static ObjectStoreTimeouts from_env();
  // Sets the time-outs of a back end's HTTP options.
  void apply(platform::objstore::http::HttpOptions& options) const;
};

// Builds a cloud back end; a failure becomes UriError::Backend.
using CloudStoreOpener = std::function<platform::objstore::Result<platform::objstore::ObjectStorePtr>(const CloudStoreSpec&)>;

// The cloud back ends built into this program (storage/namespace/cloud_store.cpp).
platform::objstore::Result<platform::objstore::ObjectStorePtr> open_cloud_store(const CloudStoreSpec& spec);

// Opens `uri`; cloud URIs are built by `open_cloud_store`. The first failing step decides the
// error: scheme, then the URI's shape, then a missing and then a bad namespace, and only then
// are directories created or clients built. A file:// open leaves its directories behind even
// when it fails afterwards.
std::expected<OpenedStore, UriError> open_store_uri(std::string_view uri);
// The same with another builder of cloud back ends.
std::expected<OpenedStore, UriError> open_store_uri(std::string_view uri, const CloudStoreOpener& open_cloud);

// Returns the name unchanged, or CoreError::InvalidId with the message that names the first
// fault: "namespace '{}' has invalid length (1..=63)", "namespace '{}' must start with
// [a-z0-9]", "namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])".
std::expected<std::string, core::CoreError> validate_namespace(std::string_view ns);

}  // namespace velkor::storage
