// S3Store: the ObjectStoreClient back end for Amazon S3 and S3-compatible servers.
//
// Requests are signed with SigV4 (anonymous when no access key is configured). With the default
// AWS endpoint objects are addressed virtual-host style (bucket.s3.region.amazonaws.com); a
// custom `endpoint` is addressed path-style (endpoint/bucket/key).
//
// Conditional writes: create-only sends `If-None-Match: *`, a conditional update sends
// `If-Match: <e-tag>`. S3 cannot condition a write on a version id: an update that expects a
// version reads the object's metadata, checks the version (and e-tag) there and then writes
// with If-Match on the e-tag it just read, so the write still lands only on that object. The
// e-tag of an S3 object is a digest of its content: a write of the very bytes the object
// already holds cannot be told from no change.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/objstore/cloud/http.h"
#include "platform/objstore/object_store.h"
#include "platform/objstore/cloud/sigv4.h"

namespace velkor::platform::objstore {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;  // e.g. "http://127.0.0.1:9000"; path-style when set
  AwsCredentials credentials;
  http::HttpOptions http;  // http.allow_http permits plain-HTTP endpoints
  std::optional<int> list_page_size;  // keys per listing request; the server's default when unset

  // Reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION (or
  // AWS_DEFAULT_REGION), AWS_ENDPOINT_URL_S3 (or AWS_ENDPOINT_URL, AWS_ENDPOINT) and
  // AWS_ALLOW_HTTP. The bucket is left empty.
  static S3Config from_env();
};

class S3Store final : public ObjectStoreClient, public std::enable_shared_from_this<S3Store> {
 public:
  static Result<std::shared_ptr<S3Store>> create(S3Config config);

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

  // Used by the multipart upload; not part of the interface.
  std::string object_url(std::string_view key, std::string_view query = {}) const;
  std::string bucket_url() const;
  Result<http::Response> send(http::Request request, http::Idempotent idempotent, std::string_view what);
  static constexpr const char* kStoreName = "AmazonS3";

  explicit S3Store(S3Config config);  // use create()

 private:
  Result<ListResult> list_pages(std::string_view prefix, std::string_view start_after, bool delimited);
  void sign(http::Request& request) const;
  // The note of a request that got no answer (cloud::connection_note).
  std::string connection_note() const;

  S3Config config_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace velkor::platform::objstore
