// Cloud URIs open the S3, GCS and Azure back ends with the URI's settings applied; the clients
// themselves are tested against their servers in platform/objstore/tests.
#include <gtest/gtest.h>

#include "storage/namespace/uri.h"

namespace velkor::storage {
namespace {

TEST(CloudStoreUri, AppliesTheUriSettings) {
  struct Case {
    const char* uri;
    const char* text;            // the store's text form
    std::vector<const char*> debug;  // pieces of its debug form
  } cases[] = {
      {"s3://bkt/pre?ns=acme&region=eu-west-1&endpoint=http://127.0.0.1:9000&allow_http=true", "AmazonS3(bkt)",
       {"bucket: \"bkt\"", "region: \"eu-west-1\"", "endpoint: \"http://127.0.0.1:9000\"", "allow_http: true"}},
      {"az://devstoreaccount1/box?ns=acme&use_emulator=true",
       "MicrosoftAzure { account: devstoreaccount1, container: box }",
       {"service: \"http://127.0.0.1:10000/devstoreaccount1\"", "SharedKey(<redacted>)"}},
      {"az://acct/box/p?ns=acme&endpoint=http://127.0.0.1:1/acct&allow_http=yes",
       "MicrosoftAzure { account: acct, container: box }", {"service: \"http://127.0.0.1:1/acct\""}},
      {"gs://bkt?ns=acme", "GoogleCloudStorage(bkt)", {"bucket: \"bkt\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto opened = open_store_uri(c.uri);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->store->to_string(), c.text);
    std::string debug = opened->store->debug_string();
    for (const char* piece : c.debug) EXPECT_NE(debug.find(piece), std::string::npos) << debug;
  }
}

TEST(CloudStoreUri, RefusedSettingsAreBackendErrors) {
  struct Case {
    const char* uri;
    const char* reason;
  } cases[] = {
      {"az://acct/box?ns=acme&endpoint=http://127.0.0.1:1/acct", "allow_http is not set"},
      {"gs://bkt?ns=acme&service_account=/nonexistent/key.json",
       "service-account key file /nonexistent/key.json: cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto opened = open_store_uri(c.uri);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, UriError::Kind::Backend);
    EXPECT_NE(opened.error().to_string().find(c.reason), std::string::npos) << opened.error().to_string();
  }
}

}  // namespace
}  // namespace velkor::storage
