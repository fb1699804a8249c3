// Sessions on the cloud stores' test servers (moto, azurite, the fake GCS server), reached
// through a FaultProxy that lets the store apply the manifest pointer's swap and then loses its
// answer: a 503 in its place, the connection dropped, or no answer until the client's stall
// time-out. A commit and a flush settle such a swap by reading the pointer back, so each call
// succeeds, every write is stored once, and the session writes on. A writer that really lost the pointer to another
// one still fails with the lost race.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <string>

#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/cloud/s3_store.h"
#include "platform/objstore/testing/fault_proxy.h"
#include "platform/objstore/tests/cloud_backends.h"
#include "platform/objstore/tests/cloud_servers.h"
#include "platform/text/uuid.h"
#include "storage/graph_store.h"
#include "storage/manifest/manifest_store.h"
#include "storage/testing/node_ids.h"

namespace velkor::storage {
namespace {

namespace objstore = platform::objstore;
using objstore::ObjectStorePtr;
using objstore::testing::FaultProxy;
using test_ids::nid;

constexpr std::string_view kPointer = "manifest/current.json";
constexpr long kShortStallMs = 1000;

enum class Cloud { S3, Azure, Gcs };

std::string cloud_name(Cloud p) {
  switch (p) {
    case Cloud::S3: return "S3";
    case Cloud::Azure: return "Azure";
    case Cloud::Gcs: return "GCS";
  }
  return "?";
}
void PrintTo(Cloud p, std::ostream* os) { *os << cloud_name(p); }

std::string fault_name(FaultProxy::Fault f) {
  switch (f) {
    case FaultProxy::Fault::Answer503: return "503";
    case FaultProxy::Fault::Drop: return "drop";
    case FaultProxy::Fault::Stall: return "stall";
    case FaultProxy::Fault::Pass: return "pass";
  }
  return "?";
}

// Where a test server listens: 127.0.0.1:port, and the path its endpoint adds (Azure's
// account).
struct Upstream {
  int port = 0;
  std::string path;
};

Upstream upstream_of(const std::string& endpoint) {
  constexpr std::string_view host = "http://127.0.0.1:";
  Upstream out;
  const char* digits = endpoint.data() + host.size();
  auto r = std::from_chars(digits, endpoint.data() + endpoint.size(), out.port);
  out.path = std::string(r.ptr, endpoint.data() + endpoint.size());
  return out;
}

// The server of `p`; an error text when it did not start, none when it is not installed here.
std::expected<std::optional<std::string>, std::string> server_endpoint(Cloud p) {
  using namespace objstore::testing;
  switch (p) {
    case Cloud::S3: {
      const auto& s = shared_moto();
      if (!s.error.empty()) return std::unexpected(s.error);
      return s.endpoint;
    }
    case Cloud::Azure: {
      const auto& s = shared_azurite();
      if (s.missing) return std::nullopt;
      if (!s.error.empty()) return std::unexpected(s.error);
      return s.endpoint;
    }
    case Cloud::Gcs: {
      const auto& s = shared_fake_gcs();
      if (!s.error.empty()) return std::unexpected(s.error);
      return s.endpoint;
    }
  }
  return std::unexpected("unknown provider");
}

// A client of `p`'s test bucket that sends to `endpoint` (the server's, or a proxy's in front
// of it).
objstore::Result<ObjectStorePtr> make_client(Cloud p, const std::string& endpoint, long stall_timeout_ms) {
  objstore::http::HttpOptions http;
  http.allow_http = true;
  http.stall_timeout_ms = stall_timeout_ms;
  switch (p) {
    case Cloud::S3: {
      const auto& server = objstore::testing::shared_moto();
      objstore::S3Config c;
      c.bucket = "velkor-test";
      c.endpoint = endpoint;
      c.http = http;
      c.credentials = {server.access_key_id, server.secret_access_key, ""};
      auto s = objstore::S3Store::create(c);
      if (!s) return std::unexpected(s.error());
      return ObjectStorePtr(*s);
    }
    case Cloud::Azure: {
      objstore::AzureConfig c;
      c.account = objstore::kAzureEmulatorAccount;
      c.container = "velkor-test";
      c.endpoint = endpoint;
      c.use_emulator = true;
      c.http = http;
      auto s = objstore::AzureBlobStore::create(c);
      if (!s) return std::unexpected(s.error());
      return ObjectStorePtr(*s);
    }
    case Cloud::Gcs: {
      objstore::GcsConfig c;
      c.bucket = "velkor-test";
      c.endpoint = endpoint;
      c.http = http;
      auto s = objstore::GcsStore::create(c);
      if (!s) return std::unexpected(s.error());
      return ObjectStorePtr(*s);
    }
  }
  return std::unexpected(objstore::ObjectStoreError::generic("test", "unknown provider"));
}

// Sends every call through `rest`, except the conditional updates (the pointer swaps) made while
// `armed` is set: those go through `swaps`, the client with the short stall time-out. So only
// the swap that the proxy stalls runs under that time-out, and on a busy machine a slow answer
// to any other request cannot end a call.
class SwapsThrough final : public objstore::ObjectStoreClient {
 public:
  SwapsThrough(ObjectStorePtr swaps, ObjectStorePtr rest) : swaps_(std::move(swaps)), rest_(std::move(rest)) {}

