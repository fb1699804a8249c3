// AzureBlobStore: the ObjectStoreClient back end for Azure Blob Storage (block blobs).
//
// Authentication: Shared Key (the account key signs every request) or a SAS token (appended
// to every URL); neither given means anonymous access. Object URLs are
// `{service}/{container}/{blob}` where the service URL is the configured `endpoint`, the
// emulator's `http://127.0.0.1:10000/{account}` with `use_emulator`, or
// `https://{account}.blob.core.windows.net`.
//
// Conditional writes: create-only sends `If-None-Match: *`, a conditional update
// `If-Match: <e-tag>` (Azure changes a blob's e-tag on every write). Azure cannot condition a
// write on a version id: an update that expects a version checks it on the blob's current
// properties and then writes with If-Match on the e-tag just read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/objstore/cloud/http.h"
#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore {

// The storage emulator's development account. These are published, well-known values that
// only the local emulator accepts; they are the defaults of the emulator settings below.
inline constexpr const char* kAzureEmulatorAccount = "devstoreaccount1";
inline constexpr const char* kAzureEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
inline constexpr const char* kAzureEmulatorEndpoint = "http://127.0.0.1:10000";

struct AzureConfig {
  std::string account;
  std::string container;
  std::optional<std::string> access_key;  // base64 account key (Shared Key)
  std::optional<std::string> sas_token;   // query text, with or without a leading '?'
  std::optional<std::string> endpoint;    // blob service URL, e.g. "http://127.0.0.1:10000/devstoreaccount1"
  bool use_emulator = false;
  // Used only with `use_emulator`: the key when none is given, and the emulator's address.
  std::string emulator_key = kAzureEmulatorKey;
  std::string emulator_endpoint = kAzureEmulatorEndpoint;
  http::HttpOptions http;  // http.allow_http permits plain-HTTP endpoints
  std::optional<int> list_page_size;  // blobs per listing request; the service's default when unset

  // Reads AZURE_STORAGE_ACCOUNT_NAME, AZURE_STORAGE_ACCOUNT_KEY (or AZURE_STORAGE_ACCESS_KEY,
  // AZURE_STORAGE_KEY), AZURE_STORAGE_SAS_TOKEN, AZURE_STORAGE_ENDPOINT (or AZURE_ENDPOINT),
  // AZURE_CONTAINER_NAME, AZURE_STORAGE_USE_EMULATOR and AZURE_ALLOW_HTTP.
  static AzureConfig from_env();
};

class AzureBlobStore final : public ObjectStoreClient, public std::enable_shared_from_this<AzureBlobStore> {
 public:
  static Result<std::shared_ptr<AzureBlobStore>> create(AzureConfig config);

  std::string to_string() const override;
  std::string debug_string() const override;

  Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) override;
  using ObjectStoreClient::get;
  Result<GetResult> get(std::string_view key, const GetOptions& options) override;
  Result<void> delete_many(const std::vector<std::string>& keys) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix) override;
  Result<ListResult> list_with_delimiter(std::string_view prefix) override;
  Result<void> copy(std::string_view from, std::string_view to, bool create_only) override;

  static constexpr const char* kStoreName = "MicrosoftAzure";

  // Used by the multipart upload; not part of the interface.
  std::string blob_url(std::string_view key, std::string_view query = {}) const;
  Result<http::Response> send(http::Request request, http::Idempotent idempotent, std::string_view what);
  // Sends once per attempt and hands back any answer: the caller classifies the status.
  std::expected<http::Response, http::TransportError> send_raw(http::Request request, http::Idempotent idempotent);

  explicit AzureBlobStore(AzureConfig config, std::string service_url, std::string decoded_key);  // use create()

 private:
  Result<ListResult> list_pages(std::string_view prefix, bool delimited);
  void sign(http::Request& request) const;
  std::string with_sas(std::string url) const;
  // The note of a request that got no answer (cloud::connection_note).
  std::string connection_note() const;

  AzureConfig config_;
  std::string service_url_;
  std::string key_;  // decoded account key, empty without Shared Key
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace velkor::platform::objstore
