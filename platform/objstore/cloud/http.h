// A small blocking HTTP client over libcurl, shared by the cloud back ends.
//
// One `HttpClient` per store; calls may come from any thread at once. Easy handles are kept in
// a pool (guarded by its own lock) so that connections are reused between calls.
//
// Fork: the client owns connections, and a forked child's copy holds the parent's, sockets
// included. A request sent on one of them from both processes would have its answer read by
// either, so the child never sends on, reads from or closes them: its first call makes a pool of
// its own, with new connections, and leaves the parent's pool (its lock, which a thread of the
// parent may have held at the fork, and its handles) untouched for good, as well as any handle
// a thread of the parent had in hand. A handle is cleaned up only in the process that made it:
// cleaning up a copy would close its connections, sending a TLS close on a stream the parent
// still uses. What the child leaves is a bounded leak of the parent's memory.
//
// Retries: `send` retries a request that the caller marks idempotent after a transport failure
// or a 5xx / 429 answer, with exponential backoff, up to `max_retries` times. A request that is
// not idempotent (a conditional write or copy) gets one attempt: its outcome after a lost answer
// is unknown and only the caller can settle it. That attempt is not always one send: libcurl
// itself sends a request again, on a new connection, when the reused connection it went out on
// dies before any byte of an answer, and a server that applied the first send and then lost the
// connection sees it twice. A conditional request cannot be applied twice (the second send's
// condition no longer holds), but its answer may then be a refusal of a write that was applied,
// so a caller never takes a refusal of such a request for proof that nothing was written: the
// manifest store reads its pointer back, and a create-only put that finds its key taken is
// treated as a collision. (A new connection for every such request would rule the second send
// out, at the price of a connection set-up, and a TLS handshake, on every commit's puts.)
// Multipart completions are retried: completing the same parts again gives the same object.
//
// Time-outs, so that a server that accepts a connection and then stalls (never answers, or
// trickles its answer) cannot hold a caller for long: `connect_timeout_ms` bounds the connection
// set-up; `stall_timeout_ms` ends a transfer that moves fewer than `stall_min_bytes_per_s` bytes a
// second (sent or received, waiting for the answer included; libcurl's low-speed limit, which
// averages over the last few seconds) for that long; `request_timeout_ms`
// (when not 0) bounds the whole request. The default sets no overall bound, so that a large
// upload on a slow but live connection is not cut off; stalls end through the stall time-out.
// A timed-out attempt is retried like any transport failure, so an idempotent call gives up
// after at most (max_retries + 1) times the time-out, plus the backoff between attempts; its
// error says "timed out" and which time-out ran out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/runtime/per_process.h"

namespace velkor::platform::objstore::http {

struct Header {
  std::string name;
  std::string value;
};

// Bounds of an answer's body, so that a server cannot make us hold more than was asked:
// - an error answer (status 300 and up) keeps its first kMaxErrorBody bytes, and an answer that
//   will be retried keeps none;
// - a success answer to a request for an object (`object_body`) holds at most the asked range
//   (`range_length`, for a 206) or the length it states (Content-Length, for a whole object);
// - a whole-object answer (200) to a ranged get, from a server that ignored the range, is read
//   only up to the range's end (`whole_to`): the transfer is ended there and the answer marked
//   `cut`; its bytes before `whole_from` are dropped as they arrive. A cut answer must state its
//   length, which is then the only word on the object's size;
// - any other success answer (listings, metadata, upload answers), and an object answer that
//   states no length, holds at most `max_body`.
// A stated length past the bound fails the request as soon as the headers are in, before any of
// the body is read; an answer that states none, or states less than it sends, fails at the first
// byte past the bound. Either way the connection is closed there and the failure is a transport
// error ("answer body larger than asked").
inline constexpr uint64_t kMaxErrorBody = 64 * 1024;
inline constexpr uint64_t kMaxAnswerBody = 16 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Bytes body;
  bool head = false;  // HEAD request: no response body expected
  bool object_body = false;
  std::optional<uint64_t> range_length;
  uint64_t whole_from = 0;
  std::optional<uint64_t> whole_to;
  uint64_t max_body = kMaxAnswerBody;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased
  Bytes body;
  uint64_t body_offset = 0;  // bytes of the answer dropped before `body` (Request::whole_from)
  bool cut = false;          // the answer went on past Request::whole_to and was not read further
  int attempts = 1;          // how many times `send` sent the request for this answer

