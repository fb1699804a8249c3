// The S3 back end. Requests are signed with SigV4 by the shared signer; writes conditioned on a
// version are emulated through a metadata read and If-Match on the e-tag just read. A completed
// multipart upload or a copy counts as done only when its answer is a whole XML document that is
// not an error, because S3 can answer 200 and still report a failure in the body.
#include "platform/objstore/cloud/s3_store.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "platform/objstore/backend_rules.h"
#include "platform/objstore/cloud/cloud_common.h"
#include "platform/objstore/cloud/signing.h"
#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

constexpr const char* kStore = S3Store::kStoreName;
// S3 refuses parts below 5 MiB other than the last.
constexpr uint64_t kMinPart = 5 * 1024 * 1024;

// "Code: Message" of an S3 error document, or empty.
std::string error_detail(const http::Response& response) {
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) return {};
  auto err = doc.child("Error");
  if (!err) return {};
  std::string code = err.child_value("Code");
  std::string message = err.child_value("Message");
  if (message.empty()) return code;
  return code + ": " + message;
}

// True when a 200 answer's body is a whole XML document whose root is not an <Error>: what a
// completion or a copy must give to count as done.
bool readable_result(pugi::xml_document& doc, const http::Response& r) {
  // The parse fails on a document that lacks its end tags, which is how a cut answer shows itself.
  // The parsed tree stays in `doc`, so the caller can still read the e-tag or the error from it.
  return doc.load_buffer(r.body.data(), r.body.size()) && doc.document_element() && !doc.child("Error");
}

// `size` is passed in rather than read from Content-Length, because a 206 answer states the length
// of the part sent: for bytes 0-99 of a 5000-byte object the header says 100.
ObjectMeta meta_from_headers(std::string_view key, const http::Response& r, uint64_t size) {
  ObjectMeta meta;
  meta.key = std::string(key);
  meta.size = size;
  if (auto lm = r.header("last-modified")) meta.last_modified_micros = signing::parse_timestamp_micros(*lm);
  meta.e_tag = r.header("etag");
  meta.version = r.header("x-amz-version-id");
  if (meta.version == "null") meta.version.reset();  // an unversioned bucket's marker
  return meta;
}

