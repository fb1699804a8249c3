// Helpers the three cloud back ends share, so that range headers, Content-Range parsing, answer
// classification and the environment's settings are read one way everywhere. Numbers in headers
// and listings are parsed strictly and a Content-Range that does not fit the request is refused,
// because an answer's sizes decide how much a get may hold.
#include "platform/objstore/cloud/cloud_common.h"

#include "platform/objstore/backend_rules.h"
#include "platform/text/ascii.h"
#include "platform/url/url.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velkor::platform::objstore::cloud {

// An empty variable counts as unset, which lets env_any pass on to its next name. The value is
// copied at once, because the buffer getenv returns belongs to the environment and may change
// later.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The order of `names` is their priority: the first non-empty one wins and later ones are not
// read.
std::optional<std::string> env_any(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = env(n)) return v;
  }
  return std::nullopt;
}

// Other text, "enabled" for example, reads as false and raises no error.
bool truthy(std::string_view value) {
  const std::string v = text::ascii_lower(value);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Trailing text is ignored, so "120 bytes" gives 120. A sign or leading space gives 0, and so does
// overflow, so a caller cannot tell a bad value from a real zero.
uint64_t leading_u64(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc{} ? v : 0;
}

// Without a range just the object_body mark is set. A bounded range must not end before its start,
// since the lengths are unsigned.
void bound_object_body(http::Request& request, const std::optional<GetRange>& range) {
  request.object_body = true;
  if (!range) return;
  switch (range->kind) {
    case GetRange::Kind::Bounded:
      // For bytes 100 to 150 (end exclusive) this sets a length of 50. The whole_from and whole_to
      // positions cover a server that ignores the range and answers with the whole object.
      request.range_length = range->b - range->a;
      request.whole_from = range->a;
      request.whole_to = range->b;
      break;
    case GetRange::Kind::Suffix:
      // A whole object answers a suffix only when it is no longer than the suffix.
      request.range_length = range->a;
      request.whole_to = range->a;
      break;
    case GetRange::Kind::From: break;  // up to the object's end: its stated length bounds it
  }
}

std::string range_header(const GetRange& range) {
  switch (range.kind) {
    // The header's last position is inclusive while `b` is exclusive: a=0, b=100 becomes
    // "bytes=0-99". With b=0 the subtraction would wrap, hence the need for a non-empty range.
    case GetRange::Kind::Bounded: return fmt::format("bytes={}-{}", range.a, range.b - 1);
    case GetRange::Kind::From: return fmt::format("bytes={}-", range.a);
    case GetRange::Kind::Suffix: return fmt::format("bytes=-{}", range.a);
  }
  return {};
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  uint64_t a = 0, b = 0, total = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto r1 = std::from_chars(p, end, a);
  if (r1.ec != std::errc{} || r1.ptr == end || *r1.ptr != '-') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, b);
  if (r2.ec != std::errc{} || r2.ptr == end || *r2.ptr != '/') return std::nullopt;
  auto r3 = std::from_chars(r2.ptr + 1, end, total);
  // The total must run to the end of the text, so trailing characters are refused. Since b is
  // below total, the b + 1 that follows cannot overflow.
  if (r3.ec != std::errc{} || r3.ptr != end || b < a || b >= total) return std::nullopt;
  return ContentRange{a, b + 1, total};
}

