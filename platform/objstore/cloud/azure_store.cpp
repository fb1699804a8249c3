// The Azure Blob back end. Each operation is one or two REST calls built from the shared HTTP
// client; where Azure lacks a condition the interface needs (a write conditioned on a version),
// it is emulated by reading the blob's properties and writing with If-Match on the e-tag just
// read, so the write still lands only on the object that was checked. Multipart uploads stage
// blocks with ids that name the upload, so that two uploads of one key cannot commit each
// other's blocks.
#include "platform/objstore/cloud/azure_store.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "platform/objstore/backend_rules.h"
#include "platform/objstore/cloud/cloud_common.h"
#include "platform/objstore/cloud/signing.h"
#include "platform/objstore/cloud/sigv4.h"
#include "platform/text/ascii.h"
#include "platform/text/debug_text.h"
#include "platform/text/uuid.h"

namespace velkor::platform::objstore {

namespace {

constexpr const char* kStore = AzureBlobStore::kStoreName;
// Sent with every request and covered by the signature when there is an account key. The layout of
// the signed text depends on the service version, so a change here must be checked against `sign`.
constexpr const char* kApiVersion = "2021-12-02";
// Blocks are staged once this many bytes are buffered; the last block may be smaller.
constexpr uint64_t kBlockSize = 5 * 1024 * 1024;

// "Code: Message" of an Azure error answer (the body, or the error-code header of a HEAD).
std::string error_detail(const http::Response& response) {
  pugi::xml_document doc;
  if (!response.body.empty() && doc.load_buffer(response.body.data(), response.body.size())) {
    auto err = doc.child("Error");
    if (err) {
      std::string code = err.child_value("Code");
      std::string message = err.child_value("Message");
      // Azure puts the request id and the time on further lines of the message; keeping the first
      // line makes each error a single line.
      if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
      return message.empty() ? code : code + ": " + message;
    }
  }
  // Reached when the body is empty, is not XML or has no Error element. The result is empty if the
  // header is missing too.
  return response.header("x-ms-error-code").value_or("");
}

// The size is a parameter because the content length of a ranged answer counts only the part sent,
// not the whole object. Headers that are absent leave their fields unset.
ObjectMeta meta_from_headers(std::string_view key, const http::Response& r, uint64_t size) {
  ObjectMeta meta;
  meta.key = std::string(key);
  meta.size = size;
  if (auto lm = r.header("last-modified")) meta.last_modified_micros = signing::parse_timestamp_micros(*lm);
  meta.e_tag = r.header("etag");
  meta.version = r.header("x-ms-version-id");
  return meta;
}

// Block ids name the upload as well as the position: uncommitted blocks are kept per blob, so
// two uploads of one key that used the same ids would commit each other's blocks. All ids of a
// blob have the same length, as the service requires.
std::string block_id(std::string_view upload, size_t index) {
  // Zero padding keeps the length constant up to index 99,999,999: index 7 ends in `-00000007`.
  // With a 36-character UUID text, an id is 45 bytes, or 60 characters in base64.
  return signing::base64_encode(fmt::format("{}-{:08}", upload, index));
}

// Collects parts in a buffer and stages each full block under the next index; `complete` then
// commits the staged blocks as one blob. Readers of the key see nothing of the upload before that
// commit. Once `finished_` is set, further parts and a second `complete` are refused.
class AzureMultipartUpload final : public MultipartUpload {
 public:
  AzureMultipartUpload(std::shared_ptr<AzureBlobStore> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)), upload_(text::uuid_text(text::uuid_v4())), buffer_(kBlockSize) {}

  Result<void> put_part(Bytes part) override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    buffer_.append(part);
    // Loops because one large part can fill several blocks. What is left when no full block
    // remains waits for the next part or for `complete`.
    while (auto full = buffer_.take_full()) {
      if (auto r = stage(*full); !r) return r;
    }
    return {};
  }

