// The in-memory store, used by tests and by memory:// URIs. It follows the same rules as the
// other back ends (backend_rules.h), gives every write a fresh e-tag from a counter so that a
// replaced object never shows an old e-tag, and does conditional puts under the exclusive lock so
// they are atomic.
#include "platform/objstore/memory_store.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/objstore/backend_rules.h"

namespace velkor::platform::objstore {

namespace {

// Keeps each object as one map entry inside a `State` that the store and its multipart uploads
// share. Puts and completed uploads go through `State::write`, which takes the exclusive lock and
// calls `write_locked`; a copy takes that lock itself and calls `write_locked` directly. Gets and
// listings hold the shared lock while they read the map. Keys and prefixes are checked before any
// lock is taken.
constexpr std::string_view kStore = "InMemory";

// Wall-clock time, which can step backwards or repeat, so change detection rests on the e-tag and
// not on this value.
int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Entry {
  Bytes data;
  std::string e_tag;
  int64_t last_modified_micros = 0;
};

ObjectMeta meta_of(const std::string& key, const Entry& e) {
  return ObjectMeta{key, e.data.size(), e.last_modified_micros, e.e_tag, std::nullopt};
}

}  // namespace

// The transparent comparator lets `find` and `lower_bound` take a string_view without building a
// string, and the map's sorted order is what `list` relies on.
struct InMemoryObjectStore::State {
  std::shared_mutex mutex;  // guards `objects` and `next_e_tag`
  std::map<std::string, Entry, std::less<>> objects;
  uint64_t next_e_tag = 1;

  // Requires the exclusive lock.
  Result<PutResult> write_locked(std::string_view key, Bytes payload, const PutOptions& options) {
    auto it = objects.find(key);
    if (options.mode == PutMode::Create && it != objects.end()) {
      return std::unexpected(ObjectStoreError::already_exists(std::string(kStore), std::string(key)));
    }
    if (options.mode == PutMode::Update) {
      // Stays empty when the key is absent, so the condition check can tell a missing object from
      // one with a different e-tag.
      std::optional<std::string> current;
      if (it != objects.end()) current = it->second.e_tag;
      if (auto ok = check_update_condition(kStore, key, options, current, std::nullopt); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    // Reached only once the mode's checks have passed, so a refused put uses up no number: the
    // first successful write gets "1", the next "2", whichever keys they touch.
    Entry entry{std::move(payload), std::to_string(next_e_tag++), now_micros()};
    // Copies the e-tag out before `entry` is moved into the map on the next line.
    PutResult result{entry.e_tag, std::nullopt};
    objects.insert_or_assign(std::string(key), std::move(entry));
    return result;
  }

  // The mutex is not recursive, so code already holding it must call `write_locked` instead.
  Result<PutResult> write(std::string_view key, Bytes payload, const PutOptions& options) {
    std::unique_lock lock(mutex);
    return write_locked(key, std::move(payload), options);
  }
};

namespace {

// Parts gather in a buffer private to the upload, so readers see nothing until `complete` writes
// them as one object. The buffer and the flag have no lock of their own.
class InMemoryUpload final : public MultipartUpload {
 public:
  InMemoryUpload(std::shared_ptr<InMemoryObjectStore::State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}

  Result<void> put_part(Bytes part) override {
    if (auto ok = require_open(); !ok) return ok;
    data_.insert(data_.end(), part.begin(), part.end());
    return {};
  }

  Result<PutResult> complete() override {
    if (auto ok = require_open(); !ok) return std::unexpected(std::move(ok.error()));
    // Set before the buffer is moved out, so a later `put_part` or `complete` gets an error
    // instead of working on an emptied buffer.
    finished_ = true;
    return state_->write(key_, Bytes(std::move(data_)), PutOptions::overwrite());
  }

  // Skips the open check, so repeating it succeeds; after `complete` it also succeeds and leaves
  // the written object in place.
  Result<void> abort() override {
    finished_ = true;
    data_.clear();
    return {};
  }

  std::string debug_string() const override { return "InMemoryUpload { key: \"" + key_ + "\" }"; }

 private:
  Result<void> require_open() const {
    if (!finished_) return {};
    return std::unexpected(ObjectStoreError::generic(std::string(kStore), "multipart upload of " + key_ + " already finished"));
  }

  // Shared ownership keeps the map alive if the store is destroyed while the upload is open.
  std::shared_ptr<InMemoryObjectStore::State> state_;
  std::string key_;
  std::vector<uint8_t> data_;
  bool finished_ = false;
};

}  // namespace

InMemoryObjectStore::InMemoryObjectStore() : state_(std::make_shared<State>()) {}
InMemoryObjectStore::~InMemoryObjectStore() = default;

std::string InMemoryObjectStore::to_string() const { return std::string(kStore); }
std::string InMemoryObjectStore::debug_string() const { return "InMemory"; }

Result<PutResult> InMemoryObjectStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  return state_->write(key, std::move(payload), options);
}

Result<std::unique_ptr<MultipartUpload>> InMemoryObjectStore::put_multipart(std::string_view key) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_unique<InMemoryUpload>(state_, std::string(key));
}

Result<GetResult> InMemoryObjectStore::get(std::string_view key, const GetOptions& options) {
  if (auto ok = require_key(kStore, key); !ok) return std::unexpected(std::move(ok.error()));
  std::shared_lock lock(state_->mutex);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) {
    return std::unexpected(ObjectStoreError::not_found(std::string(kStore), std::string(key)));
  }
  const Entry& e = it->second;
  GetResult out{meta_of(it->first, e), ByteRange{0, e.data.size()}, {}};
  // A head request returns here, before the range is resolved, so it ignores `options.range` and
  // reports the whole object's range with no bytes.
  if (options.head) return out;
  auto range = resolve_get_range(kStore, key, options.range, e.data.size());
  if (!range) return std::unexpected(std::move(range.error()));
  out.range = *range;
  // `slice` takes a start and a length: a resolved range of 2..5 becomes slice(2, 3).
  out.bytes = e.data.slice(range->start, range->size());
  return out;
}

