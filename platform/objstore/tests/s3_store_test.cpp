// S3-specific behaviour: SigV4 against published vectors, credentials from the environment,
// refused credentials and plain HTTP, and secrets kept out of every text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/objstore/cloud/s3_store.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/objstore/tests/cloud_servers.h"
#include "platform/objstore/tests/conformance.h"

namespace velkor::platform::objstore::testing {
namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, MatchesPublishedSignatures) {
  AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  struct Case {
    const char* name;
    const char* url;
    std::vector<http::Header> headers;
    const char* signature;
  } cases[] = {
      // The GET Object example of the S3 SigV4 documentation.
      {"ranged get", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      // Query values are decoded and re-encoded ('/' as %2F, space as %20) and sorted.
      {"list query", "https://examplebucket.s3.amazonaws.com/?prefix=a%2Fb%20c&list-type=2&max-keys=2", {},
       "187f1747968754d48c0699844196d584c468b52c2c0c325144e14d41c630ae0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.url = c.url;
    req.headers = c.headers;
    req.headers.push_back({"x-amz-content-sha256", kEmptySha});
    req.headers.push_back({"x-amz-date", "20130524T000000Z"});
    auto parts = sigv4_parts(req, creds, "us-east-1", "s3", "20130524T000000Z", kEmptySha);
    EXPECT_NE(parts.authorization.find(std::string("Signature=") + c.signature), std::string::npos)
        << parts.canonical_request;
  }
}

TEST(S3Config, ReadsTheAwsEnvironment) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SECRET", 1);
  setenv("AWS_SESSION_TOKEN", "TOKEN", 1);
  setenv("AWS_REGION", "eu-west-3", 1);
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  setenv("AWS_ALLOW_HTTP", "true", 1);
  auto c = S3Config::from_env();
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                        "AWS_ENDPOINT_URL", "AWS_ALLOW_HTTP"}) {
    unsetenv(v);
  }
  EXPECT_EQ(c.credentials.access_key_id, "AKID");
  EXPECT_EQ(c.credentials.secret_access_key, "SECRET");
  EXPECT_EQ(c.credentials.session_token, "TOKEN");
  EXPECT_EQ(c.region, "eu-west-3");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:1");
  EXPECT_TRUE(c.http.allow_http);
}

TEST(S3Store, AddressesVirtualHostOrPathStyle) {
  struct Case {
    const char* bucket;
    std::optional<std::string> endpoint;
    const char* url;
  } cases[] = {
      {"bkt", std::nullopt, "https://bkt.s3.eu-west-1.amazonaws.com/a/b%20c"},
      {"my.bkt", std::nullopt, "https://s3.eu-west-1.amazonaws.com/my.bkt/a/b%20c"},
      {"bkt", "https://minio.example:9000/", "https://minio.example:9000/bkt/a/b%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    S3Config config;
    config.bucket = c.bucket;
    config.region = "eu-west-1";
    config.endpoint = c.endpoint;
    auto store = S3Store::create(config);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->object_url("a/b c"), c.url);
  }
}

TEST(S3Store, RefusesPlainHttpUnlessAllowed) {
  S3Config c;
  c.bucket = "b";
  c.endpoint = "http://127.0.0.1:9";
  auto refused = S3Store::create(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("allow_http"), std::string::npos);
  c.http.allow_http = true;
  EXPECT_TRUE(S3Store::create(c).has_value());
}

TEST(S3Store, WrongSecretIsRefusedWithoutShowingIt) {
  const auto& moto = shared_moto();
  ASSERT_TRUE(moto.error.empty()) << moto.error;
  S3Config c;
  c.bucket = "velkor-test";
  c.http.allow_http = true;
  c.http.max_retries = 0;
  c.endpoint = moto.endpoint;
  // A known key id with a wrong secret: only the signature check can refuse it.
  c.credentials = {moto.access_key_id, "wrong-secret-value-0123456789", ""};
  auto store = S3Store::create(c);
  ASSERT_TRUE(store.has_value());
  for (const std::string& text : {(*store)->debug_string(), (*store)->to_string()}) {
    EXPECT_EQ(text.find("wrong-secret-value"), std::string::npos) << text;
  }
  auto put = (*store)->put("k", Bytes::copy_of(std::string_view("x")), PutOptions::overwrite());
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_NE(put.error().to_string().find("SignatureDoesNotMatch"), std::string::npos) << put.error().to_string();
  for (const std::string& text : {put.error().to_string(), put.error().debug_string()}) {
    EXPECT_EQ(text.find("wrong-secret-value"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"S3", [] { return fresh_s3_store(); }}), conformance_name);

}  // namespace
}  // namespace velkor::platform::objstore::testing