  std::atomic<bool> armed{false};

  std::string to_string() const override { return rest_->to_string(); }
  std::string debug_string() const override { return rest_->debug_string(); }
  objstore::Result<objstore::PutResult> put(std::string_view key, platform::Bytes payload,
                                            const objstore::PutOptions& options) override {
    auto& via = options.mode == objstore::PutMode::Update && armed ? swaps_ : rest_;
    return via->put(key, std::move(payload), options);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart(std::string_view key) override {
    return rest_->put_multipart(key);
  }
  using objstore::ObjectStoreClient::get;
  objstore::Result<objstore::GetResult> get(std::string_view key, const objstore::GetOptions& options) override {
    return rest_->get(key, options);
  }
  objstore::Result<void> delete_many(const std::vector<std::string>& keys) override { return rest_->delete_many(keys); }
  objstore::Result<std::vector<objstore::ObjectMeta>> list(std::string_view prefix) override {
    return rest_->list(prefix);
  }
  objstore::Result<objstore::ListResult> list_with_delimiter(std::string_view prefix) override {
    return rest_->list_with_delimiter(prefix);
  }
  objstore::Result<void> copy(std::string_view from, std::string_view to, bool create_only) override {
    return rest_->copy(from, to, create_only);
  }

 private:
  ObjectStorePtr swaps_;
  ObjectStorePtr rest_;
};

class LostSwapAnswer : public ::testing::TestWithParam<Cloud> {
 protected:
  void SetUp() override {
    auto endpoint = server_endpoint(GetParam());
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    if (!*endpoint) GTEST_SKIP() << cloud_name(GetParam()) << " server is not installed here";
    server_ = **endpoint;
    upstream_ = upstream_of(server_);
  }

