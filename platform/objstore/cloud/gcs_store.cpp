// The Google Cloud Storage back end over the JSON API. Generations serve as versions, and a write
// conditioned on an e-tag is emulated by reading the metadata and writing on the generation just
// read. The access token is cached until shortly before it expires and refreshed under a lock,
// so concurrent calls share one token request. A resumable upload's session URL comes from the
// answer and every chunk carries our token, so it is followed only on the upload endpoint's own
// origin.
#include "platform/objstore/cloud/gcs_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/objstore/backend_rules.h"
#include "platform/objstore/cloud/cloud_common.h"
#include "platform/objstore/cloud/gcs_json.h"
#include "platform/objstore/cloud/signing.h"
#include "platform/text/ascii.h"
#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

constexpr const char* kStore = GcsStore::kStoreName;
constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";
// Resumable chunks must be multiples of 256 KiB (all but the last).
constexpr uint64_t kChunkAlign = 256 * 1024;
// This is 20 times kChunkAlign (20 × 262,144 = 5,242,880 bytes), so a full chunk meets the
// multiple rule as it stands. A new size must stay a multiple of kChunkAlign, because chunks other
// than the last are sent at this size.
constexpr uint64_t kChunkSize = 5 * 1024 * 1024;

// The message of a JSON API error answer, or empty.
std::string error_detail(const http::Response& response) {
  // An error body need not be JSON, and it may be JSON of another shape. A failed parse gives
  // empty text, and a missing "error" or "message" resolves to the shared null value, so the
  // chained lookup needs no checks between the steps.
  auto doc = gcs_json::parse(response.body.view());
  if (!doc) return {};
  return (*doc)["error"]["message"].str().value_or("");
}

// Maps one object resource, from a metadata answer or a listing item, to ObjectMeta. A missing
// name becomes an empty key and a missing or non-decimal size becomes 0, while a missing etag or
// generation stays nullopt. u64() takes the size as a string or as a number, so "42" and 42 both
// give 42.
ObjectMeta meta_from_resource(const gcs_json::Value& v) {
  ObjectMeta m;
  m.key = v["name"].str().value_or("");
  m.size = v["size"].u64().value_or(0);
  m.last_modified_micros = signing::parse_timestamp_micros(v["updated"].str().value_or(""));
  m.e_tag = v["etag"].str();
  m.version = v["generation"].str();
  return m;
}

// Turns a body that should be JSON into a value tree, or into a generic store error that begins
// with `what`. It does not look at the status, so callers check that first.
Result<gcs_json::Value> parse_body(const http::Response& r, std::string_view what) {
  auto doc = gcs_json::parse(r.body.view());
  if (!doc) return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{}: {}", what, doc.error())));
  return std::move(*doc);
}

// The limit of 19 digits keeps the value inside an unsigned 64-bit integer, whose maximum has 20
// digits. Because only digits pass, the text can also go into a query string without escaping.
bool is_decimal(std::string_view s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "scheme://authority" of a URL, lower-cased; empty when it has no authority.
std::string origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  return text::ascii_lower(url.substr(0, url.find_first_of("/?#", sep + 3)));
}

