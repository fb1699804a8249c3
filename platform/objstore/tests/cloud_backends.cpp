/*
 * Starts the S3, Azure and GCS test servers on first use, one of each per process, and makes store
 * clients for them. The make_ functions give a client on the common "velkor-test" bucket, where
 * tests stay apart through unique_prefix, while the fresh_ functions first create a bucket of
 * their own over HTTP. A failed start stays in the server's error field, and each later request
 * for a client reports it again. For Azure, a server that is not installed gives a null store
 * instead, which callers treat as a skip.
 */
#include "platform/objstore/tests/cloud_backends.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/cloud/s3_store.h"
#include "platform/objstore/tests/cloud_servers.h"

namespace velkor::platform::objstore::testing {

const MotoServer& shared_moto() {
  // A function-local static is initialised once, even when threads race to it, and destroyed at
  // exit. The bucket named here is the one make_s3_store uses, so the two must match.
  static MotoServer server = start_moto({"velkor-test"});
  return server;
}

Result<ObjectStorePtr> make_s3_store() {
  const auto& server = shared_moto();
  if (!server.error.empty()) return std::unexpected(ObjectStoreError::generic("test", server.error));
  S3Config c;
  c.bucket = "velkor-test";
  c.endpoint = server.endpoint;
  c.http.allow_http = true;
  c.credentials = {server.access_key_id, server.secret_access_key, ""};
  // Small pages make listings follow continuation: five entries take at least three requests.
  c.list_page_size = 2;
  auto s = S3Store::create(c);
  if (!s) return std::unexpected(s.error());
  return ObjectStorePtr(*s);
}

const AzuriteServer& shared_azurite() {
  // Creating the container inside the initialiser ties it to the one server start. If it fails,
  // the text is kept in error and no later call tries again.
  static AzuriteServer server = [] {
    AzuriteServer s = start_azurite();
    if (s.error.empty()) {
      // Containers are made once per server, through the REST API with the emulator's key.
      AzureConfig c;
      c.account = kAzureEmulatorAccount;
      c.container = "velkor-test";
      c.endpoint = s.endpoint;
      c.use_emulator = true;
      auto store = AzureBlobStore::create(c);
      http::Request req;
      req.method = "PUT";
      req.url = s.endpoint + "/velkor-test?restype=container";
      // Sent through the store, not a bare HTTP client, so that the store authenticates the
      // request.
      auto r = (*store)->send(std::move(req), http::Idempotent::Yes, "create container");
      if (!r) s.error = "create container: " + r.error().to_string();
    }
    return s;
  }();
  return server;
}

Result<ObjectStorePtr> make_azure_store() {
  const auto& server = shared_azurite();
  // A null store inside a successful result means "not installed", which CloudBackendTest turns
  // into a skip; an error result fails the test. This check therefore comes before the one on
  // error.
  if (server.missing) return ObjectStorePtr();
  if (!server.error.empty()) return std::unexpected(ObjectStoreError::generic("test", server.error));
  AzureConfig c;
  c.account = kAzureEmulatorAccount;
  c.container = "velkor-test";
  c.endpoint = server.endpoint;
  c.use_emulator = true;
  c.list_page_size = 2;
  auto s = AzureBlobStore::create(c);
  if (!s) return std::unexpected(s.error());
  return ObjectStorePtr(*s);
}

const FakeGcsServer& shared_fake_gcs() {
  // A page size of 2 makes every listing of more than two entries follow page tokens.
  static FakeGcsServer server = start_fake_gcs({"velkor-test"}, {"--page-size", "2"});
  return server;
}

Result<ObjectStorePtr> make_gcs_store() {
  const auto& server = shared_fake_gcs();
  if (!server.error.empty()) return std::unexpected(ObjectStoreError::generic("test", server.error));
  GcsConfig c;
  c.bucket = "velkor-test";
  c.endpoint = server.endpoint;
  c.http.allow_http = true;
  auto s = GcsStore::create(c);
  if (!s) return std::unexpected(s.error());
  return ObjectStorePtr(*s);
}

// Holds only the functions, so building the list while tests are being registered starts no
// server. The names become part of the test names, which limits them to letters, digits and
// underscores.
std::vector<CloudBackend> cloud_backends() {
  return {{"S3", make_s3_store}, {"Azure", make_azure_store}, {"GCS", make_gcs_store}};
}

namespace {

// The process id keeps test processes apart and the counter keeps calls within one apart, as in
// "conformance-4242-0". Lower-case letters, digits and hyphens suit the bucket naming rules of all
// three services.
std::string fresh_bucket_name() {
  static std::atomic<int> counter{0};
  return "conformance-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

ObjectStorePtr fail_test(const std::string& what) {
  // ADD_FAILURE records the failure and carries on, whereas FAIL and the ASSERT macros return
  // without a value and do not compile in a function that returns one.
  ADD_FAILURE() << what;
  return nullptr;
}

}  // namespace

ObjectStorePtr fresh_s3_store() {
  const auto& server = shared_moto();
  if (!server.error.empty()) return fail_test(server.error);
  S3Config c;
  c.bucket = fresh_bucket_name();
  c.endpoint = server.endpoint;
  c.http.allow_http = true;
  c.credentials = {server.access_key_id, server.secret_access_key, ""};
  http::HttpClient client(c.http);
  http::Request req;
  req.method = "PUT";
  req.url = server.endpoint + "/" + c.bucket;
  // The bucket must exist before a store can use it, so this request goes through a bare client
  // and is signed here, with the time taken when the client calls back.
  auto r = client.send(req, http::Idempotent::Yes,
                       [&](http::Request& q) { sign_v4(q, c.credentials, c.region, "s3", std::time(nullptr)); });
  if (!r || r->status != 200) return fail_test("create bucket " + c.bucket + " failed");
  auto s = S3Store::create(c);
  if (!s) return fail_test(s.error().to_string());
  return *s;
}

ObjectStorePtr fresh_azure_store() {
  const auto& server = shared_azurite();
  if (server.missing) return nullptr;
  if (!server.error.empty()) return fail_test(server.error);
  AzureConfig c;
  c.account = kAzureEmulatorAccount;
  c.container = fresh_bucket_name();
  c.endpoint = server.endpoint;
  c.use_emulator = true;
  // Unlike the S3 and GCS versions, the store is made before its container, because its send()
  // authenticates the request that creates the container.
  auto s = AzureBlobStore::create(c);
  if (!s) return fail_test(s.error().to_string());
  http::Request req;
  req.method = "PUT";
  req.url = server.endpoint + "/" + c.container + "?restype=container";
  if (auto r = (*s)->send(std::move(req), http::Idempotent::Yes, "create container"); !r) {
    return fail_test(r.error().to_string());
  }
  return *s;
}

ObjectStorePtr fresh_gcs_store() {
  const auto& server = shared_fake_gcs();
  if (!server.error.empty()) return fail_test(server.error);
  GcsConfig c;
  c.bucket = fresh_bucket_name();
  c.endpoint = server.endpoint;
  c.http.allow_http = true;
  http::HttpClient client(c.http);
  http::Request req;
  req.method = "POST";
  req.url = server.endpoint + "/storage/v1/b?project=test";
  req.headers.push_back({"Content-Type", "application/json"});
  // The name goes into the JSON unescaped, which holds because fresh_bucket_name() yields no
  // quotes or backslashes.
  req.body = Bytes::copy_of("{\"name\":\"" + c.bucket + "\"}");
  // The callback adds nothing: requests to the fake server go unsigned.
  auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
  if (!r || r->status != 200) return fail_test("create bucket " + c.bucket + " failed");
  auto s = GcsStore::create(c);
  if (!s) return fail_test(s.error().to_string());
  return *s;
}

std::string unique_prefix(const std::string& test_name) {
  static std::atomic<int> counter{0};
  std::string clean;
  // Parameterised test names contain '/', which would add levels to the key: "Reads/1" becomes
  // "t/Reads-1-0". "a/b" and "a-b" both turn into "a-b", and the counter still keeps their
  // prefixes distinct.
  for (char c : test_name) clean.push_back((std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-');
  return "t/" + clean + "-" + std::to_string(counter++);
}

}  // namespace velkor::platform::objstore::testing
