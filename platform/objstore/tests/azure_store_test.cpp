// Azure-specific behaviour against azurite: Shared Key and SAS authentication, the emulator
// settings, settings from the environment, and keys kept out of every text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/signing.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/objstore/tests/cloud_servers.h"
#include "platform/objstore/tests/conformance.h"

namespace velkor::platform::objstore::testing {
namespace {

// Tests against azurite: skipped where it is not installed, failed where it did not start.
class AzuriteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& server = shared_azurite();
    // The skip message comes from error too, so this test must precede the assertion below, or a
    // server that is not installed could fail the test instead of skipping it.
    if (server.missing) GTEST_SKIP() << server.error;
    ASSERT_TRUE(server.error.empty()) << server.error;
  }
};

// Names the container that shared_azurite() creates, so the two must agree. With no retries, a
// test sees the outcome of a single attempt.
AzureConfig emulator_config() {
  const auto& server = shared_azurite();
  AzureConfig c;
  c.account = kAzureEmulatorAccount;
  c.container = "velkor-test";
  c.endpoint = server.endpoint;
  c.use_emulator = true;
  c.http.max_retries = 0;
  return c;
}

// An account SAS signed with the emulator's key, valid for an hour.
std::string account_sas(std::string_view key_base64) {
  std::time_t expiry = std::time(nullptr) + 3600;
  std::tm tm{};
  // UTC, because the format below ends in a literal Z.
  gmtime_r(&expiry, &tm);
  char se[32];
  std::strftime(se, sizeof se, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string sv = "2021-12-02";
  // The signature covers these ten fields in this order, each ended by a newline, the last one
  // included; an unused field still keeps its empty line. The permissions, services, resource
  // types, expiry, protocols and version must equal those in the query string returned below, or
  // the server computes another signature.
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", kAzureEmulatorAccount, "rwdlac", "b",
                                    "sco", "", se, "", "https,http", sv, "");
  // The HMAC is keyed with the decoded bytes, not with the base64 text. The result is dereferenced
  // unchecked, so callers must pass valid base64.
  std::string key = *signing::base64_decode(key_base64);
  std::string sig = signing::base64_encode(signing::hmac_sha256(key, to_sign));
  // The values are signed raw but sent percent-encoded: the expiry holds colons, and a base64
  // signature may hold '+', '/' and '=', which have meanings of their own in a query.
  return fmt::format("sv={}&ss=b&srt=sco&sp=rwdlac&se={}&spr=https,http&sig={}", sv, http::uri_encode(se, false),
                     http::uri_encode(sig, false));
}

