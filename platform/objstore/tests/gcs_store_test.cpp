// GCS-specific behaviour against the fake JSON-API server: service-account tokens (an RS256 JWT
// checked by the fake's token endpoint), settings from the environment, and keys kept out of
// every text.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/objstore/cloud/gcs_json.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/objstore/tests/cloud_servers.h"
#include "platform/objstore/tests/conformance.h"
#include "platform/objstore/testing/scripted_server.h"
#include "platform/runtime/tests/forked_child.h"

namespace velkor::platform::objstore::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(GCS, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"GCS", [] { return fresh_gcs_store(); }}),
                         conformance_name);

struct RsaKey {
  std::string pem;         // PKCS#8 private key
  std::string public_hex;  // "N:E" in hexadecimal, as the fake server takes it
};

RsaKey make_rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  RsaKey out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  char* nh = BN_bn2hex(n);
  char* eh = BN_bn2hex(e);
  out.public_hex = std::string(nh) + ":" + eh;
  OPENSSL_free(nh);
  OPENSSL_free(eh);
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return out;
}

std::string write_key_file(const RsaKey& key, const std::string& token_uri) {
  char path[] = "/tmp/velkor-gcs-key-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << "{\"type\":\"service_account\",\"client_email\":\"tester@velkor-test.iam.example\","
                      << "\"private_key_id\":\"k1\",\"private_key\":" << gcs_json::quote(key.pem)
                      << ",\"token_uri\":" << gcs_json::quote(token_uri) << "}";
  return path;
}

TEST(GcsStore, ServiceAccountTokensAuthoriseRequests) {
  RsaKey trusted = make_rsa_key();
  RsaKey other = make_rsa_key();
  FakeGcsServer server = start_fake_gcs({"auth-bucket"}, {"--rsa-public", trusted.public_hex});
  ASSERT_TRUE(server.error.empty()) << server.error;
  std::string good_file = write_key_file(trusted, server.endpoint + "/token");
  std::string bad_file = write_key_file(other, server.endpoint + "/token");

  GcsConfig c;
  c.bucket = "auth-bucket";
  c.endpoint = server.endpoint;
  c.http.allow_http = true;
  c.http.max_retries = 0;

  // Anonymous calls are refused by this server.
  auto anonymous = GcsStore::create(c);
  ASSERT_TRUE(anonymous.has_value());
  auto refused = (*anonymous)->put("k", Bytes::copy_of(std::string_view("x")), PutOptions::overwrite());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("HTTP 401"), std::string::npos) << refused.error().to_string();

  c.service_account_path = good_file;
  auto store = GcsStore::create(c);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  std::string debug = (*store)->debug_string();
  EXPECT_NE(debug.find("tester@velkor-test.iam.example"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("PRIVATE KEY"), std::string::npos) << debug;
  for (int i = 0; i < 3; ++i) {  // later calls reuse the cached token
    ASSERT_TRUE((*store)->put("k" + std::to_string(i), Bytes::copy_of(std::string_view("signed")), PutOptions::create()));
  }
  EXPECT_EQ((*store)->get("k1")->bytes.to_string(), "signed");

  // A key the token endpoint does not trust gets no token.
  c.service_account_path = bad_file;
  auto untrusted = GcsStore::create(c);
  ASSERT_TRUE(untrusted.has_value());
  auto denied = (*untrusted)->get("k1");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_NE(denied.error().to_string().find("service-account token"), std::string::npos) << denied.error().to_string();
  for (const std::string& text : {denied.error().to_string(), denied.error().debug_string()}) {
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  }
  unlink(good_file.c_str());
  unlink(bad_file.c_str());
}

// A long-lived client replaces its token before the service stops taking it. The fake's tokens
// last one second here, all of it inside the client's margin before an expiry: a call made once
// the first token has expired at the server, which refuses that token from then on (401), gets
// through on a token fetched for it.
TEST(GcsStore, AnExpiredTokenIsReplacedByAFreshOne) {
  RsaKey key = make_rsa_key();
  FakeGcsServer server =
      start_fake_gcs({"expiry-bucket"}, {"--rsa-public", key.public_hex, "--token-lifetime", "1"});
  ASSERT_TRUE(server.error.empty()) << server.error;
  std::string key_file = write_key_file(key, server.endpoint + "/token");
  GcsConfig c;
  c.bucket = "expiry-bucket";
  c.endpoint = server.endpoint;
  c.service_account_path = key_file;
  c.http.allow_http = true;
  c.http.max_retries = 0;
  auto store = GcsStore::create(c);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();

  auto put = (*store)->put("k", Bytes::copy_of(std::string_view("signed")), PutOptions::create());
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  // The put's token was issued before the put returned, so it has expired at the server a second
  // after that (the server's clock is this machine's monotonic clock too).
  const auto put_returned = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(put_returned + std::chrono::milliseconds(1100));
  auto got = (*store)->get("k");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->bytes.to_string(), "signed");
  unlink(key_file.c_str());
}

