// The HTTP client's implementation over libcurl easy handles kept in a pool. A body is received
// into one buffer that grows by realloc and never beyond what the request allows (the asked range,
// the stated length or the caller's cap), so a large GET needs the body's size once, and a
// server that states a huge length but sends little cannot make us reserve it. Retries are
// decided here only for requests the caller marked idempotent.
#include "platform/objstore/cloud/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <thread>

#include "platform/runtime/fork.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace velkor::platform::objstore::http {

namespace {

// libcurl guards its global set-up with a spin lock of its own, which curl_easy_init takes as
// well: a thread inside either at a fork would leave it held for good in the child, whose first
// request makes a handle. Both are therefore called under this lock, which every fork holds
// across (its holder waits only for libcurl's lock, which only a holder of this one takes).
constinit std::mutex curl_init_mu;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::on_fork(runtime::ForkStage::HoldLocks, {[] { curl_init_mu.lock(); }, [] { curl_init_mu.unlock(); },
                                                     [] { curl_init_mu.unlock(); }});
    std::lock_guard lock(curl_init_mu);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

CURL* new_easy_handle() {
  std::lock_guard lock(curl_init_mu);
  return curl_easy_init();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Why a transfer was cut short by our own callbacks.
enum class Stop : uint8_t { None, ErrorBodyKept, Cut, OverBound, TooManyHeaders };

constexpr size_t kMaxHeaders = 256;

// The most a stated Content-Length makes us set aside before the bytes arrive; past it the
// buffer grows with what arrives.
constexpr uint64_t kMaxUpfrontBody = 64 * 1024 * 1024;

// An answer's body, held once. It grows through realloc, which moves a large block by
// remapping its pages rather than copying them, so a growing body never needs its old and new
// buffer at once; `take` hands the block to Bytes without a copy.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { std::free(data_); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  size_t size() const { return size_; }

  // Appends `n` bytes, never holding room past `limit` (which the caller keeps at or above the
  // new size). `stated`: the length the answer states, when it states one within `limit`.
  // False when memory runs out.
  bool append(const char* data, size_t n, uint64_t limit, std::optional<uint64_t> stated) {
    if (n == 0) return true;
    const uint64_t need = static_cast<uint64_t>(size_) + n;
    if (need > capacity_) {
      uint64_t want = std::max<uint64_t>(capacity_ * 2, 64 * 1024);
      if (stated) want = std::max(want, std::min(*stated, kMaxUpfrontBody));
      want = std::max(need, std::min(want, stated ? std::min(*stated, limit) : limit));
      void* grown = std::realloc(data_, static_cast<size_t>(want));
      if (grown == nullptr) return false;
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = static_cast<size_t>(want);
    }
    std::copy(data, data + n, data_ + size_);
    size_ += n;
    return true;
  }

  Bytes take() {
    if (size_ == 0) return Bytes();
    if (capacity_ > size_) {
      if (void* fitted = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(fitted);
    }
    uint8_t* data = std::exchange(data_, nullptr);
    const size_t size = std::exchange(size_, 0);
    capacity_ = 0;
    std::shared_ptr<const uint8_t> owner(data, [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
    return Bytes::adopt(std::move(owner), data, size);
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  bool last = true;
  BodyBuffer body;
  uint64_t seen = 0;  // body bytes libcurl handed us, kept or dropped
  std::vector<Header> headers;
  Stop stop = Stop::None;
  bool connected = false;  // the connection was up and the request about to go out
};

// The Content-Length of an answer's headers: a plain decimal number that fits in 64 bits.
std::optional<uint64_t> stated_length(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (h.name != "content-length") continue;
    uint64_t v = 0;
    const char* end = h.value.data() + h.value.size();
    auto r = std::from_chars(h.value.data(), end, v);
    if (r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool retryable_status(long status) { return status >= 500 || status == 429; }

bool is_head(const Request& request) { return request.head || request.method == "HEAD"; }

long response_status(const Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A whole-object answer to a ranged get: read up to the range's end and cut there.
bool cuttable(const Transfer& t, long status) {
  return status == 200 && t.request->object_body && t.request->whole_to.has_value();
}

// The most body bytes of an answer of `status` we read (see Request).
uint64_t body_bound(const Transfer& t, long status) {
  if (status >= 300) return !t.last && retryable_status(status) ? 0 : kMaxErrorBody;
  const Request& r = *t.request;
  if (!r.object_body) return r.max_body;
  if (status == 206 && r.range_length) return *r.range_length;
  if (cuttable(t, status)) return *r.whole_to;
  return stated_length(t.headers).value_or(r.max_body);
}

// The answer's leading bytes that are read and dropped.
uint64_t body_skip(const Transfer& t, long status) { return cuttable(t, status) ? t.request->whole_from : 0; }

// Returning less than was handed in makes libcurl end the transfer (CURLE_WRITE_ERROR) and close
// the connection: nothing past the bound is read.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long status = response_status(*t);
  const uint64_t bound = body_bound(*t, status);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bound - std::min(bound, t->seen)));
  if (take < n && status < 300 && !cuttable(*t, status)) {
    t->stop = Stop::OverBound;
    return 0;
  }
  // Keep [skip, bound) of the answer: the start of an error answer, the asked part of a whole
  // object, or all of any other answer within its bound.
  const uint64_t skip = std::min(body_skip(*t, status), bound);
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(take, skip - std::min(skip, t->seen)));
  const uint64_t limit = bound - skip;
  std::optional<uint64_t> stated = stated_length(t->headers);
  if (stated) stated = *stated >= skip && *stated - skip <= limit ? std::optional(*stated - skip) : std::nullopt;
  if (!t->body.append(data + drop, take - drop, limit, stated)) {
    t->stop = Stop::OverBound;
    return 0;
  }
  t->seen += take;
  if (take < n) {
    t->stop = status >= 300 ? Stop::ErrorBodyKept : Stop::Cut;
    return 0;
  }
  return n;
}

// At the end of a success answer's headers: a stated length past the bound fails before any of
// the body is read. A whole object answering a ranged get is read up to the range's end instead.
bool headers_within_bound(const Transfer& t) {
  const long status = response_status(t);
  if (status < 200 || status >= 300 || is_head(*t.request) || cuttable(t, status)) return true;
  const auto stated = stated_length(t.headers);
  return !stated || *stated <= body_bound(t, status);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->headers.size() >= kMaxHeaders) {
    t->stop = Stop::TooManyHeaders;
    return 0;
  }
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue or a redirect)
  } else if (line == "\r\n" || line == "\n") {
    if (!headers_within_bound(*t)) {
      t->stop = Stop::OverBound;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    try {
      t->headers.push_back({text::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    } catch (const std::bad_alloc&) {  // never unwind through libcurl
      t->stop = Stop::OverBound;
      return 0;
    }
  }
  return size * count;
}

// Called once the connection is up (new or reused), just before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Which of the time-outs ran out.
TransportError timed_out(const Transfer& t, const HttpOptions& o) {
  const std::string& method = t.request->method;
  if (!t.connected) {
    return {fmt::format("{} timed out: no connection within the connect time-out of {} ms", method,
                        o.connect_timeout_ms),
            true};
  }
  curl_off_t total_us = 0;
  curl_easy_getinfo(t.curl, CURLINFO_TOTAL_TIME_T, &total_us);
  if (o.request_timeout_ms > 0 && total_us / 1000 >= o.request_timeout_ms) {
    return {fmt::format("{} timed out: no complete answer within the request time-out of {} ms", method,
                        o.request_timeout_ms),
            true};
  }
  return {fmt::format("{} timed out: the transfer stalled (under {} bytes a second for the stall time-out of {} ms)",
                      method, o.stall_min_bytes_per_s, o.stall_timeout_ms),
          true};
}

bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return text::ascii_lower(h.name) == lower_name; });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> Response::content_length() const { return stated_length(headers); }

// A handle made in a process is cleaned up only there: a forked child's copy shares its
// connections with the parent, and is left as it is.
struct HttpClient::CurlHandle {
  CURL* curl = new_easy_handle();
  const uint64_t generation = runtime::process_generation();
  ~CurlHandle() {
    if (generation == runtime::process_generation()) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { global_init(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::CurlHandle> HttpClient::take_handle() {
  {
    Pool& pool = pool_.get();
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      auto h = std::move(pool.idle.back());
      pool.idle.pop_back();
      return h;
    }
  }
  return std::make_unique<CurlHandle>();
}

void HttpClient::give_back(std::unique_ptr<CurlHandle> handle) {
  // A handle of another process's making never joins this one's pool (its destructor leaves it).
  if (handle->generation != runtime::process_generation()) return;
  Pool& pool = pool_.get();
  std::lock_guard lock(pool.mutex);
  if (pool.idle.size() < 16) pool.idle.push_back(std::move(handle));
}

std::unique_lock<std::mutex> HttpClient::lock_pool_for_testing() { return std::unique_lock(pool_.get().mutex); }

std::optional<TransportError> HttpClient::check_url(std::string_view url) const {
  if (url.starts_with("https://")) return std::nullopt;
  if (url.starts_with("http://")) {
    if (options_.allow_http) return std::nullopt;
    return TransportError{"plain-HTTP endpoint refused (allow_http is not set)"};
  }
  return TransportError{"endpoint must be an http:// or https:// URL"};
}

std::expected<Response, TransportError> HttpClient::perform(const Request& request, bool last) {
  if (auto bad = check_url(request.url)) return std::unexpected(*bad);
  auto handle = take_handle();
  CURL* c = handle->curl;
  curl_easy_reset(c);
  Transfer transfer;
  transfer.curl = c;
  transfer.request = &request;
  transfer.last = last;

  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  }
  // libcurl would add these on its own; the signatures cover exactly what we send.
  list = curl_slist_append(list, "Expect:");
  if (!has_header(request.headers, "content-type")) list = curl_slist_append(list, "Content-Type:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options_.stall_min_bytes_per_s));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (options_.stall_timeout_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);

  if (is_head(request)) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "DELETE" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // PUT and POST (and a DELETE with a body) send the buffer as it is.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  // An error answer or a whole object cut at its bound is still the answer; the connection is
  // not reused. A cut whole object must state its length: nothing else tells the object's size.
  const bool cut = rc == CURLE_WRITE_ERROR && transfer.stop == Stop::Cut;
  const bool kept_error = cut || (rc == CURLE_WRITE_ERROR && transfer.stop == Stop::ErrorBodyKept);
  if ((rc == CURLE_WRITE_ERROR && transfer.stop == Stop::OverBound) || (cut && !stated_length(transfer.headers))) {
    return std::unexpected(TransportError{fmt::format("{} answer body larger than asked", request.method)});
  }
  if (rc == CURLE_WRITE_ERROR && transfer.stop == Stop::TooManyHeaders) {
    return std::unexpected(TransportError{fmt::format("{} answer with more than {} headers", request.method, kMaxHeaders)});
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(timed_out(transfer, options_));
  if (rc != CURLE_OK && !kept_error) {
    // Never keep a handle whose connection ended badly.
    return std::unexpected(TransportError{fmt::format("{} {}: {}", request.method, "request failed",
                                                      curl_easy_strerror(rc))});
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  response.body = transfer.body.take();
  response.body_offset = std::min(transfer.seen, cuttable(transfer, response.status) ? request.whole_from : 0);
  response.cut = cut;
  if (!kept_error) give_back(std::move(handle));
  return response;
}

bool HttpClient::should_retry(const std::expected<Response, TransportError>& r) {
  if (!r) return true;
  return r->status >= 500 || r->status == 429;
}

void HttpClient::backoff(int attempt) const {
  std::chrono::milliseconds delay = options_.backoff_initial * (1LL << std::min(attempt, 16));
  delay = std::min(delay, options_.backoff_max);
  // Full jitter spreads the retries of racing clients.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long long> dist(delay.count() / 2, delay.count());
  std::this_thread::sleep_for(std::chrono::milliseconds(dist(rng)));
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (alnum || ch == '-' || ch == '_' || ch == '.' || ch == '~' || (keep_slash && ch == '/')) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view text) { return text::percent_decode(text); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    out.emplace_back(uri_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : uri_decode(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace velkor::platform::objstore::http