Result<void> InMemoryObjectStore::delete_many(const std::vector<std::string>& keys) {
  // Checks the whole batch before deleting, so one bad key leaves every object in place.
  for (const auto& key : keys) {
    if (auto ok = require_key(kStore, key); !ok) return ok;
  }
  std::unique_lock lock(state_->mutex);
  for (const auto& key : keys) state_->objects.erase(key);
  return {};
}

Result<std::vector<ObjectMeta>> InMemoryObjectStore::list(std::string_view prefix) {
  if (auto ok = require_prefix(kStore, prefix); !ok) return std::unexpected(std::move(ok.error()));
  std::shared_lock lock(state_->mutex);
  std::vector<ObjectMeta> out;
  // Matching keys are adjacent in the sorted map: with "a/1", "b/1", "b/2" and "c", the prefix
  // "b/" starts at "b/1" and stops at "c". An empty prefix walks the whole map.
  for (auto it = state_->objects.lower_bound(prefix); it != state_->objects.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(meta_of(it->first, it->second));
  }
  return out;
}

Result<ListResult> InMemoryObjectStore::list_with_delimiter(std::string_view prefix) {
  return delimited_listing(*this, prefix);
}

Result<void> InMemoryObjectStore::copy(std::string_view from, std::string_view to, bool create_only) {
  if (auto ok = require_key(kStore, from); !ok) return ok;
  if (auto ok = require_key(kStore, to); !ok) return ok;
  // Held from the lookup to the write, so the source cannot be replaced or deleted in between.
  std::unique_lock lock(state_->mutex);
  auto it = state_->objects.find(from);
  if (it == state_->objects.end()) {
    return std::unexpected(ObjectStoreError::not_found(std::string(kStore), std::string(from)));
  }
  // The payload is a by-value copy of the source's `Bytes`, so copying a key onto itself works and
  // just gives it a new e-tag and time; with `create_only` it fails as already existing.
  auto written = state_->write_locked(to, it->second.data, create_only ? PutOptions::create() : PutOptions::overwrite());
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace velkor::platform::objstore