  Result<PutResult> complete() override {
    if (finished_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    // Set before any request goes out, so even a `complete` that fails ends this upload.
    finished_ = true;
    Bytes rest = buffer_.take_rest();
    // Nothing was staged, so the whole content goes out as one ordinary put. This also covers an
    // upload without any bytes, which creates an empty blob.
    if (blocks_ == 0) return store_->put(key_, std::move(rest), PutOptions::overwrite());
    if (!rest.empty()) {
      if (auto r = stage(rest); !r) return std::unexpected(r.error());
    }
    pugi::xml_document doc;
    auto root = doc.append_child("BlockList");
    // The ids are rebuilt from the index instead of being stored, so this must use the same
    // numbering as `stage`. The order of the list is the order of the bytes in the blob.
    for (size_t i = 0; i < blocks_; ++i) root.append_child("Latest").text().set(block_id(upload_, i).c_str());
    std::ostringstream body;
    doc.save(body, "", pugi::format_raw);
    http::Request req;
    req.method = "PUT";
    req.url = store_->blob_url(key_, "comp=blocklist");
    req.body = Bytes::copy_of(body.str());
    req.headers.push_back({"Content-Type", "application/xml"});
    // Repeating the commit is harmless: if the first attempt took effect, `Latest` finds the same
    // blocks among the committed ones.
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "commit block list of " + key_);
    if (!r) return std::unexpected(r.error());
    return PutResult{r->header("etag"), r->header("x-ms-version-id")};
  }

  // Staged blocks that are never committed are dropped by the service; nothing to undo.
  Result<void> abort() override {
    finished_ = true;
    return {};
  }

  std::string debug_string() const override {
    return fmt::format("AzureMultipartUpload {{ key: {}, blocks: {} }}", text::quoted_debug_text(key_), blocks_);
  }

 private:
  // Sends one block under the index `blocks_`. A repeat within the request is harmless, since a
  // block staged again under the same id replaces the earlier one.
  Result<void> stage(const Bytes& block) {
    http::Request req;
    req.method = "PUT";
    // Base64 text can contain '+', '/' and '=', which must be escaped inside a query.
    req.url = store_->blob_url(key_, "comp=block&blockid=" + http::uri_encode(block_id(upload_, blocks_), false));
    req.body = block;
    auto r = store_->send(std::move(req), http::Idempotent::Yes, "put block of " + key_);
    if (!r) return std::unexpected(r.error());
    // Counted only after success, so a failed block leaves no gap in the indexes that `complete`
    // lists.
    ++blocks_;
    return {};
  }

  // Shared ownership keeps the store alive for as long as the upload exists.
  std::shared_ptr<AzureBlobStore> store_;
  std::string key_;
  std::string upload_;  // a random tag of this upload, part of every block id
  cloud::PartBuffer buffer_;
  // Both the number of blocks the service has accepted and the index of the next one.
  size_t blocks_ = 0;
  bool finished_ = false;
};

}  // namespace

// A variable that is not set leaves its field unset or at its default. Nothing is validated here;
// a missing account or container is reported by `create`.
AzureConfig AzureConfig::from_env() {
  AzureConfig c;
  if (auto v = cloud::env("AZURE_STORAGE_ACCOUNT_NAME")) c.account = *v;
  c.access_key = cloud::env_any({"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY", "AZURE_STORAGE_KEY"});
  c.sas_token = cloud::env("AZURE_STORAGE_SAS_TOKEN");
  c.endpoint = cloud::env_any({"AZURE_STORAGE_ENDPOINT", "AZURE_ENDPOINT"});
  if (auto v = cloud::env("AZURE_CONTAINER_NAME")) c.container = *v;
  if (auto v = cloud::env("AZURE_STORAGE_USE_EMULATOR")) c.use_emulator = cloud::truthy(*v);
  if (auto v = cloud::env("AZURE_ALLOW_HTTP")) c.http.allow_http = cloud::truthy(*v);
  return c;
}

// Expects what `create` prepares: a service URL without a trailing slash and the key as raw bytes,
// empty when there is none. The HTTP client is built from `config_` because the parameter has
// already been moved from.
AzureBlobStore::AzureBlobStore(AzureConfig config, std::string service_url, std::string decoded_key)
    : config_(std::move(config)),
      service_url_(std::move(service_url)),
      key_(std::move(decoded_key)),
      http_(std::make_unique<http::HttpClient>(config_.http)) {}