// The object's size is not known yet, so the largest possible one is used and the resolved range
// is thrown away; what matters here is whether resolving fails.
Result<void> precheck_range(std::string_view store, std::string_view key, const std::optional<GetRange>& range) {
  auto r = resolve_get_range(store, key, range, UINT64_MAX);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

bool metadata_only(const GetOptions& options) {
  if (options.head) return true;
  if (!options.range) return false;
  const GetRange& r = *options.range;
  // A bounded range that ends before its start also counts here, so this test does not replace
  // precheck_range. Open-ended ranges are not caught, because whether they select bytes depends on
  // the object's size.
  return (r.kind == GetRange::Kind::Bounded && r.b <= r.a) || (r.kind == GetRange::Kind::Suffix && r.a == 0);
}

// Any status but 206 is read as a whole-object answer, so failed answers must be sorted out before
// this call.
Result<RangedBody> ranged_body(std::string_view store, std::string_view key, const std::optional<GetRange>& range,
                               const http::Response& response) {
  if (response.status == 206) {
    auto cr = response.header("content-range");
    auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
    // The body must be as long as the header claims, or bytes would be missing from or added to
    // the range that is reported.
    if (!parsed || parsed->end - parsed->start != response.body.size()) {
      return std::unexpected(ObjectStoreError::generic(
          std::string(store), fmt::format("get {}: partial answer without a matching Content-Range", key)));
    }
    // The server's range is trusted only when it is the asked one: callers read the bytes as
    // that range.
    auto wanted = resolve_get_range(store, key, range, parsed->total);
    // The asked range is resolved against the total the server stated, since a suffix has no
    // absolute positions until the size is known.
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    if (wanted->start != parsed->start || wanted->end != parsed->end) {
      return std::unexpected(ObjectStoreError::generic(
          std::string(store), fmt::format("get {}: partial answer holds bytes {}..{}, asked {}..{}", key,
                                          parsed->start, parsed->end, wanted->start, wanted->end)));
    }
    return RangedBody{parsed->total, {parsed->start, parsed->end}, response.body};
  }
  // A whole object, read only as far as the range needs (http::Request::whole_to): a cut answer's
  // size is the length it states.
  const uint64_t held_end = response.body_offset + response.body.size();
  // An answer read to its end gives the size by where its bytes stop. A cut one does not: with
  // body_offset 100 and 50 bytes held, held_end is 150 while the object may state 1000, so the
  // stated length is needed.
  const std::optional<uint64_t> size = response.cut ? response.content_length() : held_end;
  if (!size) {
    return std::unexpected(ObjectStoreError::generic(
        std::string(store), fmt::format("get {}: answer cut at the asked range states no length", key)));
  }
  auto wanted = resolve_get_range(store, key, range, *size);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  // This check must come before the slice below: its unsigned offset would wrap if the asked start
  // lay before the first byte held.
  if (wanted->start < response.body_offset || wanted->end > held_end) {
    return std::unexpected(ObjectStoreError::generic(
        std::string(store), fmt::format("get {}: whole-object answer read as bytes {}..{} of {}, asked {}..{}", key,
                                        response.body_offset, held_end, *size, wanted->start, wanted->end)));
  }
  // Positions in the object become positions in the body by taking off body_offset: start 100 with
  // offset 100 slices from 0.
  return RangedBody{*size, *wanted, response.body.slice(wanted->start - response.body_offset, wanted->size())};
}

std::string describe_status(const http::Response& response, std::string_view detail) {
  if (detail.empty()) return fmt::format("HTTP {}", response.status);
  return fmt::format("HTTP {} ({})", response.status, detail);
}

// `what` serves as the name of the missing object on a 404 and as the prefix of the message on
// other failures. Redirects and 304 are failures here too.
Result<http::Response> require_success(std::string_view store, std::string_view what, http::Response response,
                                       ErrorDetail detail) {
  if (response.status >= 200 && response.status < 300) return response;
  if (response.status == 404) {
    return std::unexpected(ObjectStoreError::not_found(std::string(store), std::string(what), detail(response)));
  }
  return std::unexpected(ObjectStoreError::generic(
      std::string(store), fmt::format("{}: {}", what, describe_status(response, detail(response)))));
}

// Either half may be absent: an endpoint that does not parse or has no host is left out, and with
// no credentials text either the note is empty.
std::string connection_note(std::string_view endpoint, std::string_view credentials) {
  std::string note;
  // Rebuilt from its parts, so that no user info, query or fragment of the URL comes along.
  if (auto parts = url::parse_url(endpoint); parts && !parts->host.empty()) {
    note = fmt::format("Endpoint tried: {}://{}", parts->scheme, parts->host);
    if (!parts->port.empty()) note += ":" + parts->port;
    if (parts->path != "/") note += parts->path;
    note += ".";
  }
  if (!credentials.empty()) {
    if (!note.empty()) note += " ";
    note += credentials;
  }
  return note;
}

// The error kind is generic even for a timeout; callers tell the two apart by `timed_out`.
ObjectStoreError transport_error(std::string_view store, std::string_view what, const http::TransportError& e,
                                 std::string note) {
  ObjectStoreError out = ObjectStoreError::generic(std::string(store), fmt::format("{}: {}", what, e.message));
  out.timed_out = e.timed_out;
  out.note = std::move(note);
  return out;
}

ObjectStoreError put_status_error(std::string_view store, std::string_view key, PutMode mode,
                                  const http::Response& response, std::string_view detail) {
  // 409 is S3's ConditionalRequestConflict: another conditional write on the key won.
  bool lost = response.status == 412 || response.status == 409;
  // In a mode other than Create or Update, 409 and 412 stay generic errors, as the put set no
  // condition that could be lost.
  if (mode == PutMode::Create && lost) {
    return ObjectStoreError::already_exists(std::string(store), std::string(key), describe_status(response, detail));
  }
  // A 404 fails an update's condition because the object expected to be there is gone. For a
  // create it stays generic.
  if (mode == PutMode::Update && (lost || response.status == 404)) {
    return ObjectStoreError::precondition(std::string(store), std::string(key), describe_status(response, detail));
  }
  return ObjectStoreError::generic(std::string(store),
                                   fmt::format("put {}: {}", key, describe_status(response, detail)));
}

Result<ObjectMeta> current_for_update(ObjectStoreClient& store, std::string_view store_name, std::string_view key,
                                      const PutOptions& options) {
  auto current = store.head(key);
  if (!current) {
    // Only absence is judged further; other failures of the head request go back unchanged, so an
    // outage is not mistaken for a lost condition.
    if (current.error().kind != ObjectStoreError::Kind::NotFound) return current;
    // The check runs against no e-tag and no version first, so that its own error is reported if
    // it has one. If it passes, the update still fails, because there is nothing to update.
    auto held = check_update_condition(store_name, key, options, std::nullopt, std::nullopt);
    if (!held) return std::unexpected(std::move(held.error()));
    return std::unexpected(ObjectStoreError::precondition(std::string(store_name), std::string(key), "object is absent"));
  }
  auto held = check_update_condition(store_name, key, options, current->e_tag, current->version);
  if (!held) return std::unexpected(std::move(held.error()));
  return current;
}

Result<PutCondition> etag_put_condition(ObjectStoreClient& store, std::string_view store_name, std::string_view key,
                                        const PutOptions& options, std::string_view noun) {
  PutCondition out;
  if (options.mode == PutMode::Create) {
    out.headers.push_back({"If-None-Match", "*"});
    // A resend after a lost answer could meet the object its own first attempt wrote and report a
    // conflict for a put that succeeded.
    out.idempotent = http::Idempotent::No;
    return out;
  }
  if (options.mode != PutMode::Update) return out;
  std::optional<std::string> if_match = options.expected_e_tag;
  if (options.expected_version) {
    // The version is checked on the current object, whose e-tag then pins the write.
    auto current = current_for_update(store, store_name, key, options);
    if (!current) return std::unexpected(std::move(current.error()));
    // The e-tag just read replaces the expected one, which current_for_update was given to check.
    // If another writer changes the object between that read and the put, the e-tag no longer
    // matches and the put is refused.
    if_match = current->e_tag;
    if (!if_match) {
      return std::unexpected(
          ObjectStoreError::generic(std::string(store_name), fmt::format("put {}: the {} has no e-tag", key, noun)));
    }
  }
  // An update with neither expectation reaches this point without an e-tag: it sends no condition
  // and stays retryable.
  if (if_match) {
    out.headers.push_back({"If-Match", *if_match});
    out.idempotent = http::Idempotent::No;
  }
  return out;
}

Result<void> PageTokens::accept(std::string_view store, std::string_view prefix, const std::string& token,
                               size_t entries) {
  // `entries` is a running total, so a page brought something only if the total grew. Call this
  // once per page, or the idle count runs ahead.
  idle_ = entries > entries_ ? 0 : idle_ + 1;
  entries_ = entries;
  if (idle_ >= kMaxIdleRounds) {
    return std::unexpected(ObjectStoreError::generic(
        std::string(store), fmt::format("list {}: {} pages in a row without an entry", prefix, kMaxIdleRounds)));
  }
  // insert reports false for a token already in the set, which catches longer cycles (A, B, A) as
  // well as an immediate repeat.
  if (seen_.insert(token).second) return {};
  return std::unexpected(
      ObjectStoreError::generic(std::string(store), fmt::format("list {}: the server repeated a page token", prefix)));
}

// Chunks are kept apart and joined when a part is taken. Empty ones are dropped, so the chunk list
// is empty exactly when size_ is 0.
void PartBuffer::append(const Bytes& bytes) {
  if (bytes.empty()) return;
  chunks_.push_back(bytes);
  size_ += bytes.size();
}

Bytes PartBuffer::concat() {
  // A single chunk is handed back without being joined into a new vector. Both paths empty the
  // buffer and reset size_, which must stay the sum of the chunk sizes.
  if (chunks_.size() == 1) {
    Bytes only = chunks_.front();
    chunks_.clear();
    size_ = 0;
    return only;
  }
  std::vector<uint8_t> all;
  all.reserve(size_);
  for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
  chunks_.clear();
  size_ = 0;
  return Bytes(std::move(all));
}

std::optional<Bytes> PartBuffer::take_full() {
  // The zero test matters when min_part is 0: without it an empty buffer would go on to the
  // rounding below.
  if (size_ < min_part_ || size_ == 0) return std::nullopt;
  // Rounds down to a multiple of align_, which must not be 0. With min_part 8, align 4 and 10
  // bytes buffered, 8 are taken and 2 stay. The part holds all that fits, not just min_part bytes.
  uint64_t take = size_ / align_ * align_;
  // Fewer bytes than one alignment unit stay buffered. This return has to precede concat, which
  // empties the buffer.
  if (take == 0) return std::nullopt;
  Bytes all = concat();
  // The tail goes back as the first chunk, ahead of later appends, which keeps the byte order
  // across parts.
  if (take < all.size()) append(all.slice(take, all.size() - take));
  return all.slice(0, take);
}

// Neither the minimum size nor the alignment applies here, so this suits the last part; the buffer
// is empty afterwards.
Bytes PartBuffer::take_rest() { return concat(); }

}  // namespace velkor::platform::objstore::cloud