  // A fresh namespace's key prefix.
  static std::string fresh_prefix() {
    return objstore::testing::unique_prefix(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  }

  ObjectStorePtr client(const std::string& endpoint, long stall_timeout_ms = objstore::http::kDefaultStallTimeoutMs) {
    auto c = make_client(GetParam(), endpoint, stall_timeout_ms);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c ? *c : nullptr;
  }

  // The proxy's endpoint as a client of this server names it.
  std::string via(const FaultProxy& proxy) const { return proxy.endpoint() + upstream_.path; }

  static std::expected<GraphStore, StorageError> open(ObjectStorePtr store, const std::string& prefix) {
    StoreOptions options;
    options.store = std::move(store);
    options.prefix = prefix;
    options.namespace_name = "acme";
    return GraphStore::open(std::move(options));
  }

  std::string server_;
  Upstream upstream_;
};

std::expected<uint64_t, StorageError> put_person(GraphStore& g, uint8_t n) {
  const std::string person[] = {"Person"};
  return g.put_node(nid(n), person, {{"n", int64_t{n}}}, kClientSchemaVersion);
}

TEST_P(LostSwapAnswer, CommitsAndFlushSucceedAndStoreOnce) {
  // One call of the session whose pointer swap the proxy is armed for.
  struct Call {
    const char* name;
    std::function<bool(GraphStore&)> stage;  // unarmed work first (writes, a commit)
    std::function<std::expected<void, StorageError>(GraphStore&)> run;
  };
  const auto commit = [](GraphStore& g) -> std::expected<void, StorageError> {
    auto r = g.commit();
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Call calls[] = {
      {"write commit", [](GraphStore& g) { return put_person(g, 1).has_value(); }, commit},
      {"commit of a staged batch",
       [](GraphStore& g) {
         return put_person(g, 2) && put_person(g, 3) &&
                g.put_edge("KNOWS", nid(2), nid(3), {}, kClientSchemaVersion).has_value();
       },
       commit},
      {"flush", [](GraphStore& g) { return put_person(g, 4) && g.commit().has_value(); },
       [](GraphStore& g) -> std::expected<void, StorageError> {
         auto r = g.flush();
         if (!r) return std::unexpected(r.error());
         if (r->sst_count == 0) return std::unexpected(StorageError::invariant("the flush wrote no table"));
         return {};
       }},
  };

  // Each fault on a session of its own; a failed assertion ends only its case.
  const auto run_case = [&](FaultProxy::Fault fault) {
    const std::string prefix = fresh_prefix();
    FaultProxy proxy(upstream_.port);
    // The stalled swap ends through its client's stall time-out; the other faults end at once.
    auto store = std::make_shared<SwapsThrough>(client(via(proxy), kShortStallMs), client(via(proxy)));
    auto g = open(store, prefix);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();

    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      ASSERT_TRUE(call.stage(*g));
      const uint64_t sent_before = proxy.writes_naming(kPointer);
      proxy.arm(std::string(kPointer), fault);
      store->armed = true;
      auto r = call.run(*g);
      store->armed = false;
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(proxy.fired());
      // A dropped connection that had been reused makes libcurl send the swap again on a new one
      // (moto closes every connection after its answer, so only azurite and the fake GCS server
      // reuse them): that second send is refused, and the read-back settles it all the same.
      const uint64_t sent = proxy.writes_naming(kPointer) - sent_before;
      EXPECT_TRUE(sent == 1 || (sent == 2 && fault == FaultProxy::Fault::Drop)) << sent << " sends of the swap";
    }
    // The session writes on: its next swap's condition is the pointer as read back.
    ASSERT_TRUE(put_person(*g, 5));
    auto later = g->commit();
    ASSERT_TRUE(later.has_value()) << later.error().to_string();

    // What the store holds, read without the proxy: every write once, the flushed ones in
    // tables and the one after the flush in the single WAL segment listed.
    auto direct = client(server_);
    ASSERT_TRUE(direct);
    auto current = manifest::load_current(StoreContext{direct, NamespacePaths{prefix, "acme"}});
    ASSERT_TRUE(current.has_value()) << current.error().to_string();
    EXPECT_EQ(current->manifest, g->manifest());
    EXPECT_EQ(current->manifest.wal_segments.size(), 1u);
    EXPECT_FALSE(current->manifest.ssts.empty());
    auto reopened = open(direct, prefix);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    auto people = reopened->snapshot().scan_label("Person", {});
    ASSERT_TRUE(people.has_value()) << people.error().to_string();
    EXPECT_EQ(people->size(), 5u);
  };
  for (FaultProxy::Fault fault : {FaultProxy::Fault::Answer503, FaultProxy::Fault::Drop, FaultProxy::Fault::Stall}) {
    SCOPED_TRACE(fault_name(fault));
    run_case(fault);
  }
}

// Another writer of the same epoch moves the pointer between this session's body and its swap:
// the swap is refused, the pointer read back names the other writer's body, and the commit is
// the lost race it always was, with its text; the batch is not kept.
TEST_P(LostSwapAnswer, PointerTakenByAnotherWriterIsALostRace) {
  const std::string prefix = fresh_prefix();
  FaultProxy proxy(upstream_.port);
  auto g = open(client(via(proxy)), prefix);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  ASSERT_TRUE(put_person(*g, 1));
  const uint64_t base = g->manifest().version;

  StoreContext side{client(server_), NamespacePaths{prefix, "acme"}};
  std::optional<uint64_t> taken;
  proxy.arm(std::string(kPointer), FaultProxy::Fault::Pass, [&] {
    auto loaded = manifest::load_current(side);
    if (!loaded) return;
    auto published = manifest::commit(side, WriterClaim{platform::text::uuid_v7(), loaded->manifest.epoch}, *loaded,
                                      Manifest::successor(loaded->manifest, platform::text::uuid_v7()));
    if (published) taken = published->pointer.version;
  });
  auto r = g->commit();
  ASSERT_TRUE(proxy.fired());
  ASSERT_EQ(taken, base + 2) << "the other writer steps over this session's body";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ManifestCommitCas);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("manifest commit lost CAS race; expected version {}, found {}", base, base + 2));
  EXPECT_FALSE(g->keeps_batch(r.error()));
}

INSTANTIATE_TEST_SUITE_P(Backends, LostSwapAnswer, ::testing::Values(Cloud::S3, Cloud::Azure, Cloud::Gcs),
                         [](const auto& info) { return cloud_name(info.param); });

}  // namespace
}  // namespace velkor::storage