// Settles the endpoint and the credentials before the store exists, so that a bad configuration
// fails here and not at the first request.
Result<std::shared_ptr<AzureBlobStore>> AzureBlobStore::create(AzureConfig config) {
  if (config.account.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "no storage account given"));
  if (config.container.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "no container given"));
  std::string service;
  if (config.use_emulator) {
    // The emulator speaks plain HTTP on the loopback interface.
    config.http.allow_http = true;
    // The emulator's own key is only a fallback: a given key or SAS token takes precedence.
    if (!config.access_key && !config.sas_token) config.access_key = config.emulator_key;
    // The emulator carries the account in the path instead of the host name. An explicit endpoint
    // is taken as it stands, so for the emulator it must already include the account.
    service = config.endpoint.value_or(config.emulator_endpoint + "/" + config.account);
  } else {
    service = config.endpoint.value_or(fmt::format("https://{}.blob.core.windows.net", config.account));
  }
  while (service.ends_with('/')) service.pop_back();
  // Built after the emulator branch, so the URL is judged with the final setting for plain HTTP.
  http::HttpClient probe(config.http);
  if (auto bad = probe.check_url(service)) {
    return std::unexpected(ObjectStoreError::generic(kStore, "endpoint " + service + ": " + bad->message));
  }
  std::string key;
  // The HMAC is keyed with the decoded bytes, not with the base64 text. Decoding once here also
  // reports a malformed key early.
  if (config.access_key) {
    auto decoded = signing::base64_decode(*config.access_key);
    // The reason names the encoding only: the key itself stays out of the text.
    if (!decoded) return std::unexpected(ObjectStoreError::generic(kStore, "the account key is not valid base64"));
    key = std::move(*decoded);
  }
  // `with_sas` adds its own separator, so a token pasted with its leading '?' would otherwise give
  // a malformed query.
  if (config.sas_token && config.sas_token->starts_with('?')) config.sas_token->erase(0, 1);
  return std::make_shared<AzureBlobStore>(std::move(config), std::move(service), std::move(key));
}

std::string AzureBlobStore::to_string() const {
  return fmt::format("MicrosoftAzure {{ account: {}, container: {} }}", config_.account, config_.container);
}

std::string AzureBlobStore::debug_string() const {
  // The order follows the one used for requests: an account key wins over a SAS token. Only the
  // kind of credential is shown.
  const char* auth = !key_.empty() ? "SharedKey(<redacted>)" : config_.sas_token ? "SAS(<redacted>)" : "anonymous";
  return fmt::format("MicrosoftAzure {{ account: {}, container: {}, service: {}, allow_http: {}, credentials: {} }}",
                     text::quoted_debug_text(config_.account), text::quoted_debug_text(config_.container),
                     text::quoted_debug_text(service_url_), config_.http.allow_http, auth);
}

// Adds the token only when there is no account key, so a request is never authorised both ways. A
// URL that already has a query, such as `?comp=blocklist`, gets the token after '&'.
std::string AzureBlobStore::with_sas(std::string url) const {
  if (!config_.sas_token || !key_.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + *config_.sas_token;
}

// The container and the key are encoded here, but `query` is appended as it is, so callers must
// encode its values themselves.
std::string AzureBlobStore::blob_url(std::string_view key, std::string_view query) const {
  std::string url = service_url_ + "/" + http::uri_encode(config_.container, false) + "/" + http::uri_encode(key, true);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// Adds the date and version headers and, given an account key, the Shared Key authorisation. All
// other headers, the body and the URL must be final by then: a later change to a signed part makes
// the service reject the request.
void AzureBlobStore::sign(http::Request& request) const {
  request.headers.push_back({"x-ms-date", signing::http_date(std::time(nullptr))});
  request.headers.push_back({"x-ms-version", kApiVersion});
  // Without a key the request is anonymous or carries its SAS token in the URL, but it still needs
  // the two headers above.
  if (key_.empty()) return;
  // The service expects the x-ms- headers in lower case and sorted by name; the map gives that
  // order. The standard headers are looked up by name instead.
  std::map<std::string, std::string> standard;
  std::map<std::string, std::string> ms;
  for (const auto& h : request.headers) {
    std::string name = text::ascii_lower(h.name);
    if (name.starts_with("x-ms-")) ms[name] = h.value;
    else standard[name] = h.value;
  }
  auto get = [&](const char* n) { return standard.count(n) ? standard[n] : std::string(); };
  // An empty body must be signed as an empty string; "0" would give a different signature.
  std::string length = request.body.empty() ? "" : std::to_string(request.body.size());
  // Each value has a fixed line, so a missing header still contributes an empty one. The date line
  // stays empty because the time travels in x-ms-date.
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", request.method,
                                    get("content-encoding"), get("content-language"), length, get("content-md5"),
                                    get("content-type"), get("date"), get("if-modified-since"), get("if-match"),
                                    get("if-none-match"), get("if-unmodified-since"), get("range"));
  for (const auto& [name, value] : ms) to_sign += name + ":" + value + "\n";
  UrlParts url = split_url(request.url);
  // The account name precedes the path: account `acct` and path `/c/k` give `/acct/c/k`. With the
  // default emulator endpoint the path itself begins with the account, so the name occurs twice,
  // as the emulator expects.
  to_sign += "/" + config_.account + url.path;
  // Query parameters are signed one per line, sorted by lower-case name:
  // `restype=container&comp=list` becomes `comp:list`, then `restype:container`.
  std::map<std::string, std::vector<std::string>> params;
  for (auto& [name, value] : http::query_pairs(url.query)) params[text::ascii_lower(name)].push_back(std::move(value));
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    to_sign += "\n" + name + ":" + joined;
  }
  std::string signature = signing::base64_encode(signing::hmac_sha256(key_, to_sign));
  request.headers.push_back({"Authorization", fmt::format("SharedKey {}:{}", config_.account, signature)});
}

