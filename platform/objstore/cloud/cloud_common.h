// Pieces the S3, GCS and Azure back ends share: range headers, the environment, response
// classification and the part buffer of multipart uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/objstore/cloud/http.h"
#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore::cloud {

// The value of an environment variable; nullopt when unset or empty.
std::optional<std::string> env(const char* name);
// The first of `names` that is set.
std::optional<std::string> env_any(std::initializer_list<const char*> names);
// True for "1", "true", "yes", "on" in any letter case.
bool truthy(std::string_view value);

// The number that a size field or header starts with (Content-Length, a listing's size); 0
// when it starts with no digit or does not fit in 64 bits.
uint64_t leading_u64(std::string_view text);

// "bytes=a-b" for a get range. `Bounded` ranges must not be empty.
std::string range_header(const GetRange& range);
// Marks `request` as a get of an object's bytes, whose answer holds at most the asked range (or
// the whole object's stated length): see http::Request.
void bound_object_body(http::Request& request, const std::optional<GetRange>& range);

struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  uint64_t total = 0;
};
// Parses "bytes a-b/total"; nullopt when the text has another form or b is not below total.
std::optional<ContentRange> parse_content_range(std::string_view text);

// Refuses a range that no object can satisfy (a bounded range ending before its start)
// before any request is sent.
Result<void> precheck_range(std::string_view store, std::string_view key, const std::optional<GetRange>& range);

// True when the get needs no bytes: a head request, or a range that selects none (an empty
// bounded range, a zero-byte suffix). Such gets are answered from the object's metadata.
bool metadata_only(const GetOptions& options);

// The whole-object size, the returned range and the bytes of a 200 / 206 answer to a get of
// `range`. A 200 answer carries the whole object (a server may ignore a range), read only up to
// the range's end when the request was bounded by `bound_object_body`: it is cut to the asked
// range here, and the asked range must lie within what was read. A 206 answer must hold exactly
// the asked range.
struct RangedBody {
  uint64_t size = 0;
  ByteRange range;
  Bytes bytes;
};
Result<RangedBody> ranged_body(std::string_view store, std::string_view key, const std::optional<GetRange>& range,
                               const http::Response& response);

// A short, secret-free description of a failed answer: "HTTP 403 (AccessDenied: ...)".
std::string describe_status(const http::Response& response, std::string_view detail);

// An answer as a result: 2xx passes, 404 is NotFound, every other status the store's generic
// error. `detail` is the store's reading of its error body (only called on a failure).
using ErrorDetail = std::string (*)(const http::Response&);
Result<http::Response> require_success(std::string_view store, std::string_view what, http::Response response,
                                       ErrorDetail detail);

// The note of a request that got no answer: "Endpoint tried: <endpoint>." with the endpoint
// rebuilt from its scheme, host, port and path (a URL's user info and query may carry a key, a
// signature or a token), then `credentials`, the store's word on missing credentials (empty when
// it has some).
std::string connection_note(std::string_view endpoint, std::string_view credentials);

// The error of a request that got no answer. `what` names the operation and key; `note`
// (connection_note) becomes the error's note, never part of its text.
ObjectStoreError transport_error(std::string_view store, std::string_view what, const http::TransportError& e,
                                 std::string note = {});

// What a failed answer to a put means for the interface: create-only loses with
// AlreadyExists, a conditional update with Precondition; other answers are generic.
ObjectStoreError put_status_error(std::string_view store, std::string_view key, PutMode mode,
                                  const http::Response& response, std::string_view detail);

// For an update that a store cannot condition on every expectation in one request: reads the
// current object's metadata through `store.head`, checks the expectations against it (an absent
// object holds none) and returns that metadata, whose e-tag or generation the write then pins
// so that it lands only on the very object checked here.
Result<ObjectMeta> current_for_update(ObjectStoreClient& store, std::string_view store_name, std::string_view key,
                                      const PutOptions& options);

// The conditional headers of a put on a store that conditions writes on the e-tag only (S3,
// Azure), and whether the put may be retried. Create-only sends If-None-Match: *; an update
// sends If-Match with the expected e-tag or, when a version is expected, with the e-tag of the
// current object found to hold it (`current_for_update`). A conditional put is sent once.
// `noun` names the stored thing in the error of a current object without an e-tag.
struct PutCondition {
  std::vector<http::Header> headers;
  http::Idempotent idempotent = http::Idempotent::Yes;
};
Result<PutCondition> etag_put_condition(ObjectStoreClient& store, std::string_view store_name, std::string_view key,
                                        const PutOptions& options, std::string_view noun);

// Rounds of a server-driven loop (listing pages, rewrite steps) that may bring nothing new
// before the loop gives up: servers may answer an empty page now and then, never forever.
inline constexpr int kMaxIdleRounds = 100;

// The page tokens of one listing. A token the server hands out a second time would repeat
// pages forever, and fresh tokens on pages that bring no entry could go on forever: `accept`
// refuses the first, and the kMaxIdleRounds-th page in a row that brought no entry.
// `entries` is the count of objects and prefixes listed so far.
class PageTokens {
 public:
  Result<void> accept(std::string_view store, std::string_view prefix, const std::string& token, size_t entries);

 private:
  std::set<std::string> seen_;
  size_t entries_ = 0;
  int idle_ = 0;
};

// Collects the bytes handed to `put_part` and cuts them into parts of at least `min_part`
// bytes (cloud stores refuse small parts other than the last one). With `align` > 1 a full part
// is a multiple of `align` bytes and the rest stays buffered.
class PartBuffer {
 public:
  explicit PartBuffer(uint64_t min_part, uint64_t align = 1) : min_part_(min_part), align_(align) {}
  void append(const Bytes& bytes);
  // A full part when at least `min_part` bytes are buffered.
  std::optional<Bytes> take_full();
  // Whatever is left (possibly empty).
  Bytes take_rest();
  uint64_t buffered() const { return size_; }

 private:
  Bytes concat();
  uint64_t min_part_;
  uint64_t align_;
  std::vector<Bytes> chunks_;
  uint64_t size_ = 0;
};

}  // namespace velkor::platform::objstore::cloud