// Collects parts of arbitrary size and sends them as fixed-size chunks of one resumable upload.
// The session is opened by the first chunk that has to go out, so an upload that never fills a
// chunk becomes a plain put. complete() or abort() ends the object's use, and put_part() and
// complete() then return an error.
class GcsMultipartUpload final : public MultipartUpload {
 public:
  GcsMultipartUpload(std::shared_ptr<GcsStore> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)), buffer_(kChunkSize, kChunkAlign) {}

  ~GcsMultipartUpload() override {
    // An upload dropped midway is cancelled at the service, which costs a network request inside
    // the destructor. The result is discarded because a destructor has no way to report it.
    // Without a session there is nothing to cancel.
    if (!finished_ && session_) (void)abort();
  }

  Result<void> put_part(Bytes part) override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    buffer_.append(part);
    // One part may fill several chunks or none, and what is left over waits in the buffer for the
    // next part or for complete(). These chunks are sent with `last` false, since more data may
    // still come.
    while (auto full = buffer_.take_full()) {
      auto r = send_chunk(*full, false);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }

  Result<PutResult> complete() override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    // Set before anything is sent, so a second complete() is refused even when this one fails, and
    // the destructor sends no cancel for the session.
    finished_ = true;
    Bytes rest = buffer_.take_rest();
    // No session means no chunk has been sent, so the buffer still holds the whole object and a
    // single overwriting put replaces the start request and the chunk request.
    if (!session_) return store_->put(key_, std::move(rest), PutOptions::overwrite());
    // The final chunk may be of any size, even empty when the parts ended exactly on a chunk
    // boundary. It must be sent all the same, because it carries the total length that closes the
    // upload.
    auto r = send_chunk(rest, true);
    if (!r) return std::unexpected(r.error());
    auto doc = parse_body(*r, "finish upload of " + key_);
    if (!doc) return std::unexpected(doc.error());
    return PutResult{(*doc)["etag"].str(), (*doc)["generation"].str()};
  }

  Result<void> abort() override {
    // Marked finished whatever the outcome, so later parts are refused and the destructor does not
    // cancel again.
    finished_ = true;
    if (!session_) return {};
    http::Request req;
    req.method = "DELETE";
    req.url = *session_;
    session_.reset();
    // send_raw() reports only a missing token or a failed transport as an error, so an answer with
    // any status counts as a finished cancel. With send() the 499 would have to be told apart from
    // real failures.
    auto r = store_->send_raw(std::move(req), http::Idempotent::Yes, "cancel upload of " + key_);
    if (!r) return std::unexpected(r.error());
    return {};  // 499 is the service's "cancelled"
  }

  std::string debug_string() const override {
    return fmt::format("GcsResumableUpload {{ key: {}, sent: {} }}", text::quoted_debug_text(key_), sent_);
  }

 private:
  // Opens the session if there is none yet, then sends `chunk` at offset sent_. With `last` false
  // the total is given as unknown and the service is expected to ask for more. With `last` true
  // the total is fixed and the answer is the finished object's metadata, which complete() parses.
  Result<http::Response> send_chunk(const Bytes& chunk, bool last) {
    if (!session_) {
      http::Request start;
      start.method = "POST";
      start.url = store_->upload_url("uploadType=resumable&name=" + http::uri_encode(key_, false));
      // Repeating the start request is harmless to the object, since a session that receives no
      // data creates nothing.
      auto r = store_->send_raw(std::move(start), http::Idempotent::Yes, "start upload of " + key_);
      if (!r) return std::unexpected(r.error());
      auto location = r->header("location");
      if (r->status != 200 || !location) {
        return std::unexpected(ObjectStoreError::generic(
            kStore, fmt::format("start upload of {}: {}", key_, cloud::describe_status(*r, error_detail(*r)))));
      }
      // The session URL comes from the answer, and every chunk carries our bearer token: it must
      // stay on the endpoint's own scheme, host and port.
      if (origin_of(*location) != origin_of(store_->upload_url(""))) {
        return std::unexpected(ObjectStoreError::generic(
            kStore, fmt::format("start upload of {}: the upload session is on another host", key_)));
      }
      // Stored only after the status, the header and the origin have been checked, so a failed
      // start leaves no session and neither abort() nor the destructor tries to cancel one.
      session_ = *location;
    }
    http::Request req;
    req.method = "PUT";
    req.url = *session_;
    req.body = chunk;
    std::string total = last ? std::to_string(sent_ + chunk.size()) : "*";
    req.headers.push_back({"Content-Range", chunk.empty() ? fmt::format("bytes */{}", total)
                                                          : fmt::format("bytes {}-{}/{}", sent_, sent_ + chunk.size() - 1, total)});
    auto r = store_->send_raw(std::move(req), http::Idempotent::Yes, "upload chunk of " + key_);
    if (!r) return std::unexpected(r.error());
    // In this protocol 308 means the upload is still incomplete and is the expected answer to a
    // middle chunk. The same status on the last chunk is an error, as is a 200 on a middle one.
    bool ok = last ? (r->status == 200 || r->status == 201) : r->status == 308;
    if (!ok) {
      return std::unexpected(ObjectStoreError::generic(
          kStore, fmt::format("upload chunk of {}: {}", key_, cloud::describe_status(*r, error_detail(*r)))));
    }
    // Moves on only after the chunk was accepted, because sent_ is the offset of the next chunk
    // and part of the final total.
    sent_ += chunk.size();
    return std::move(*r);
  }

  // Shared ownership keeps the store, with its HTTP client and token cache, alive for as long as
  // an upload is open, even if the caller has dropped its own reference.
  std::shared_ptr<GcsStore> store_;
  std::string key_;
  cloud::PartBuffer buffer_;
  std::optional<std::string> session_;  // the upload's URL; it authorises the upload, never shown
  uint64_t sent_ = 0;
  bool finished_ = false;
};

}  // namespace