// Returns whatever status the service gives. `put` and `copy` use it directly because they
// interpret failures themselves; the other operations go through `send`. The token is added before
// signing, so `sign` sees the final URL.
std::expected<http::Response, http::TransportError> AzureBlobStore::send_raw(http::Request request,
                                                                            http::Idempotent idempotent) {
  request.url = with_sas(std::move(request.url));
  return http_->send(std::move(request), idempotent, [&](http::Request& req) { sign(req); });
}

// The hint about missing credentials is given only when there is neither a key nor a token.
std::string AzureBlobStore::connection_note() const {
  return cloud::connection_note(service_url_, key_.empty() && !config_.sas_token
                                                  ? "No credentials were found in the environment "
                                                    "(AZURE_STORAGE_ACCOUNT_KEY, AZURE_STORAGE_SAS_TOKEN): "
                                                    "requests are sent unsigned."
                                                  : "");
}

// Separates the two ways to fail: no answer at all, which gets the connection note, and an answer
// whose status is not a success, which gets Azure's own error text.
Result<http::Response> AzureBlobStore::send(http::Request request, http::Idempotent idempotent, std::string_view what) {
  auto r = send_raw(std::move(request), idempotent);
  if (!r) return std::unexpected(cloud::transport_error(kStore, what, r.error(), connection_note()));
  return cloud::require_success(kStore, what, std::move(*r), error_detail);
}

Result<PutResult> AzureBlobStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  // Turns the put mode and any expected e-tag or version into request headers. An error here ends
  // the call before anything is written.
  auto condition = cloud::etag_put_condition(*this, kStore, key, options, "blob");
  if (!condition) return std::unexpected(condition.error());
  http::Request req;
  req.method = "PUT";
  req.url = blob_url(key);
  req.body = std::move(payload);
  req.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  for (auto& h : condition->headers) req.headers.push_back(std::move(h));
  // Whether a repeat is harmless depends on the condition: a repeated conditional write could be
  // refused because its own first attempt had succeeded.
  auto idempotent = condition->idempotent;
  auto r = send_raw(std::move(req), idempotent);
  if (!r) {
    return std::unexpected(cloud::transport_error(kStore, fmt::format("put {}", key), r.error(), connection_note()));
  }
  // The put mode is needed to tell what a refusal means, so the status is not left to `send`.
  if (r->status < 200 || r->status >= 300) {
    return std::unexpected(cloud::put_status_error(kStore, key, options.mode, *r, error_detail(*r)));
  }
  return PutResult{r->header("etag"), r->header("x-ms-version-id")};
}

// Sends no request; the first one goes out when a block fills or the upload completes. The store
// must be owned by a shared pointer, as `create` arranges.
Result<std::unique_ptr<MultipartUpload>> AzureBlobStore::put_multipart(std::string_view key) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  return std::make_unique<AzureMultipartUpload>(shared_from_this(), std::string(key));
}

