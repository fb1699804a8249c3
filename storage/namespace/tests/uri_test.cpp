/*
 * Pins the contract of opening a store from URI text: exact error wording and kinds, the settings
 * a cloud URI yields, and what a file URI leaves on disk. Cloud cases pass RecordingOpener in
 * place of the real builder, so a URI is parsed in full, its CloudStoreSpec is captured and an
 * in-memory store comes back without any network. The two-argument open_store_uri is what makes
 * this substitution possible. File cases run inside TempCwd, so relative paths resolve in a
 * scratch directory that is deleted afterwards.
 */
#include "storage/namespace/uri.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/objstore/local/local_store.h"
#include "platform/objstore/memory_store.h"

namespace velkor::storage {
namespace {

namespace fs = std::filesystem;
using Provider = CloudStoreSpec::Provider;

// The tail of the unsupported-scheme message, written out a second time on purpose: a change to
// the wording in UriError::to_string must be matched here.
const std::string kSupported =
    ". Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

// Records the settings of every cloud open and answers with an in-memory store.
struct RecordingOpener {
  // Stays empty until the opener runs, so it also tells whether a cloud open was attempted at all.
  std::optional<CloudStoreSpec> seen;
  CloudStoreOpener opener() {
    // The lambda captures this, so the recorder must outlive each opener taken from it and must
    // not be moved in between.
    return [this](const CloudStoreSpec& spec) -> platform::objstore::Result<platform::objstore::ObjectStorePtr> {
      seen = spec;
      // Answering with a working store lets open_store_uri go on to build the NamespacePaths,
      // which CloudUris then checks.
      return std::make_shared<platform::objstore::InMemoryObjectStore>();
    };
  }
};

TEST(StorageUri, ErrorTexts) {
  struct Case {
    std::string uri;
    std::string text;
    UriError::Kind kind;
  };
  // One byte over the limit of 63, with otherwise legal characters, so that only the length rule
  // can refuse it.
  const std::string ns64(64, 'a');
  const Case cases[] = {
      {"memory://", "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)", UriError::Kind::Invalid},
      {"memory://acme?ns=x",
       "bad namespace 'acme?ns=x': invalid identifier: namespace 'acme?ns=x' contains invalid char '?' (allowed: [a-z0-9-])",
       UriError::Kind::BadNamespace},
      {"memory://Acme", "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]",
       UriError::Kind::BadNamespace},
      {"memory://" + ns64,
       "bad namespace '" + ns64 + "': invalid identifier: namespace '" + ns64 + "' has invalid length (1..=63)",
       UriError::Kind::BadNamespace},
      {"memory://-acme", "bad namespace '-acme': invalid identifier: namespace '-acme' must start with [a-z0-9]",
       UriError::Kind::BadNamespace},
      {"memory://ac_me",
       "bad namespace 'ac_me': invalid identifier: namespace 'ac_me' contains invalid char '_' (allowed: [a-z0-9-])",
       UriError::Kind::BadNamespace},
      {"memory://acm\xC3\xA9",
       "bad namespace 'acm\xC3\xA9': invalid identifier: namespace 'acm\xC3\xA9' contains invalid char '\xC3\xA9' "
       "(allowed: [a-z0-9-])",
       UriError::Kind::BadNamespace},
      {"memory://\xC3\xA9", "bad namespace '\xC3\xA9': invalid identifier: namespace '\xC3\xA9' must start with [a-z0-9]",
       UriError::Kind::BadNamespace},
      {"file://",
       "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/velkor?ns=acme or "
       "file://./data?ns=acme)",
       UriError::Kind::Invalid},
      {"file://?ns=acme", "invalid URI 'file://?ns=acme': file:// path is empty", UriError::Kind::Invalid},
      {"file://./data", "URI 'file://./data' is missing required parameter: ns", UriError::Kind::MissingParameter},
      {"file://./data?x=1", "URI 'file://./data?x=1' is missing required parameter: ns", UriError::Kind::MissingParameter},
      {"file://./data?ns=", "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)",
       UriError::Kind::BadNamespace},
      {"file://./data?ns=ac+me",
       "bad namespace 'ac me': invalid identifier: namespace 'ac me' contains invalid char ' ' (allowed: [a-z0-9-])",
       UriError::Kind::BadNamespace},
      {"S3://bucket?ns=acme", "unsupported URI scheme 'S3://bucket?ns=acme'" + kSupported, UriError::Kind::UnsupportedScheme},
      {"http://host/x?ns=acme", "unsupported URI scheme 'http://host/x?ns=acme'" + kSupported,
       UriError::Kind::UnsupportedScheme},
      {"", "unsupported URI scheme ''" + kSupported, UriError::Kind::UnsupportedScheme},
      {"memory:/acme", "unsupported URI scheme 'memory:/acme'" + kSupported, UriError::Kind::UnsupportedScheme},
      {"s3://?ns=acme", "invalid URI 's3://?ns=acme': s3:// requires a bucket name", UriError::Kind::Invalid},
      {"s3:///prefix?ns=acme", "invalid URI 's3:///prefix?ns=acme': s3:// requires a bucket name", UriError::Kind::Invalid},
      {"gs://?ns=acme", "invalid URI 'gs://?ns=acme': gs:// requires a bucket name", UriError::Kind::Invalid},
      {"az://?ns=acme", "invalid URI 'az://?ns=acme': az:// requires a storage account", UriError::Kind::Invalid},
      {"az://acct?ns=acme",
       "invalid URI 'az://acct?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`",
       UriError::Kind::Invalid},
      {"az://acct/?ns=acme",
       "invalid URI 'az://acct/?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`",
       UriError::Kind::Invalid},
      {"s3://bu cket?ns=acme", "invalid URI 's3://bu cket?ns=acme': Bad hostname", UriError::Kind::Invalid},
      {"s3://bucket", "URI 's3://bucket' is missing required parameter: ns", UriError::Kind::MissingParameter},
      {"gs://bucket/p?namespace=", "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)",
       UriError::Kind::BadNamespace},
      {"az://acct/cont?x=1", "URI 'az://acct/cont?x=1' is missing required parameter: ns",
       UriError::Kind::MissingParameter},
  };
  // One recorder serves all rows, so the check after the loop covers every one of them.
  RecordingOpener cloud;
  for (const Case& c : cases) {
    // Names the failing row in the output, as all rows share the same assertion lines.
    SCOPED_TRACE(c.uri);
    auto r = open_store_uri(c.uri, cloud.opener());
    // Must be fatal: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
    // The kind is compared separately because the text does not carry it, and callers choose the
    // exception by kind.
    EXPECT_EQ(r.error().kind, c.kind);
  }
  EXPECT_FALSE(cloud.seen.has_value()) << "no client is built for a refused URI";
}

// Checks both sides of the limit, 63 accepted and 64 refused, directly and then through a memory
// URI.
TEST(StorageUri, NamespaceLengthBoundary) {
  EXPECT_TRUE(validate_namespace(std::string(63, 'a')).has_value());
  // A digit may come first and a hyphen may come last; only the first character has the stricter
  // rule.
  EXPECT_TRUE(validate_namespace("0-a-").has_value());
  auto too_long = validate_namespace(std::string(64, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), core::CoreError::Kind::InvalidId);
  auto r = open_store_uri("memory://" + std::string(63, 'z'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->paths.namespace_, std::string(63, 'z'));
}

// Two opens of the same URI must give separate stores: a key put through the first is not found
// through the second, so the namespace name does not act as a shared handle.
TEST(StorageUri, MemoryStoresArePrivate) {
  auto a = open_store_uri("memory://acme");
  auto b = open_store_uri("memory://acme");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Memory URIs get an empty prefix, not the "tenants" default of cloud URIs.
  EXPECT_EQ(a->paths, (NamespacePaths{"", "acme"}));
  EXPECT_EQ(a->store->to_string(), "InMemory");
  ASSERT_TRUE(a->store->put("acme/k", platform::Bytes::copy_of("v"), platform::objstore::PutOptions::overwrite()));
  EXPECT_FALSE(b->store->get("acme/k").has_value());
}

// Each row gives a URI with the key prefix, namespace and complete spec it must produce. Comparing
// whole specs also catches a setting that leaks through to a provider that should not receive it.
TEST(StorageUri, CloudUris) {
  struct Case {
    std::string uri;
    std::string prefix;
    std::string ns;
    CloudStoreSpec spec;
  };
  // Trailing spec fields left out of a row take the defaults of CloudStoreSpec, so a short spec
  // asserts that nothing else was set. For instance allow_http=TRUE expects false, because only 1,
  // yes and true in lower case count. With allow_http=yes&allow_http=0 the last value wins and
  // gives false; the reverse order gives true. The Azure row ending in cont/// expects an empty
  // prefix: the text after the container is "//", which is not empty, so "tenants" is not used,
  // and trimming then removes both slashes.
  const Case cases[] = {
      {"s3://bucket?ns=acme", "tenants", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket/?ns=acme", "tenants", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket/a/b/?ns=acme", "a/b", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket//x//?ns=acme", "x", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket?ns=a&namespace=b", "tenants", "b", {Provider::S3, "bucket"}},
      {"s3://bucket?namespace=a&ns=%62", "tenants", "b", {Provider::S3, "bucket"}},
      {"s3://bucket?ns=acme&region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000&allow_http=true&service_account=x"
       "&use_emulator=1&unknown=1",
       "tenants",
       "acme",
       {Provider::S3, "bucket", "", "eu-west-1", "http://127.0.0.1:9000", true, false, std::nullopt}},
      {"s3://bucket?ns=acme&allow_http=TRUE", "tenants", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket?ns=acme&allow_http=yes&allow_http=0", "tenants", "acme", {Provider::S3, "bucket"}},
      {"s3://bucket?ns=acme&allow_http=0&allow_http=yes", "tenants", "acme",
       {Provider::S3, "bucket", "", std::nullopt, std::nullopt, true}},
      {"s3://bucket?ns=acme&Region=x", "tenants", "acme", {Provider::S3, "bucket"}},
      {"gs://bkt/data?ns=acme&service_account=%2Fkeys%2Fsa.json&region=x", "data", "acme",
       {Provider::Gcs, "bkt", "", std::nullopt, std::nullopt, false, false, "/keys/sa.json"}},
      {"az://acct/cont?ns=acme", "tenants", "acme", {Provider::Azure, "cont", "acct"}},
      {"az://acct/cont/x?ns=acme", "x", "acme", {Provider::Azure, "cont", "acct"}},
      {"az://acct/cont/x/y/?ns=acme", "x/y", "acme", {Provider::Azure, "cont", "acct"}},
      {"az://acct/cont///?ns=acme", "", "acme", {Provider::Azure, "cont", "acct"}},
      {"az://acct/cont?ns=acme&use_emulator=true&allow_http=1&endpoint=e&region=r", "tenants", "acme",
       {Provider::Azure, "cont", "acct", std::nullopt, "e", true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A fresh recorder for each row, so that a spec seen in an earlier row cannot satisfy this
    // one.
    RecordingOpener cloud;
    auto r = open_store_uri(c.uri, cloud.opener());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->paths.prefix, c.prefix);
    EXPECT_EQ(r->paths.namespace_, c.ns);
    // Guards the dereference below and proves that the opener was really called.
    ASSERT_TRUE(cloud.seen.has_value());
    EXPECT_EQ(*cloud.seen, c.spec);
  }
}

TEST(StorageUri, BackendFailures) {
  // The endpoint is plain HTTP and the URI lacks allow_http, so the open is refused on the setting
  // itself, as the expected text shows.
  auto r = open_store_uri("s3://bucket?ns=acme&endpoint=http://127.0.0.1:9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UriError::Kind::Backend);
  EXPECT_EQ(r.error().to_string(),
            "failed to open backend for 's3://bucket?ns=acme&endpoint=http://127.0.0.1:9': generic AmazonS3 error: "
            "endpoint http://127.0.0.1:9: plain-HTTP endpoint refused (allow_http is not set)");

  auto failing = [](const CloudStoreSpec&) -> platform::objstore::Result<platform::objstore::ObjectStorePtr> {
    return std::unexpected(platform::objstore::ObjectStoreError::generic("MicrosoftAzure", "no credentials"));
  };
  auto az = open_store_uri("az://acct/cont?ns=acme", failing);
  ASSERT_FALSE(az.has_value());
  EXPECT_EQ(az.error().to_string(),
            "failed to open backend for 'az://acct/cont?ns=acme': generic MicrosoftAzure error: no credentials");
}

// Moves the whole process into a new temporary directory for the lifetime of the object. The
// working directory is process-wide, so tests using this must not run in parallel threads.
struct TempCwd {
  // Initialised before the constructor body runs, so it holds the directory from before the
  // change.
  fs::path saved = fs::current_path();
  fs::path dir;
  TempCwd() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, hence a mutable
    // string rather than a literal.
    std::string templ = (fs::temp_directory_path() / "velkor-uri-XXXXXX").string();
    // EXPECT is used because the fatal ASSERT macros contain a return that a constructor does not
    // allow.
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    fs::current_path(dir);
  }
  ~TempCwd() {
    // Go back first, so that the process is not left standing in a directory that is about to be
    // removed.
    fs::current_path(saved);
    fs::remove_all(dir);
  }
};

// Opens real directories and checks both the returned store and the disk.
TEST(StorageUri, FileUris) {
  TempCwd cwd;
  auto rel = open_store_uri("file://./data?ns=acme");
  ASSERT_TRUE(rel.has_value()) << rel.error().to_string();
  // The path is kept as written, not made absolute.
  EXPECT_EQ(rel->store->to_string(), "LocalFileObjectStore(./data)");
  EXPECT_EQ(rel->paths, (NamespacePaths{"", "acme"}));
  EXPECT_TRUE(fs::is_directory(cwd.dir / "data/.velkor"));

  // Neither abs nor deeper exists yet, so this also shows that missing parent directories are
  // created.
  std::string abs_dir = (cwd.dir / "abs/deeper").string();
  auto abs = open_store_uri("file://" + abs_dir + "?namespace=acme&ns=beta");
  ASSERT_TRUE(abs.has_value()) << abs.error().to_string();
  EXPECT_EQ(abs->store->to_string(), "LocalFileObjectStore(" + abs_dir + ")");
  // ns and namespace are one key, so the later ns=beta replaces namespace=acme.
  EXPECT_EQ(abs->paths.namespace_, "beta");
  EXPECT_TRUE(fs::is_directory(abs_dir + "/.velkor"));

  // The path is taken raw: no decoding.
  auto raw = open_store_uri("file://./a%20b?ns=acme");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(fs::is_directory(cwd.dir / "a%20b"));

  // A bad namespace is reported before any directory is made.
  auto bad = open_store_uri("file://./never?ns=Bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, UriError::Kind::BadNamespace);
  EXPECT_FALSE(fs::exists(cwd.dir / "never"));

  // The temporary stream is closed at the end of this statement, so the regular file exists before
  // the open tries to create a directory beneath it.
  std::ofstream(cwd.dir / "plain") << "x";
  std::string uri = "file://./plain/sub?ns=acme";
  auto blocked = open_store_uri(uri);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, UriError::Kind::Backend);
  EXPECT_EQ(blocked.error().to_string(),
            "failed to open backend for 'file://./plain/sub?ns=acme': generic LocalFileObjectStore error: create "
            "directory ./plain/sub: Not a directory");
}

}  // namespace
}  // namespace velkor::storage