// Only collects settings. A missing bucket, a bad endpoint or an unreadable key file is reported
// later by create().
GcsConfig GcsConfig::from_env() {
  GcsConfig c;
  c.service_account_path =
      cloud::env_any({"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_APPLICATION_CREDENTIALS"});
  c.service_account_key = cloud::env("GOOGLE_SERVICE_ACCOUNT_KEY");
  if (auto v = cloud::env_any({"GOOGLE_BUCKET", "GOOGLE_BUCKET_NAME"})) c.bucket = *v;
  if (auto v = cloud::env("STORAGE_EMULATOR_HOST")) {
    c.endpoint = v->find("://") == std::string::npos ? "http://" + *v : *v;
    c.http.allow_http = true;
  }
  return c;
}

// The client is built from config_, not from the parameter, which has been moved from by then.
// This relies on config_ being declared before http_ in the class, since members are initialised
// in declaration order.
GcsStore::GcsStore(GcsConfig config, std::optional<ServiceAccount> account)
    : config_(std::move(config)), account_(std::move(account)), http_(std::make_unique<http::HttpClient>(config_.http)) {}

Result<std::shared_ptr<GcsStore>> GcsStore::create(GcsConfig config) {
  if (config.bucket.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "no bucket name given"));
  while (config.endpoint.ends_with('/')) config.endpoint.pop_back();
  // This client exists only to check the endpoint against the same HTTP options the store will
  // use, including whether plain HTTP is allowed. A bad endpoint thus fails here and not at the
  // first request.
  http::HttpClient probe(config.http);
  if (auto bad = probe.check_url(config.endpoint)) {
    return std::unexpected(ObjectStoreError::generic(kStore, "endpoint " + config.endpoint + ": " + bad->message));
  }
  std::optional<ServiceAccount> account;
  std::optional<std::string> key_text = config.service_account_key;
  std::string source = "the service-account key";
  // Key text given directly wins over a path, and the file is then not opened. With neither,
  // `account` stays empty and the store sends its requests without a token.
  if (!key_text && config.service_account_path) {
    source = "service-account key file " + *config.service_account_path;
    std::ifstream in(*config.service_account_path, std::ios::binary);
    if (!in) return std::unexpected(ObjectStoreError::generic(kStore, source + ": cannot be read"));
    std::stringstream ss;
    ss << in.rdbuf();
    key_text = ss.str();
  }
  if (key_text) {
    // Errors name the source and the missing field, never the key's content.
    auto doc = gcs_json::parse(*key_text);
    if (!doc) return std::unexpected(ObjectStoreError::generic(kStore, source + ": not valid JSON"));
    ServiceAccount a;
    a.client_email = (*doc)["client_email"].str().value_or("");
    a.private_key = (*doc)["private_key"].str().value_or("");
    a.private_key_id = (*doc)["private_key_id"].str().value_or("");
    a.token_uri = (*doc)["token_uri"].str().value_or("https://oauth2.googleapis.com/token");
    // These two cannot be defaulted: one names the issuer of the token request and the other signs
    // it. A missing private_key_id only leaves "kid" out of the JWT header, and a missing
    // token_uri falls back to the public endpoint.
    if (a.client_email.empty() || a.private_key.empty()) {
      return std::unexpected(ObjectStoreError::generic(kStore, source + ": needs client_email and private_key"));
    }
    account = std::move(a);
  }
  return std::make_shared<GcsStore>(std::move(config), std::move(account));
}

