// GcsStore: the ObjectStoreClient back end for Google Cloud Storage over its JSON API.
//
// Credentials: a service-account key (JSON) whose private key signs an RS256 JWT that the
// key's token endpoint exchanges for an OAuth2 access token (cached until shortly before it
// expires); without a key, requests are anonymous (public buckets, emulators).
//
// Versions are generations: create-only sends `ifGenerationMatch=0`, a conditional update
// `ifGenerationMatch=<expected version>`. GCS cannot condition an upload on an e-tag: an update
// that expects an e-tag reads the object's metadata, checks the e-tag (and version) there and
// then writes with ifGenerationMatch on the generation just read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objstore/cloud/http.h"
#include "platform/objstore/object_store.h"
#include "platform/runtime/per_process.h"

namespace velkor::platform::objstore {

inline constexpr const char* kGcsDefaultEndpoint = "https://storage.googleapis.com";

struct GcsConfig {
  std::string bucket;
  // Path of a service-account key file (the URI's `service_account`).
  std::optional<std::string> service_account_path;
  // The key file's JSON text itself.
  std::optional<std::string> service_account_key;
  // Base URL of the JSON API; an emulator's address when testing.
  std::string endpoint = kGcsDefaultEndpoint;
  http::HttpOptions http;

  // Reads GOOGLE_SERVICE_ACCOUNT (or GOOGLE_SERVICE_ACCOUNT_PATH, GOOGLE_APPLICATION_CREDENTIALS),
  // GOOGLE_SERVICE_ACCOUNT_KEY, GOOGLE_BUCKET (or GOOGLE_BUCKET_NAME) and STORAGE_EMULATOR_HOST
  // (an emulator's host:port or URL; plain HTTP is then allowed).
  static GcsConfig from_env();
};

class GcsStore final : public ObjectStoreClient, public std::enable_shared_from_this<GcsStore> {
 public:
  // Reads and checks the service-account key, but fetches no token yet.
  static Result<std::shared_ptr<GcsStore>> create(GcsConfig config);

  std::string to_string() const override;
  std::string debug_string() const override;

  Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) override;
  using ObjectStoreClient::get;
  Result<GetResult> get(std::string_view key, const GetOptions& options) override;
  Result<void> delete_many(const std::vector<std::string>& keys) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix) override;
  Result<std::vector<ObjectMeta>> list_after(std::string_view prefix, std::string_view offset) override;
  Result<ListResult> list_with_delimiter(std::string_view prefix) override;
  Result<void> copy(std::string_view from, std::string_view to, bool create_only) override;

  static constexpr const char* kStoreName = "GoogleCloudStorage";

  struct ServiceAccount {
    std::string client_email;
    std::string private_key;  // PEM
    std::string private_key_id;
    std::string token_uri;
  };

  // Used by the multipart upload; not part of the interface.
  std::string upload_url(std::string_view query) const;
  std::expected<http::Response, ObjectStoreError> send_raw(http::Request request, http::Idempotent idempotent,
                                                           std::string_view what);

  GcsStore(GcsConfig config, std::optional<ServiceAccount> account);  // use create()

 private:
  std::string object_url(std::string_view key, std::string_view query = {}) const;
  Result<http::Response> send(http::Request request, http::Idempotent idempotent, std::string_view what);
  Result<std::string> access_token();
  // The note of a request to `endpoint` that got no answer (cloud::connection_note).
  std::string connection_note(std::string_view endpoint) const;
  Result<ListResult> list_pages(std::string_view prefix, std::string_view start_offset, bool delimited);

  GcsConfig config_;
  std::optional<ServiceAccount> account_;
  // The cached access token. Its lock is held while a token is fetched, so that concurrent calls
  // share one request.
  struct TokenCache {
    std::mutex mutex;  // guards token and expiry
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };

  std::unique_ptr<http::HttpClient> http_;
  // A forked child fetches a token of its own: a thread of the parent may have been fetching one
  // at the fork, and would hold the parent's cache's lock for good in the child.
  runtime::PerProcess<TokenCache> token_cache_;
};

}  // namespace velkor::platform::objstore