Result<GetResult> AzureBlobStore::get(std::string_view key, const GetOptions& options) {
  if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  if (auto r = cloud::precheck_range(kStore, key, options.range); !r) return std::unexpected(r.error());
  // Error paths should name the bare key, but `send` was given "get" and the key as its
  // description, so a not-found error is corrected here.
  auto fail = [&](ObjectStoreError e) -> Result<GetResult> {
    if (e.kind == ObjectStoreError::Kind::NotFound) e.path = std::string(key);
    return std::unexpected(std::move(e));
  };
  std::optional<GetRange> range = options.range;
  bool suffix = range && range->kind == GetRange::Kind::Suffix;
  // Both cases need the object's size before any bytes: a metadata request wants nothing more, and
  // a suffix can be placed only once the size is known.
  if (cloud::metadata_only(options) || suffix) {
    http::Request head;
    head.method = "HEAD";
    head.url = blob_url(key);
    auto r = send(std::move(head), http::Idempotent::Yes, fmt::format("get {}", key));
    if (!r) return fail(r.error());
    uint64_t size = cloud::leading_u64(r->header("content-length").value_or("0"));
    GetResult out;
    out.meta = meta_from_headers(key, *r, size);
    out.range = {0, size};
    // A head request returns here, before the range is resolved against the size.
    if (options.head) return out;
    auto wanted = resolve_get_range(kStore, key, range, size);
    if (!wanted) return std::unexpected(wanted.error());
    out.range = *wanted;
    // An empty range cannot be written as an HTTP byte range, so no second request is made. A
    // suffix of 10 bytes on an empty object resolves to 0 to 0 and ends here.
    if (wanted->size() == 0) return out;
    // Blob storage has no suffix ranges: read the bounded range the size just gave.
    range = GetRange::bounded(wanted->start, wanted->end);
  }
  http::Request req;
  req.url = blob_url(key);
  // The range is no longer a suffix here: the last 10 bytes of a 100-byte object have become the
  // range from 90 to 100.
  if (range) req.headers.push_back({"x-ms-range", cloud::range_header(*range)});
  cloud::bound_object_body(req, range);
  auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("get {}", key));
  if (!r) return fail(r.error());
  auto body = cloud::ranged_body(kStore, key, range, *r);
  if (!body) return std::unexpected(body.error());
  GetResult out;
  out.meta = meta_from_headers(key, *r, body->size);
  out.range = body->range;
  out.bytes = std::move(body->bytes);
  return out;
}

Result<void> AzureBlobStore::delete_many(const std::vector<std::string>& keys) {
  // All keys are checked before the first request, so one invalid key means that nothing is
  // deleted.
  for (const auto& key : keys) {
    if (auto k = require_key(kStore, key); !k) return std::unexpected(k.error());
  }
  for (const auto& key : keys) {
    http::Request req;
    req.method = "DELETE";
    req.url = blob_url(key);
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("delete {}", key));
    // A blob that is already gone counts as deleted. Another error stops the loop, and the blobs
    // deleted before it stay deleted.
    if (!r && r.error().kind != ObjectStoreError::Kind::NotFound) return std::unexpected(r.error());
  }
  return {};
}