std::string GcsStore::to_string() const { return fmt::format("GoogleCloudStorage({})", config_.bucket); }

std::string GcsStore::debug_string() const {
  return fmt::format("GoogleCloudStorage {{ bucket: {}, endpoint: {}, credentials: {} }}",
                     text::quoted_debug_text(config_.bucket), text::quoted_debug_text(config_.endpoint),
                     account_ ? "ServiceAccount(" + text::quoted_debug_text(account_->client_email) + ", <redacted>)"
                              : std::string("anonymous"));
}

std::string GcsStore::object_url(std::string_view key, std::string_view query) const {
  std::string url = fmt::format("{}/storage/v1/b/{}/o/{}", config_.endpoint, http::uri_encode(config_.bucket, false),
                                http::uri_encode(key, false));
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

std::string GcsStore::upload_url(std::string_view query) const {
  return fmt::format("{}/upload/storage/v1/b/{}/o?{}", config_.endpoint, http::uri_encode(config_.bucket, false), query);
}

// Returns the cached token while it is fresh, and otherwise signs a JWT and exchanges it at the
// account's token endpoint. An empty string means anonymous and makes send_raw() leave out the
// Authorization header. A failed fetch leaves the cache unchanged, so the next call tries again.
Result<std::string> GcsStore::access_token() {
  if (!account_) return std::string();
  TokenCache& cache = token_cache_.get();
  std::lock_guard lock(cache.mutex);
  // Two clocks are in use: the steady one times the cache, so a change of the system time cannot
  // stretch a token's life, and the wall clock below fills the JWT's iat and exp, which the server
  // compares with real time.
  auto now = std::chrono::steady_clock::now();
  if (!cache.token.empty() && now < cache.expiry) return cache.token;
  std::time_t t = std::time(nullptr);
  std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\"";
  if (!account_->private_key_id.empty()) header += ",\"kid\":" + gcs_json::quote(account_->private_key_id);
  header += "}";
  std::string claims = fmt::format("{{\"iss\":{},\"scope\":{},\"aud\":{},\"iat\":{},\"exp\":{}}}",
                                   gcs_json::quote(account_->client_email), gcs_json::quote(kScope),
                                   gcs_json::quote(account_->token_uri), t, t + 3600);
  // The signature covers exactly this text, and the same string goes into the assertion below.
  // Building the header or claims a second time could yield other bytes and make the signature
  // invalid.
  std::string signing_input = signing::base64url_encode(header) + "." + signing::base64url_encode(claims);
  auto sig = signing::rs256_sign(account_->private_key, signing_input);
  if (!sig) return std::unexpected(ObjectStoreError::generic(kStore, "service-account token: " + sig.error()));
  http::Request req;
  req.method = "POST";
  req.url = account_->token_uri;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = Bytes::copy_of("grant_type=" + http::uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                            "&assertion=" + signing_input + "." + signing::base64url_encode(*sig));
  // Goes to the HTTP client directly with a hook that adds nothing. send_raw() would call
  // access_token() again while this thread holds the cache's lock, which a std::mutex does not
  // allow.
  auto r = http_->send(std::move(req), http::Idempotent::Yes, [](http::Request&) {});
  if (!r) {
    return std::unexpected(
        cloud::transport_error(kStore, "service-account token", r.error(), connection_note(account_->token_uri)));
  }
  auto doc = gcs_json::parse(r->body.view());
  // A 200 answer without an access_token is a failure too. The token endpoint gives "error" as a
  // plain string, unlike the JSON API's object with a message, so error_detail() does not fit
  // here.
  if (r->status != 200 || !doc || !(*doc)["access_token"].str()) {
    std::string detail = doc ? (*doc)["error"].str().value_or("") : "";
    return std::unexpected(ObjectStoreError::generic(
        kStore, "service-account token: " + cloud::describe_status(*r, detail)));
  }
  cache.token = *(*doc)["access_token"].str();
  uint64_t ttl = (*doc)["expires_in"].u64().value_or(3600);
  // A token is retired 60 seconds early so that it does not run out during a request, and a
  // short-lived one at half its life: 3600 gives 3540 seconds, 100 gives 50. The time counts from
  // `now`, taken before the fetch, so a slow answer shortens the cached life and does not extend
  // it.
  cache.expiry = now + std::chrono::seconds(ttl > 120 ? ttl - 60 : ttl / 2);
  return cache.token;
}

std::string GcsStore::connection_note(std::string_view endpoint) const {
  return cloud::connection_note(endpoint, account_ ? ""
                                                   : "No credentials were found (a service-account key in "
                                                     "GOOGLE_SERVICE_ACCOUNT, GOOGLE_APPLICATION_CREDENTIALS or "
                                                     "GOOGLE_SERVICE_ACCOUNT_KEY, or the URI's service_account): "
                                                     "requests are sent without a token.");
}

// Adds the bearer token and returns the answer whatever its status, leaving callers to judge codes
// such as 308, 404 or a failed precondition. Use send() where anything but success is simply an
// error.
std::expected<http::Response, ObjectStoreError> GcsStore::send_raw(http::Request request, http::Idempotent idempotent,
                                                                   std::string_view what) {
  auto token = access_token();
  if (!token) return std::unexpected(token.error());
  auto r = http_->send(std::move(request), idempotent, [&](http::Request& req) {
    if (!token->empty()) req.headers.push_back({"Authorization", "Bearer " + *token});
  });
  if (!r) return std::unexpected(cloud::transport_error(kStore, what, r.error(), connection_note(config_.endpoint)));
  return std::move(*r);
}

Result<http::Response> GcsStore::send(http::Request request, http::Idempotent idempotent, std::string_view what) {
  auto r = send_raw(std::move(request), idempotent, what);
  if (!r) return r;
  return cloud::require_success(kStore, what, std::move(*r), error_detail);
}

Result<PutResult> GcsStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  std::string query = "uploadType=media&name=" + http::uri_encode(key, false);
  auto idempotent = http::Idempotent::Yes;
  if (options.mode == PutMode::Create) {
    query += "&ifGenerationMatch=0";
    // A conditional write is not marked idempotent: if the first attempt succeeded but its answer
    // was lost, a repeat would meet the new generation and be refused, which would look like a
    // conflict with another writer.
    idempotent = http::Idempotent::No;
  } else if (options.mode == PutMode::Update) {
    std::optional<std::string> generation = options.expected_version;
    if (options.expected_e_tag) {
      // Uploads are conditioned on the generation only: the e-tag is checked on the current
      // object, whose generation then pins the write.
      auto current = cloud::current_for_update(*this, kStore, key, options);
      if (!current) return std::unexpected(current.error());
      generation = current->version;
    }
    if (generation) {
      // A version that is not a generation number matches no object.
      if (!is_decimal(*generation)) {
        return std::unexpected(check_update_condition(kStore, key, options, std::nullopt, std::nullopt).error());
      }
      query += "&ifGenerationMatch=" + *generation;
      idempotent = http::Idempotent::No;
    }
  }
  http::Request req;
  req.method = "POST";
  req.url = upload_url(query);
  req.body = std::move(payload);
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  // send_raw() is used so that put_status_error() can read a refused status in the light of the
  // put mode.
  auto r = send_raw(std::move(req), idempotent, fmt::format("put {}", key));
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) {
    return std::unexpected(cloud::put_status_error(kStore, key, options.mode, *r, error_detail(*r)));
  }
  auto doc = parse_body(*r, fmt::format("put {}", key));
  if (!doc) return std::unexpected(doc.error());
  return PutResult{(*doc)["etag"].str(), (*doc)["generation"].str()};
}

