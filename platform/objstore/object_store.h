// ObjectStoreClient: the blocking interface every storage back end implements (memory, local
// directory, S3, GCS, Azure Blob), shared as std::shared_ptr<ObjectStoreClient>.
//
// Keys are '/'-separated texts relative to the store's root ("ns/wal/00000001.wal"). Calls may
// come from any thread at once; implementations keep no per-call state outside the call.
//
// Conditional writes are what the manifest's compare-and-swap stands on:
//   - PutMode::Create never replaces an existing object (AlreadyExists otherwise);
//   - PutMode::Update replaces the object only while its e-tag and version still equal the
//     expected ones (an absent expectation always holds; Precondition otherwise).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/objstore/error.h"

namespace velkor::platform::objstore {

template <typename T>
using Result = std::expected<T, ObjectStoreError>;

struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  int64_t last_modified_micros = 0;  // since the Unix epoch
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

enum class PutMode : uint8_t { Overwrite, Create, Update };

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  // For PutMode::Update: the e-tag and version the object must still have.
  std::optional<std::string> expected_e_tag;
  std::optional<std::string> expected_version;

  static PutOptions overwrite() { return {}; }
  static PutOptions create() { return {PutMode::Create, {}, {}}; }
  static PutOptions update(std::optional<std::string> e_tag, std::optional<std::string> version) {
    return {PutMode::Update, std::move(e_tag), std::move(version)};
  }
};

// The new object's e-tag and version; either may be absent.
struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// [start, end) of an object's bytes.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Which part of an object a get returns.
struct GetRange {
  enum class Kind : uint8_t { Bounded, From, Suffix };
  Kind kind = Kind::Bounded;
  uint64_t a = 0;  // Bounded: start; From: start; Suffix: byte count
  uint64_t b = 0;  // Bounded: end (exclusive)

  static GetRange bounded(uint64_t start, uint64_t end) { return {Kind::Bounded, start, end}; }
  static GetRange from(uint64_t start) { return {Kind::From, start, 0}; }
  static GetRange suffix(uint64_t count) { return {Kind::Suffix, count, 0}; }
};

struct GetOptions {
  std::optional<GetRange> range;  // whole object when absent
  bool head = false;              // metadata only, no bytes
};

struct GetResult {
  ObjectMeta meta;    // of the whole object
  ByteRange range;    // the part of the object in `bytes`
  Bytes bytes;        // empty for a head request
};

struct ListResult {
  std::vector<std::string> common_prefixes;  // each ends with '/'
  std::vector<ObjectMeta> objects;
};

// One multipart upload; parts are appended in call order. Dropping an upload that was neither
// completed nor aborted leaves no visible object.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual Result<void> put_part(Bytes part) = 0;
  virtual Result<PutResult> complete() = 0;
  virtual Result<void> abort() = 0;
  virtual std::string debug_string() const = 0;
};

class ObjectStoreClient {
 public:
  virtual ~ObjectStoreClient() = default;

  // Text form, e.g. "LocalFileObjectStore(./data)"; debug form for diagnostics.
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;

  virtual Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) = 0;
  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) = 0;

  virtual Result<GetResult> get(std::string_view key, const GetOptions& options) = 0;
  Result<GetResult> get(std::string_view key) { return get(key, GetOptions{}); }
  Result<ObjectMeta> head(std::string_view key);
  // Several ranges of one object, in the order asked. The default coalesces nearby ranges and
  // reads each coalesced range with one ranged get.
  virtual Result<std::vector<Bytes>> get_ranges(std::string_view key, const std::vector<ByteRange>& ranges);

  // Deleting an absent key succeeds.
  virtual Result<void> delete_many(const std::vector<std::string>& keys) = 0;

  // Every object whose key begins with `prefix` (all objects for an empty prefix), in key order.
  virtual Result<std::vector<ObjectMeta>> list(std::string_view prefix) = 0;
  // The default lists and keeps the keys greater than `offset`.
  virtual Result<std::vector<ObjectMeta>> list_after(std::string_view prefix, std::string_view offset);
  // One level below `prefix` (a '/'-terminated key prefix, or empty for the root).
  virtual Result<ListResult> list_with_delimiter(std::string_view prefix) = 0;

  // `create_only` fails with AlreadyExists when `to` exists.
  virtual Result<void> copy(std::string_view from, std::string_view to, bool create_only) = 0;
  // The default copies, then deletes `from`.
  virtual Result<void> rename(std::string_view from, std::string_view to, bool create_only);
};

using ObjectStorePtr = std::shared_ptr<ObjectStoreClient>;

}  // namespace velkor::platform::objstore