// Fetches page after page, each request continuing from the marker of the previous answer, and
// gathers everything into one result. An error on a later page discards what was collected.
Result<ListResult> AzureBlobStore::list_pages(std::string_view prefix, bool delimited) {
  if (auto p = require_prefix(kStore, prefix); !p) return std::unexpected(p.error());
  ListResult out;
  std::string marker;
  cloud::PageTokens tokens;
  while (true) {
    std::string query = "restype=container&comp=list&prefix=" + http::uri_encode(prefix, false);
    if (delimited) query += "&delimiter=%2F";
    if (config_.list_page_size) query += fmt::format("&maxresults={}", *config_.list_page_size);
    if (!marker.empty()) query += "&marker=" + http::uri_encode(marker, false);
    http::Request req;
    req.url = service_url_ + "/" + http::uri_encode(config_.container, false) + "?" + query;
    auto r = send(std::move(req), http::Idempotent::Yes, fmt::format("list {}", prefix));
    if (!r) return std::unexpected(r.error());
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size())) {
      return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("list {}: unreadable answer", prefix)));
    }
    auto root = doc.child("EnumerationResults");
    for (auto b : root.child("Blobs").children("Blob")) {
      ObjectMeta m;
      m.key = b.child_value("Name");
      auto props = b.child("Properties");
      m.size = cloud::leading_u64(props.child_value("Content-Length"));
      m.last_modified_micros = signing::parse_timestamp_micros(props.child_value("Last-Modified"));
      // Listings give the e-tag bare; headers (and so every other answer) quote it.
      if (auto e = props.child("Etag")) {
        std::string tag = e.child_value();
        m.e_tag = tag.starts_with('"') ? tag : "\"" + tag + "\"";
      }
      // Present only when the answer names a version; otherwise the field stays unset.
      if (auto v = b.child("VersionId")) m.version = v.child_value();
      out.objects.push_back(std::move(m));
    }
    for (auto p : root.child("Blobs").children("BlobPrefix")) out.common_prefixes.emplace_back(p.child_value("Name"));
    // The end of the listing is an empty marker, not an empty page: a page without entries may
    // still be followed by others.
    marker = root.child_value("NextMarker");
    if (marker.empty()) break;
    // The running total over all pages, not the count of this one.
    const size_t entries = out.objects.size() + out.common_prefixes.size();
    if (auto fresh = tokens.accept(kStore, prefix, marker, entries); !fresh) return std::unexpected(fresh.error());
  }
  return out;
}

// Without a delimiter the service forms no common prefixes, so the objects are the whole result.
Result<std::vector<ObjectMeta>> AzureBlobStore::list(std::string_view prefix) {
  auto r = list_pages(prefix, false);
  if (!r) return std::unexpected(r.error());
  return std::move(r->objects);
}

Result<ListResult> AzureBlobStore::list_with_delimiter(std::string_view prefix) {
  std::string dir(prefix);
  // Without the slash, `a` would also match `ab/x`, and the contents of `a/` would be folded into
  // one common prefix.
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return list_pages(dir, true);
}

// The service copies the data itself, so no object bytes pass through this process. The call
// returns success only once the copy is reported as complete.
Result<void> AzureBlobStore::copy(std::string_view from, std::string_view to, bool create_only) {
  if (auto k = require_key(kStore, from); !k) return std::unexpected(k.error());
  if (auto k = require_key(kStore, to); !k) return std::unexpected(k.error());
  http::Request req;
  req.method = "PUT";
  req.url = blob_url(to);
  // The source URL needs a token of its own, because the one on the request URL covers only the
  // destination.
  req.headers.push_back({"x-ms-copy-source", with_sas(blob_url(from))});
  if (create_only) req.headers.push_back({"If-None-Match", "*"});
  // A create-only copy is not repeated: after a first attempt that succeeded unseen, the second
  // would find the destination already there and report a conflict.
  auto r = send_raw(std::move(req), create_only ? http::Idempotent::No : http::Idempotent::Yes);
  std::string what = fmt::format("copy {} to {}", from, to);
  if (!r) return std::unexpected(cloud::transport_error(kStore, what, r.error(), connection_note()));
  // The destination need not exist, so a 404 is reported against the source key.
  if (r->status == 404) return std::unexpected(ObjectStoreError::not_found(kStore, std::string(from), error_detail(*r)));
  if (r->status < 200 || r->status >= 300) {
    if (create_only) return std::unexpected(cloud::put_status_error(kStore, to, PutMode::Create, *r, error_detail(*r)));
    return std::unexpected(ObjectStoreError::generic(kStore, what + ": " + cloud::describe_status(*r, error_detail(*r))));
  }
  // A copy may finish after the answer: wait until the destination reports its end.
  std::string status = r->header("x-ms-copy-status").value_or("success");
  // Polls every 100 ms, at most 600 times: about a minute of waiting plus the time of the
  // requests.
  for (int i = 0; status == "pending" && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http::Request head;
    head.method = "HEAD";
    head.url = blob_url(to);
    auto h = send(std::move(head), http::Idempotent::Yes, what);
    if (!h) return std::unexpected(h.error());
    status = h->header("x-ms-copy-status").value_or("success");
  }
  // Covers a failed or aborted copy as well as one still pending after the last poll; the error
  // names the status.
  if (status != "success") return std::unexpected(ObjectStoreError::generic(kStore, what + ": copy status " + status));
  return {};
}

}  // namespace velkor::platform::objstore