Result<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(std::string_view key) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  // shared_from_this() needs the store to be owned by a shared_ptr already, which is why stores
  // are made through create().
  return std::make_unique<GcsMultipartUpload>(shared_from_this(), std::string(key));
}

Result<GetResult> GcsStore::get(std::string_view key, const GetOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  if (auto r = cloud::precheck_range(kStore, key, options.range); !r) return std::unexpected(r.error());
  // Errors from send() are built from a description of the request, so a not-found error gets the
  // plain object key as its path here.
  auto fail = [&](ObjectStoreError e) -> Result<GetResult> {
    if (e.kind == ObjectStoreError::Kind::NotFound) e.path = std::string(key);
    return std::unexpected(std::move(e));
  };
  if (cloud::metadata_only(options)) {
    http::Request req;
    req.url = object_url(key);
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("get {}", key));
    if (!r) return fail(r.error());
    auto doc = parse_body(*r, fmt::format("get {}", key));
    if (!doc) return std::unexpected(doc.error());
    GetResult out;
    out.meta = meta_from_resource(*doc);
    // A head request reports the whole object as its range. Otherwise the wanted range is resolved
    // against the size just read, so a range that does not fit fails as it would for a download.
    // No bytes are fetched on this path.
    out.range = {0, out.meta.size};
    if (!options.head) {
      auto wanted = resolve_get_range(kStore, key, options.range, out.meta.size);
      if (!wanted) return std::unexpected(wanted.error());
      out.range = *wanted;
    }
    return out;
  }
  http::Request req;
  req.url = object_url(key, "alt=media");
  if (options.range) req.headers.push_back({"Range", cloud::range_header(*options.range)});
  cloud::bound_object_body(req, options.range);
  auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("get {}", key));
  if (!r) return fail(r.error());
  auto body = cloud::ranged_body(kStore, key, options.range, *r);
  if (!body) return std::unexpected(body.error());
  GetResult out;
  // With alt=media the body is the object itself, so there is no resource to parse: the key comes
  // from the caller, the size from the ranged answer, and the time, e-tag and generation from
  // response headers.
  out.meta.key = std::string(key);
  out.meta.size = body->size;
  if (auto lm = r->header("last-modified")) out.meta.last_modified_micros = signing::parse_timestamp_micros(*lm);
  out.meta.e_tag = r->header("etag");
  out.meta.version = r->header("x-goog-generation");
  out.range = body->range;
  out.bytes = std::move(body->bytes);
  return out;
}