// Bytes gather in `buffer_` and go out as numbered parts, one after another, on the calling
// thread. The first full part starts the upload on the server, so an object that never fills a
// part becomes a plain put in complete(). Both complete() and abort() set `finished_`, after which
// put_part() and complete() refuse. No lock guards the members, so one thread uses an upload at a
// time.
class S3MultipartUpload final : public MultipartUpload {
 public:
  S3MultipartUpload(std::shared_ptr<S3Store> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)), buffer_(kMinPart) {}

  // An upload dropped midway is aborted here, or its parts would stay stored. A destructor cannot
  // report a failure, so the result is ignored. The class is final, so the virtual call is sure to
  // reach the abort() below.
  ~S3MultipartUpload() override {
    if (!finished_ && upload_id_) (void)abort();
  }

  // One call may upload no part, one or several, depending on how many full ones `buffer_` yields,
  // and it blocks while they are sent. What is left over waits for a later call or for complete().
  Result<void> put_part(Bytes part) override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    if (failed_) return std::unexpected(failed());
    buffer_.append(part);
    while (auto full = buffer_.take_full()) {
      if (auto r = upload(*full); !r) {
        failed_ = true;  // the object would miss this part: it can no longer complete
        return r;
      }
    }
    return {};
  }

  Result<PutResult> complete() override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    // The failing put_part() has already returned the cause; here the upload is given up. If it
    // was start() that failed there is no upload id, and abort() sends nothing.
    if (failed_) {
      (void)abort();
      return std::unexpected(failed());
    }
    // Set before anything is sent, so a second complete() is refused whatever happens below. It
    // also turns off the destructor's abort, which is why each failing path below that has an
    // upload id must call abort() itself.
    finished_ = true;
    Bytes rest = buffer_.take_rest();
    // No part was ever sent, so `rest` is the whole object and one PUT stores it. This also covers
    // the empty object, which has no part to complete an upload with.
    if (!upload_id_) return store_->put(key_, std::move(rest), PutOptions::overwrite());
    // `rest` is empty when the data ended exactly on a part's end. Otherwise it goes out as the
    // last part, the only one S3 lets be shorter than the minimum.
    if (!rest.empty()) {
      if (auto r = upload(rest); !r) {
        (void)abort();
        return std::unexpected(r.error());
      }
    }
    pugi::xml_document doc;
    auto root = doc.append_child("CompleteMultipartUpload");
    // S3 wants the parts in ascending order with the numbers they were uploaded under. upload()
    // sent the part of etags_[0] as number 1, hence i + 1 here.
    for (size_t i = 0; i < etags_.size(); ++i) {
      auto part = root.append_child("Part");
      part.append_child("PartNumber").text().set(static_cast<unsigned>(i + 1));
      part.append_child("ETag").text().set(etags_[i].c_str());
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    http::Request req;
    req.method = "POST";
    req.url = store_->object_url(key_, "uploadId=" + http::uri_encode(*upload_id_, false));
    req.body = Bytes::copy_of(out.str());
    req.headers.push_back({"Content-Type", "application/xml"});
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "complete multipart upload of " + key_);
    if (!r) {
      // A refused completion leaves its parts stored (and billed) until aborted.
      (void)abort();
      return std::unexpected(r.error());
    }
    // S3 may answer 200 and still report a failure in the body; an answer that does not read
    // (a cut connection) is no proof of a completion either.
    pugi::xml_document answer;
    if (!readable_result(answer, *r)) {
      std::string detail = answer.child("Error") ? error_detail(*r) : "unreadable answer";
      (void)abort();
      return std::unexpected(
          ObjectStoreError::generic(kStore, fmt::format("complete multipart upload of {}: {}", key_, detail)));
    }
    PutResult result;
    // The body's e-tag is taken first; an `etag` header, when the answer has one, replaces it.
    if (auto e = answer.document_element().child("ETag")) result.e_tag = e.child_value();
    if (auto e = r->header("etag")) result.e_tag = e;
    result.version = r->header("x-amz-version-id");
    return result;
  }

  // Calling this twice is harmless: the second call finds no upload id and returns success without
  // a request. It can also be called before any part was sent.
  Result<void> abort() override {
    finished_ = true;
    if (!upload_id_) return {};
    http::Request req;
    req.method = "DELETE";
    req.url = store_->object_url(key_, "uploadId=" + http::uri_encode(*upload_id_, false));
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "abort multipart upload of " + key_);
    // Dropped even when the request failed, so neither a later abort() nor the destructor tries
    // again. The URL above must be built before this.
    upload_id_.reset();
    // NotFound means the upload is already gone, which is what was wanted. A retried DELETE can
    // get it when the first one worked but its answer was lost.
    if (!r && r.error().kind != ObjectStoreError::Kind::NotFound) return std::unexpected(r.error());
    return {};
  }

  // The count covers the parts the server has acknowledged, not the bytes still waiting in
  // `buffer_`.
  std::string debug_string() const override {
    return fmt::format("S3MultipartUpload {{ key: {}, parts: {} }}", text::quoted_debug_text(key_), etags_.size());
  }

 private:
  ObjectStoreError failed() const {
    return ObjectStoreError::generic(kStore, "multipart upload of " + key_ + " lost a part and cannot complete");
  }

  // Sets `upload_id_` only on success, so after a failure there is nothing for abort() to end.
  Result<void> start() {
    http::Request req;
    req.method = "POST";
    // The equals sign stays although the parameter has no value: SigV4's canonical query writes
    // such a parameter as `uploads=`.
    req.url = store_->object_url(key_, "uploads=");
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "start multipart upload of " + key_);
    if (!r) return std::unexpected(r.error());
    pugi::xml_document doc;
    // The parse result needs no check of its own: on a tree without the expected nodes pugixml
    // returns empty strings, and the empty id is refused just below.
    doc.load_buffer(r->body.data(), r->body.size());
    std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (id.empty()) {
      return std::unexpected(ObjectStoreError::generic(kStore, "start multipart upload of " + key_ + ": no upload id"));
    }
    // An attempt before the one answered may have started an upload whose id never reached us:
    // abort the other uploads of this key, or their parts stay stored.
    if (r->attempts > 1) abort_others(id);
    upload_id_ = std::move(id);
    return {};
  }

  // Best effort: a failure leaves the stray upload to the bucket's lifecycle rules.
  void abort_others(const std::string& kept) {
    http::Request req;
    req.url = store_->bucket_url() + "?uploads=&prefix=" + http::uri_encode(key_, false);
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "list multipart uploads of " + key_);
    if (!r) return;
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size())) return;
    for (auto u : doc.child("ListMultipartUploadsResult").children("Upload")) {
      std::string id = u.child_value("UploadId");
      // The listing's prefix also matches longer keys: for key a/b it can return a/bc, whose
      // uploads belong to another object. `kept` is the upload just started, which must survive.
      if (u.child_value("Key") != key_ || id == kept || id.empty()) continue;
      http::Request abort;
      abort.method = "DELETE";
      abort.url = store_->object_url(key_, "uploadId=" + http::uri_encode(id, false));
      (void)store_->send(std::move(abort), http::Idempotent::Yes, "abort multipart upload of " + key_);
    }
  }

  // The part number comes from the count of stored e-tags: with two stored, this part goes out as
  // number 3. The e-tag is added only after success, so numbers and indexes stay in step. A retry
  // sends the same number, and S3 replaces a part sent again under its number, so the request can
  // be marked idempotent.
  Result<void> upload(const Bytes& part) {
    if (!upload_id_) {
      if (auto s = start(); !s) return s;
    }
    http::Request req;
    req.method = "PUT";
    req.url = store_->object_url(
        key_, fmt::format("partNumber={}&uploadId={}", etags_.size() + 1, http::uri_encode(*upload_id_, false)));
    req.body = part;
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "upload part of " + key_);
    if (!r) return std::unexpected(r.error());
    auto etag = r->header("etag");
    // The completion must name each part's e-tag, so a part without one could never be completed
    // and counts as failed.
    if (!etag) return std::unexpected(ObjectStoreError::generic(kStore, "upload part of " + key_ + ": no e-tag"));
    etags_.push_back(*etag);
    return {};
  }

  // Shared ownership keeps the store alive for as long as the upload, whose destructor may still
  // send a request through it.
  std::shared_ptr<S3Store> store_;
  std::string key_;
  cloud::PartBuffer buffer_;
  // Empty until the first part is sent, and again after abort().
  std::optional<std::string> upload_id_;
  // The entry at index i belongs to part number i + 1.
  std::vector<std::string> etags_;
  // Set by complete() and abort(), whether or not they succeed.
  bool finished_ = false;
  bool failed_ = false;  // a part failed to upload
};

}  // namespace