// Needs no server: it only creates stores and looks at their text, so it is a plain TEST and runs
// where azurite is not installed.
TEST(AzureStore, EmulatorSettingsAreDefaultsNotCredentialsInText) {
  AzureConfig c;
  c.account = kAzureEmulatorAccount;
  c.container = "box";
  c.use_emulator = true;
  EXPECT_EQ(c.emulator_key, kAzureEmulatorKey);
  auto store = AzureBlobStore::create(c);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  std::string dbg = (*store)->debug_string();
  // No endpoint was set above, so this address is the one use_emulator supplies by itself.
  EXPECT_NE(dbg.find("http://127.0.0.1:10000/devstoreaccount1"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("SharedKey(<redacted>)"), std::string::npos) << dbg;
  EXPECT_EQ(dbg.find(kAzureEmulatorKey), std::string::npos) << dbg;

  // The same address given by hand, without the emulator switch, is treated as any other plain
  // HTTP endpoint: refused until allow_http is set.
  AzureConfig plain = c;
  plain.use_emulator = false;
  plain.endpoint = "http://127.0.0.1:10000/devstoreaccount1";
  EXPECT_FALSE(AzureBlobStore::create(plain).has_value()) << "plain HTTP needs allow_http";
  plain.http.allow_http = true;
  EXPECT_TRUE(AzureBlobStore::create(plain).has_value());

  AzureConfig bad = c;
  // Spaces, ':' and '!' lie outside the base64 alphabet, so create refuses the key before any
  // request. The marker s3cr3t lets the check below notice an error text that quotes the key.
  bad.access_key = "not base64 at all: s3cr3t!";
  auto refused = AzureBlobStore::create(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("s3cr3t"), std::string::npos);
}

TEST(AzureConfig, ReadsTheAzureEnvironment) {
  setenv("AZURE_STORAGE_ACCOUNT_NAME", "acct", 1);
  setenv("AZURE_STORAGE_ACCOUNT_KEY", "a2V5", 1);
  setenv("AZURE_STORAGE_SAS_TOKEN", "sv=x", 1);
  setenv("AZURE_STORAGE_ENDPOINT", "http://127.0.0.1:1/acct", 1);
  setenv("AZURE_STORAGE_USE_EMULATOR", "true", 1);
  setenv("AZURE_ALLOW_HTTP", "1", 1);
  auto c = AzureConfig::from_env();
  // The environment belongs to the whole process, so the variables are removed before anything is
  // checked; otherwise later tests in this binary that read it would pick them up.
  for (const char* v : {"AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN",
                        "AZURE_STORAGE_ENDPOINT", "AZURE_STORAGE_USE_EMULATOR", "AZURE_ALLOW_HTTP"}) {
    unsetenv(v);
  }
  EXPECT_EQ(c.account, "acct");
  EXPECT_EQ(c.access_key, "a2V5");
  EXPECT_EQ(c.sas_token, "sv=x");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:1/acct");
  EXPECT_TRUE(c.use_emulator);
  EXPECT_TRUE(c.http.allow_http);
}

TEST_F(AzuriteStore, WrongSharedKeyIsRefusedWithoutShowingIt) {
  AzureConfig c = emulator_config();
  // Valid base64 of the wrong bytes: create accepts it, and the refusal comes only from the
  // server, as a 403 on the first request.
  std::string wrong = signing::base64_encode("this is not the account key 1234");
  c.access_key = wrong;
  auto store = AzureBlobStore::create(c);
  ASSERT_TRUE(store.has_value());
  auto put = (*store)->put(unique_prefix("wrong-key"), Bytes::copy_of(std::string_view("x")), PutOptions::overwrite());
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_NE(put.error().to_string().find("HTTP 403"), std::string::npos) << put.error().to_string();
  EXPECT_EQ(put.error().debug_string().find(wrong), std::string::npos);
}

TEST_F(AzuriteStore, SasTokenAuthenticates) {
  struct Case {
    const char* name;
    bool forge;
  } cases[] = {{"valid token", false}, {"forged signature", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AzureConfig config = emulator_config();
    // Both tokens carry the same kind of fields and differ in the key that signed them, so the
    // forged one fails on its signature alone. Its 403 also shows that the token is what
    // authenticates: the emulator's default key is still in the config and would have been
    // accepted.
    std::string sas = account_sas(c.forge ? signing::base64_encode("some other key bytes") : kAzureEmulatorKey);
    // The leading '?' checks that a token pasted as a whole query string is accepted.
    config.sas_token = "?" + sas;
    auto store = AzureBlobStore::create(config);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->debug_string().find("sig="), std::string::npos);
    std::string key = unique_prefix("sas") + "/obj";
    auto put = (*store)->put(key, Bytes::copy_of(std::string_view("via sas")), PutOptions::create());
    if (c.forge) {
      ASSERT_FALSE(put.has_value());
      EXPECT_NE(put.error().to_string().find("HTTP 403"), std::string::npos) << put.error().to_string();
      EXPECT_EQ(put.error().to_string().find("sig="), std::string::npos);
      continue;
    }
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    EXPECT_EQ((*store)->get(key)->bytes.to_string(), "via sas");
    // The object's full key serves as the prefix. The listing comes before the copy, because key +
    // ".copy" begins with the same text and would make it two entries.
    auto listed = (*store)->list(key);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(listed->size(), 1u);
    ASSERT_TRUE((*store)->copy(key, key + ".copy", true)) ;
    EXPECT_EQ((*store)->get(key + ".copy")->bytes.to_string(), "via sas");
  }
}

// Two uploads of one key that stage blocks at the same time: each commit takes its own blocks.
TEST_F(AzuriteStore, ConcurrentUploadsOfOneKeyKeepTheirOwnBlocks) {
  auto store = AzureBlobStore::create(emulator_config());
  ASSERT_TRUE(store.has_value());
  std::string key = unique_prefix("racing-uploads") + "/obj";
  const uint64_t block = 5 * 1024 * 1024;
  auto first = (*store)->put_multipart(key);
  auto second = (*store)->put_multipart(key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each upload has its own fill letter, so the bytes read back tell whose block was committed.
  // The second part is staged before the first upload completes: if both used one block id, the
  // later block would replace the earlier and the object would read as all 'b'. The second upload
  // is never completed.
  ASSERT_TRUE((*first)->put_part(Bytes::copy_of(std::string(block, 'a'))));
  ASSERT_TRUE((*second)->put_part(Bytes::copy_of(std::string(block, 'b'))));
  ASSERT_TRUE((*first)->complete());
  auto got = (*store)->get(key);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->bytes.to_string(), std::string(block, 'a'));
}

// Runs the shared conformance suite on Azure. The lambda makes a store on a new container at each
// call, so what one call's store holds is not seen through another's.
INSTANTIATE_TEST_SUITE_P(Azure, ObjectStoreConformance,
                         ::testing::Values(ConformanceBackend{"Azure", [] { return fresh_azure_store(); }}),
                         conformance_name);

}  // namespace
}  // namespace velkor::platform::objstore::testing