// A thread of the parent may be fetching a token at the fork, holding the token cache's lock for
// as long as the token endpoint takes to answer: the child fetches a token of its own.
TEST(GcsStore, ForkedChildFetchesItsOwnTokenWhileTheParentWaitsForOne) {
  ScriptedServer tokens({"stall", R"(200 {"access_token":"child","expires_in":3600})"});
  std::string key_file = write_key_file(make_rsa_key(), tokens.url());
  const auto& server = shared_fake_gcs();  // anonymous: it takes any token
  ASSERT_TRUE(server.error.empty()) << server.error;
  GcsConfig c;
  c.bucket = "velkor-test";
  c.endpoint = server.endpoint;
  c.service_account_path = key_file;
  c.http.allow_http = true;
  c.http.backoff_initial = std::chrono::milliseconds(1);
  c.http.backoff_max = std::chrono::milliseconds(1);
  auto store = GcsStore::create(c);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();

  std::thread fetching([&] { (void)(*store)->get("fork-token/absent"); });
  while (tokens.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string key = unique_prefix("fork-token") + "/k";
  int code = runtime::testing::in_forked_child([&] {
    auto put = (*store)->put(key, Bytes::copy_of(std::string_view("from the child")), PutOptions::create());
    return put ? 0 : 1;
  });
  tokens.stop();  // ends the parent's stalled token request
  fetching.join();
  ASSERT_NE(code, -1) << "the child hung";
  EXPECT_EQ(code, 0);
  auto anonymous = make_gcs_store();  // the parent's store has no token now that the endpoint is gone
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().to_string();
  auto stored = (*anonymous)->get(key);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->bytes.to_string(), "from the child");
  unlink(key_file.c_str());
}

TEST(GcsStore, KeyFileFaultsNameTheFileNotItsContent) {
  char path[] = "/tmp/velkor-gcs-bad-XXXXXX";
  close(mkstemp(path));
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  } cases[] = {
      {"not JSON", "-----BEGIN PRIVATE KEY----- s3cr3t", "not valid JSON"},
      {"no private key", "{\"client_email\":\"a@b\",\"private_key_id\":\"s3cr3t\"}", "needs client_email and private_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.content;
    GcsConfig config;
    config.bucket = "b";
    config.service_account_path = path;
    auto store = GcsStore::create(config);
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().to_string().find(c.reason), std::string::npos) << store.error().to_string();
    EXPECT_NE(store.error().to_string().find(path), std::string::npos);
    EXPECT_EQ(store.error().to_string().find("s3cr3t"), std::string::npos);
  }
  unlink(path);
}

TEST(GcsConfig, ReadsTheGoogleEnvironment) {
  setenv("GOOGLE_SERVICE_ACCOUNT", "/keys/sa.json", 1);
  setenv("GOOGLE_BUCKET", "bkt", 1);
  setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:4443", 1);
  auto c = GcsConfig::from_env();
  for (const char* v : {"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_BUCKET", "STORAGE_EMULATOR_HOST"}) unsetenv(v);
  EXPECT_EQ(c.service_account_path, "/keys/sa.json");
  EXPECT_EQ(c.bucket, "bkt");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:4443");
  EXPECT_TRUE(c.http.allow_http);
}

}  // namespace
}  // namespace velkor::platform::objstore::testing