// Variables that are not set leave the defaults of S3Config. The bucket is not read here: the
// caller fills it in before create(), which refuses an empty one.
S3Config S3Config::from_env() {
  S3Config c;
  if (auto v = cloud::env("AWS_ACCESS_KEY_ID")) c.credentials.access_key_id = *v;
  if (auto v = cloud::env("AWS_SECRET_ACCESS_KEY")) c.credentials.secret_access_key = *v;
  if (auto v = cloud::env("AWS_SESSION_TOKEN")) c.credentials.session_token = *v;
  if (auto v = cloud::env_any({"AWS_REGION", "AWS_DEFAULT_REGION"})) c.region = *v;
  // Without any of these the endpoint stays empty, and bucket_url() builds an AWS address from the
  // region.
  c.endpoint = cloud::env_any({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"});
  if (auto v = cloud::env("AWS_ALLOW_HTTP")) c.http.allow_http = cloud::truthy(*v);
  return c;
}

// `http_` reads `config_.http`, as the parameter has been moved from by then. `config_` must
// therefore stay declared before `http_` in the class, since members are initialised in that
// order.
S3Store::S3Store(S3Config config)
    : config_(std::move(config)), http_(std::make_unique<http::HttpClient>(config_.http)) {}

// Checks the configuration before any request is made. The store has to be owned by a shared_ptr,
// as it is here, because put_multipart() calls shared_from_this().
Result<std::shared_ptr<S3Store>> S3Store::create(S3Config config) {
  if (config.bucket.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "no bucket name given"));
  if (config.region.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "no region given"));
  // True when exactly one of the two is empty. Both empty is accepted: sign() then leaves requests
  // unsigned.
  if (config.credentials.access_key_id.empty() != config.credentials.secret_access_key.empty()) {
    return std::unexpected(ObjectStoreError::generic(kStore, "an access key id needs its secret access key and back"));
  }
  // Trailing slashes go because bucket_url() adds its own before the bucket name.
  if (config.endpoint) {
    while (config.endpoint->ends_with('/')) config.endpoint->pop_back();
    // The probe sends nothing; it only applies the client's URL rules, so a plain-HTTP endpoint
    // without `allow_http` fails here and not at the first request.
    http::HttpClient probe(config.http);
    if (auto bad = probe.check_url(*config.endpoint)) {
      return std::unexpected(ObjectStoreError::generic(kStore, "endpoint " + *config.endpoint + ": " + bad->message));
    }
  }
  return std::make_shared<S3Store>(std::move(config));
}

