// Cloud URIs open the S3, GCS and Azure back ends with the URI's settings applied; the clients
// themselves are tested against their servers in platform/objstore/tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/testing/env_var.h"
#include "platform/objstore/testing/scripted_server.h"
#include "storage/namespace/bounded_get.h"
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

// The time-outs' variables: the number grammar; 0 and unusable values give the default, and a
// value past a day is held to a day.
TEST(CloudStoreUri, TimeoutsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long connect_ms;
    long stall_ms;
  };
  const Case cases[] = {
      {std::nullopt, 5000, 10000},  {"250", 250, 250},   {"+2000", 2000, 2000},
      {"0", 5000, 10000},           {"1.5", 5000, 10000}, {"-1", 5000, 10000},
      {"18446744073709551615", 86400000, 86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    core::test_env::EnvVar connect("VELKOR_OBJECT_STORE_CONNECT_TIMEOUT_MS", c.value);
    core::test_env::EnvVar stall("VELKOR_OBJECT_STORE_STALL_TIMEOUT_MS", c.value);
    const auto t = ObjectStoreTimeouts::from_env();
    EXPECT_EQ(t.connect_timeout_ms, c.connect_ms);
    EXPECT_EQ(t.stall_timeout_ms, c.stall_ms);
  }
}

// The three back ends a cloud URI opens on one endpoint (GCS through its emulator variable).
std::vector<std::string> uris_on(const std::string& endpoint) {
  return {"s3://b?ns=acme&allow_http=true&endpoint=" + endpoint,
          "az://a/c?ns=acme&allow_http=true&endpoint=" + endpoint + "/a", "gs://b?ns=acme"};
}

// An endpoint that accepts connections and never answers fails every back end's calls with the
// stall time-out of the environment, after the usual retries. A bounded read ends there too: it
// sends no second request (the size probe after a failed ranged get) to wait as long again.
TEST(CloudStoreUri, StalledEndpointsTimeOutAsTheEnvironmentSays) {
  platform::objstore::testing::ScriptedServer server({"stall"});
  core::test_env::EnvVar stall("VELKOR_OBJECT_STORE_STALL_TIMEOUT_MS", "1000");
  core::test_env::EnvVar gcs("STORAGE_EMULATOR_HOST", server.endpoint());
  std::vector<std::future<std::vector<std::string>>> errors;
  for (const auto& uri : uris_on(server.endpoint())) {
    auto opened = open_store_uri(uri);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    errors.push_back(std::async(std::launch::async, [store = opened->store] {
      const char* key = "tenants/acme/manifest/current.json";
      auto got = store->get(key);
      auto bounded = get_at_most(*store, key, 65536);
      return std::vector<std::string>{got ? "no error" : got.error().to_string(),
                                      bounded ? "no error" : bounded.error().to_string()};
    }));
  }
  for (auto& e : errors) {
    for (const std::string& text : e.get()) {
      EXPECT_THAT(text, ::testing::HasSubstr("GET timed out: the transfer stalled (under 1024 bytes a second for "
                                             "the stall time-out of 1000 ms)"));
    }
  }
  EXPECT_EQ(server.requests(), 30);  // five attempts of each read on each back end
}

// A bounded whole-object read of a cloud object refuses an object larger than its limit as
// corruption, having read no more than it asked for, even when the server ignores the range and
// sends the whole object.
TEST(CloudStoreUri, OversizedObjectsAreRefusedWithoutBeingRead) {
  platform::objstore::testing::ScriptedServer server({"flood 200 1073741824"});
  core::test_env::EnvVar gcs("STORAGE_EMULATOR_HOST", server.endpoint());
  for (const auto& uri : uris_on(server.endpoint())) {
    SCOPED_TRACE(uri);
    auto opened = open_store_uri(uri);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto got = get_at_most(*opened->store, "p", 65536);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "corrupted artefact at p: the object holds 1073741824 bytes, more than the 65536 it may hold");
  }
  server.stop();
  EXPECT_EQ(server.requests(), 3);
  // The three reads of 64 KiB, and what the sockets' buffers held when the client hung up.
  EXPECT_LT(server.body_bytes_sent(), 12u << 20);
}

}  // namespace
}  // namespace velkor::storage