Result<void> GcsStore::delete_many(const std::vector<std::string>& keys) {
  // The keys are checked before the first request, so one bad key deletes nothing.
  for (const auto& key : keys) {
    if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  }
  for (const auto& key : keys) {
    http::Request req;
    req.method = "DELETE";
    req.url = object_url(key);
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("delete {}", key));
    // An object that is already gone counts as deleted, which also makes repeated keys harmless.
    // Another error stops the loop, and the objects before it stay deleted.
    if (!r && r.error().kind != ObjectStoreError::Kind::NotFound) return std::unexpected(r.error());
  }
  return {};
}

// Shared by the three list methods. It follows nextPageToken until an answer has none and gathers
// the pages into one result. An error on a later page discards what was collected.
Result<ListResult> GcsStore::list_pages(std::string_view prefix, std::string_view start_offset, bool delimited) {
  if (auto p = require_prefix(kStore, prefix); !p) return std::unexpected(p.error());
  ListResult out;
  std::string token;
  cloud::PageTokens tokens;
  while (true) {
    std::string url = fmt::format("{}/storage/v1/b/{}/o?prefix={}", config_.endpoint,
                                  http::uri_encode(config_.bucket, false), http::uri_encode(prefix, false));
    if (delimited) url += "&delimiter=%2F";
    if (!start_offset.empty()) url += "&startOffset=" + http::uri_encode(start_offset, false);
    if (!token.empty()) url += "&pageToken=" + http::uri_encode(token, false);
    http::Request req;
    req.url = std::move(url);
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("list {}", prefix));
    if (!r) return std::unexpected(r.error());
    auto doc = parse_body(*r, fmt::format("list {}", prefix));
    if (!doc) return std::unexpected(doc.error());
    for (const auto& item : (*doc)["items"].items) out.objects.push_back(meta_from_resource(item));
    for (const auto& p : (*doc)["prefixes"].items) out.common_prefixes.push_back(p.str().value_or(""));
    token = (*doc)["nextPageToken"].str().value_or("");
    if (token.empty()) break;
    const size_t entries = out.objects.size() + out.common_prefixes.size();
    // The token and the running entry count go through a check that can end the listing with an
    // error, so the loop does not rest on the server's tokens alone.
    if (auto fresh = tokens.accept(kStore, prefix, token, entries); !fresh) return std::unexpected(fresh.error());
  }
  // Pages interleave objects and prefixes; each list on its own is in key order.
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