std::string S3Store::to_string() const { return fmt::format("AmazonS3({})", config_.bucket); }

// Tells only whether credentials are present, never their values, so the text can go into logs.
std::string S3Store::debug_string() const {
  return fmt::format("AmazonS3 {{ bucket: {}, region: {}, endpoint: {}, allow_http: {}, credentials: {} }}",
                     text::quoted_debug_text(config_.bucket), text::quoted_debug_text(config_.region),
                     config_.endpoint ? text::quoted_debug_text(*config_.endpoint) : "None", config_.http.allow_http,
                     config_.credentials.access_key_id.empty() ? "anonymous" : "<redacted>");
}

// Gives the address without a trailing slash in all three forms: object_url() appends a slash and
// the key, while listings and bulk deletes append their query directly.
std::string S3Store::bucket_url() const {
  if (config_.endpoint) return *config_.endpoint + "/" + http::uri_encode(config_.bucket, false);
  // A dotted bucket name goes into the path. As part of the host name it would add labels that the
  // wildcard TLS certificate, good for a single label, does not match.
  if (config_.bucket.find('.') != std::string::npos) {
    return fmt::format("https://s3.{}.amazonaws.com/{}", config_.region, config_.bucket);
  }
  return fmt::format("https://{}.s3.{}.amazonaws.com", config_.bucket, config_.region);
}

// The key is encoded here with its slashes kept, so `a b/c` becomes `a%20b/c`. `query` is appended
// as it is, so callers must encode its values first.
std::string S3Store::object_url(std::string_view key, std::string_view query) const {
  std::string url = bucket_url() + "/" + http::uri_encode(key, true);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// The client calls this before each attempt on a fresh copy of the request, so a retry gets a new
// time and does not pile signature headers on the old ones.
void S3Store::sign(http::Request& request) const {
  if (!config_.credentials.access_key_id.empty()) {
    sign_v4(request, config_.credentials, config_.region, "s3", std::time(nullptr));
  }
}

std::string S3Store::connection_note() const {
  return cloud::connection_note(config_.endpoint.value_or(bucket_url()),
                                config_.credentials.access_key_id.empty()
                                    ? "No credentials were found in the environment (AWS_ACCESS_KEY_ID, "
                                      "AWS_SECRET_ACCESS_KEY): requests are sent unsigned."
                                    : "");
}

// The common path for requests whose refusal needs no special reading. `what` names the operation
// for the error text, and error_detail() supplies the server's own code and message. put() goes
// around it.
Result<http::Response> S3Store::send(http::Request request, http::Idempotent idempotent, std::string_view what) {
  auto r = http_->send(std::move(request), idempotent, [&](http::Request& req) { sign(req); });
  if (!r) return std::unexpected(cloud::transport_error(kStore, what, r.error(), connection_note()));
  return cloud::require_success(kStore, what, std::move(*r), error_detail);
}

Result<PutResult> S3Store::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  // The condition may need a read of the object through this store, so it is settled before the
  // request is built. It yields the headers to add and whether the client may retry the write.
  auto condition = cloud::etag_put_condition(*this, kStore, key, options, "object");
  if (!condition) return std::unexpected(condition.error());
  http::Request req;
  req.method = "PUT";
  req.url = object_url(key);
  req.body = std::move(payload);
  for (auto& h : condition->headers) req.headers.push_back(std::move(h));
  auto idempotent = condition->idempotent;
  // Calls the client directly and not send(), because what a refusal means depends on the put's
  // mode, which put_status_error() is given along with the answer.
  auto r = http_->send(std::move(req), idempotent, [&](http::Request& q) { sign(q); });
  if (!r) {
    return std::unexpected(cloud::transport_error(kStore, fmt::format("put {}", key), r.error(), connection_note()));
  }
  if (r->status < 200 || r->status >= 300) {
    return std::unexpected(cloud::put_status_error(kStore, key, options.mode, *r, error_detail(*r)));
  }
  PutResult result;
  result.e_tag = r->header("etag");
  result.version = r->header("x-amz-version-id");
  if (result.version == "null") result.version.reset();
  return result;
}

// Sends nothing: the server hears of the upload with its first full part. An upload that gets none
// is stored by a single put.
Result<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(std::string_view key) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  return std::make_unique<S3MultipartUpload>(shared_from_this(), std::string(key));
}