  // The first header of this (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
  // The Content-Length header, when present and a plain decimal number that fits in 64 bits.
  std::optional<uint64_t> content_length() const;
};

// A request that got no HTTP answer (connection refused, time-out, TLS failure...). The text
// never carries header values, so no secret leaks through it.
struct TransportError {
  std::string message;
  bool timed_out = false;  // a time-out of HttpOptions ran out
};

// The time-outs' defaults. A cloud store that a storage URI opens takes them from the
// environment (ObjectStoreTimeouts, storage/namespace/uri.h).
inline constexpr long kDefaultConnectTimeoutMs = 5'000;
inline constexpr long kDefaultStallTimeoutMs = 10'000;
inline constexpr long kDefaultStallMinBytesPerSecond = 1024;

struct HttpOptions {
  long connect_timeout_ms = kDefaultConnectTimeoutMs;
  // Counted in whole seconds, rounded up.
  long stall_timeout_ms = kDefaultStallTimeoutMs;
  long stall_min_bytes_per_s = kDefaultStallMinBytesPerSecond;
  long request_timeout_ms = 0;
  int max_retries = 4;
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{5'000};
  bool allow_http = false;
};

enum class Idempotent : bool { No = false, Yes = true };

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const { return options_; }

  // Sends `request` once per attempt; `sign` (when given) is called before every attempt so
  // that date-bound signatures stay fresh. A 5xx answer after the last attempt is returned as
  // a response, not as a transport error.
  template <typename Sign>
  std::expected<Response, TransportError> send(Request request, Idempotent idempotent, Sign&& sign) {
    if (auto bad = check_url(request.url)) return std::unexpected(*bad);  // never retried
    int attempt = 0;
    while (true) {
      Request signed_request = request;
      sign(signed_request);
      const bool last = idempotent == Idempotent::No || attempt >= options_.max_retries;
      auto r = perform(signed_request, last);
      if (r) r->attempts = attempt + 1;
      if (idempotent == Idempotent::No || attempt >= options_.max_retries || !should_retry(r)) return r;
      backoff(attempt++);
    }
  }

  // Refuses plain-HTTP URLs unless `allow_http` is set; refuses every other scheme.
  std::optional<TransportError> check_url(std::string_view url) const;

  // For tests: holds this process's pool lock, as a thread taking or giving back a handle does.
  std::unique_lock<std::mutex> lock_pool_for_testing();

 private:
  struct CurlHandle;
  // `last`: no retry follows, so a retryable error answer keeps its (bounded) body.
  std::expected<Response, TransportError> perform(const Request& request, bool last);
  static bool should_retry(const std::expected<Response, TransportError>& r);
  void backoff(int attempt) const;

  // The idle handles of one process.
  struct Pool {
    std::mutex mutex;  // guards idle
    std::vector<std::unique_ptr<CurlHandle>> idle;
  };

  std::unique_ptr<CurlHandle> take_handle();
  void give_back(std::unique_ptr<CurlHandle> handle);

  HttpOptions options_;
  runtime::PerProcess<Pool> pool_;
};

// Percent-encodes everything but the RFC 3986 unreserved characters (and '/' when
// `keep_slash`).
std::string uri_encode(std::string_view text, bool keep_slash);
// Decodes %XX escapes (and nothing else); malformed escapes are copied unchanged.
std::string uri_decode(std::string_view text);
// The name=value pairs of a query string, decoded (`uri_decode`), in order. Empty pieces are
// skipped; a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace velkor::platform::objstore::http