Result<std::vector<ObjectMeta>> GcsStore::list(std::string_view prefix) {
  auto r = list_pages(prefix, {}, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->objects);
}

Result<std::vector<ObjectMeta>> GcsStore::list_after(std::string_view prefix, std::string_view offset) {
  auto r = list_pages(prefix, offset, false);
  if (!r) return std::unexpected(r.error());
  // startOffset includes the offset itself, while this method promises only later keys: with
  // offset "a/2", a listing of "a/2" and "a/3" keeps just "a/3".
  std::erase_if(r->objects, [&](const ObjectMeta& m) { return m.key <= offset; });
  return std::move(r->objects);
}

Result<ListResult> GcsStore::list_with_delimiter(std::string_view prefix) {
  std::string dir(prefix);
  // The slash makes the prefix a directory: "logs" becomes "logs/", so "logs-old/x" does not
  // match. An empty prefix stays empty and lists the top level.
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return list_pages(dir, {}, true);
}

// Copies within the bucket by server-side rewrite, so no object data passes through this process.
// A large object may take several rounds, each passing on the token from the answer before, until
// the service reports "done".
Result<void> GcsStore::copy(std::string_view from, std::string_view to, bool create_only) {
  if (auto k = require_key(kStore, from); !k) return std::unexpected(k.error());
  if (auto k = require_key(kStore, to); !k) return std::unexpected(k.error());
  std::string what = fmt::format("copy {} to {}", from, to);
  std::string rewrite_token;
  // Each round must rewrite more bytes; a server that keeps answering "not done" without
  // progress would keep this loop going forever.
  int64_t rewritten = -1;
  int idle = 0;
  while (true) {
    std::string query = create_only ? "ifGenerationMatch=0" : "";
    if (!rewrite_token.empty()) query += (query.empty() ? "" : "&") + ("rewriteToken=" + http::uri_encode(rewrite_token, false));
    http::Request req;
    req.method = "POST";
    req.url = object_url(from) + fmt::format("/rewriteTo/b/{}/o/{}", http::uri_encode(config_.bucket, false),
                                             http::uri_encode(to, false));
    if (!query.empty()) req.url += "?" + query;
    auto r = send_raw(std::move(req), create_only ? http::Idempotent::No : http::Idempotent::Yes, what);
    if (!r) return std::unexpected(r.error());
    // Handled before the general status check, so a missing source is reported under `from`, while
    // a refused create-only copy is reported under `to`.
    if (r->status == 404) return std::unexpected(ObjectStoreError::not_found(kStore, std::string(from), error_detail(*r)));
    if (r->status < 200 || r->status >= 300) {
      if (create_only) return std::unexpected(cloud::put_status_error(kStore, to, PutMode::Create, *r, error_detail(*r)));
      return std::unexpected(ObjectStoreError::generic(kStore, what + ": " + cloud::describe_status(*r, error_detail(*r))));
    }
    auto doc = parse_body(*r, what);
    if (!doc) return std::unexpected(doc.error());
    if ((*doc)["done"].boolean) return {};
    int64_t now = static_cast<int64_t>(cloud::leading_u64((*doc)["totalBytesRewritten"].str().value_or("")));
    // `rewritten` starts at -1 so that a first total of 0 still counts as progress. Totals of 0, 0
    // and 100 make `idle` 0, 1 and 0. Keeping the maximum means that a total which falls and rises
    // again is not taken for progress until it passes the highest one seen.
    idle = now > rewritten ? 0 : idle + 1;
    rewritten = std::max(rewritten, now);
    if (idle >= cloud::kMaxIdleRounds) {
      return std::unexpected(ObjectStoreError::generic(
          kStore, fmt::format("{}: {} rewrite rounds in a row without progress", what, cloud::kMaxIdleRounds)));
    }
    rewrite_token = (*doc)["rewriteToken"].str().value_or("");
    // Without a token the next request would begin the rewrite again from the start, so an
    // unfinished answer that lacks one ends the copy.
    if (rewrite_token.empty()) return std::unexpected(ObjectStoreError::generic(kStore, what + ": rewrite without a token"));
  }
}

}  // namespace velkor::platform::objstore