Result<GetResult> S3Store::get(std::string_view key, const GetOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  if (auto r = cloud::precheck_range(kStore, key, options.range); !r) return std::unexpected(r.error());
  bool head = cloud::metadata_only(options);
  http::Request req;
  req.method = head ? "HEAD" : "GET";
  req.url = object_url(key);
  // A HEAD goes without the range, so that its Content-Length is the size of the whole object,
  // which the code below relies on.
  if (options.range && !head) req.headers.push_back({"Range", cloud::range_header(*options.range)});
  cloud::bound_object_body(req, options.range);
  auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("get {}", key));
  if (!r) {
    // send() knows only the text of `what`, so the missing object's key is put into the error
    // here.
    if (r.error().kind == ObjectStoreError::Kind::NotFound) r.error().path = std::string(key);
    return std::unexpected(r.error());
  }
  GetResult out;
  if (head) {
    uint64_t size = cloud::leading_u64(r->header("content-length").value_or("0"));
    out.meta = meta_from_headers(key, *r, size);
    out.range = {0, size};
    // An explicit head request reports the whole object, 0 to `size`. When metadata was enough for
    // another reason, the asked range is still resolved against the size, so a range that does not
    // fit gives an error.
    if (!options.head) {
      auto range = resolve_get_range(kStore, key, options.range, size);
      if (!range) return std::unexpected(range.error());
      out.range = *range;
    }
    return out;
  }
  auto body = cloud::ranged_body(kStore, key, options.range, *r);
  if (!body) return std::unexpected(body.error());
  // `body->size` is the object's full size even when only a range was read; `out.range` tells
  // which bytes came back.
  out.meta = meta_from_headers(key, *r, body->size);
  out.range = body->range;
  out.bytes = std::move(body->bytes);
  return out;
}

// All keys are checked before the first request, so one invalid key means nothing is deleted. A
// failure in a later batch does not bring back what earlier batches removed. An empty list sends
// nothing.
Result<void> S3Store::delete_many(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  }
  // DeleteObjects takes at most 1000 keys per request.
  for (size_t begin = 0; begin < keys.size(); begin += 1000) {
    // 2500 keys go out as the index ranges 0-1000, 1000-2000 and 2000-2500, the end not included.
    size_t end = std::min(keys.size(), begin + 1000);
    pugi::xml_document doc;
    auto root = doc.append_child("Delete");
    root.append_child("Quiet").text().set("true");
    // pugixml escapes the text when it is saved, so a key holding an ampersand or an angle bracket
    // does not break the document.
    for (size_t i = begin; i < end; ++i) root.append_child("Object").append_child("Key").text().set(keys[i].c_str());
    std::ostringstream body;
    doc.save(body, "", pugi::format_raw | pugi::format_no_declaration);
    http::Request req;
    req.method = "POST";
    req.url = bucket_url() + "?delete=";
    req.body = Bytes::copy_of(body.str());
    req.headers.push_back({"Content-Type", "application/xml"});
    // Computed from the final body, so the body must be set first: a digest of other bytes would
    // get the request refused.
    req.headers.push_back({"Content-MD5", signing::base64_encode(signing::md5(req.body.view()))});
    auto r = send(std::move(req), http::Idempotent::Yes, "delete objects");
    if (!r) return std::unexpected(r.error());
    // Only the failed keys are listed (quiet mode): an answer that cannot be read hides them.
    pugi::xml_document answer;
    if (!answer.load_buffer(r->body.data(), r->body.size()) || !answer.child("DeleteResult")) {
      return std::unexpected(ObjectStoreError::generic(kStore, "delete objects: unreadable answer"));
    }
    for (auto err : answer.child("DeleteResult").children("Error")) {
      std::string code = err.child_value("Code");
      // A key that was already gone counts as deleted, which also lets a retried batch succeed.
      if (code == "NoSuchKey") continue;
      return std::unexpected(ObjectStoreError::generic(
          kStore, fmt::format("delete {}: {}: {}", err.child_value("Key"), code, err.child_value("Message"))));
    }
  }
  return {};
}

// Follows the continuation tokens to the last page and returns the entries of all pages together,
// held in memory. An error on any page fails the whole listing; no partial result is returned.
Result<ListResult> S3Store::list_pages(std::string_view prefix, std::string_view start_after, bool delimited) {
  if (auto p = require_prefix(kStore, prefix); !p) return std::unexpected(p.error());
  ListResult out;
  std::string token;
  cloud::PageTokens tokens;
  while (true) {
    std::string query = "list-type=2&prefix=" + http::uri_encode(prefix, false);
    // Written already encoded, since the query string is put together by hand.
    if (delimited) query += "&delimiter=%2F";
    if (config_.list_page_size) query += fmt::format("&max-keys={}", *config_.list_page_size);
    if (!start_after.empty()) query += "&start-after=" + http::uri_encode(start_after, false);
    if (!token.empty()) query += "&continuation-token=" + http::uri_encode(token, false);
    http::Request req;
    req.url = bucket_url() + "?" + query;
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("list {}", prefix));
    if (!r) return std::unexpected(r.error());
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size())) {
      return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("list {}: unreadable answer", prefix)));
    }
    auto result = doc.child("ListBucketResult");
    for (auto c : result.children("Contents")) {
      ObjectMeta m;
      m.key = c.child_value("Key");
      m.size = cloud::leading_u64(c.child_value("Size"));
      m.last_modified_micros = signing::parse_timestamp_micros(c.child_value("LastModified"));
      if (auto e = c.child("ETag")) m.e_tag = e.child_value();
      out.objects.push_back(std::move(m));
    }
    for (auto p : result.children("CommonPrefixes")) out.common_prefixes.emplace_back(p.child_value("Prefix"));
    token = result.child_value("NextContinuationToken");
    if (std::string_view(result.child_value("IsTruncated")) != "true" || token.empty()) break;
    // Counts the entries of all pages so far, not of the last one: pages of 1000 and 500 give
    // 1500. A token that `tokens` refuses ends the listing with an error.
    const size_t entries = out.objects.size() + out.common_prefixes.size();
    if (auto fresh = tokens.accept(kStore, prefix, token, entries); !fresh) return std::unexpected(fresh.error());
  }
  return out;
}

Result<std::vector<ObjectMeta>> S3Store::list(std::string_view prefix) {
  auto r = list_pages(prefix, {}, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->objects);
}

Result<std::vector<ObjectMeta>> S3Store::list_after(std::string_view prefix, std::string_view offset) {
  auto r = list_pages(prefix, offset, false);
  if (!r) return std::unexpected(r.error());
  // Keeps only keys strictly after `offset`, even if a server ignores start-after or includes the
  // key itself: with offset b, the keys a and b are dropped and ba stays.
  std::erase_if(r->objects, [&](const ObjectMeta& m) { return m.key <= offset; });
  return std::move(r->objects);
}

// The added slash makes the prefix a directory: `a` becomes `a/`, so keys under `ab/` are not
// matched. An empty prefix stays empty and lists the top level.
Result<ListResult> S3Store::list_with_delimiter(std::string_view prefix) {
  std::string dir(prefix);
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return list_pages(dir, {}, true);
}

Result<void> S3Store::copy(std::string_view from, std::string_view to, bool create_only) {
  if (auto k = require_key(kStore, from); !k) return std::unexpected(k.error());
  if (auto k = require_key(kStore, to); !k) return std::unexpected(k.error());
  if (create_only) {
    // CopyObject has no create-only form that every S3 server honours; read the source and
    // write it create-only, which keeps the destination's guarantee exact.
    auto src = get(from);
    if (!src) return std::unexpected(src.error());
    // The whole source is held in memory between the read and this write. If the destination
    // exists, the put's error is returned and the destination is left as it was.
    auto put_result = put(to, std::move(src->bytes), PutOptions::create());
    if (!put_result) return std::unexpected(put_result.error());
    return {};
  }
  http::Request req;
  req.method = "PUT";
  req.url = object_url(to);
  // The source is named as bucket and key within this same store, with the key encoded as in a URL
  // and its slashes kept.
  req.headers.push_back({"x-amz-copy-source", "/" + config_.bucket + "/" + http::uri_encode(from, true)});
  auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("copy {} to {}", from, to));
  if (!r) {
    // The destination need not exist for a copy, so a NotFound is reported against the source key.
    if (r.error().kind == ObjectStoreError::Kind::NotFound) r.error().path = std::string(from);
    return std::unexpected(r.error());
  }
  // The copy may fail after its 200 (the body then holds the error), and an answer that does not
  // read (a cut connection) is no proof of a copy.
  pugi::xml_document answer;
  if (!readable_result(answer, *r)) {
    std::string detail = answer.child("Error") ? error_detail(*r) : "unreadable answer";
    return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("copy {} to {}: {}", from, to, detail)));
  }
  return {};
}

}  // namespace velkor::platform::objstore
