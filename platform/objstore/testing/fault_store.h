// FaultInjectingStore: an ObjectStoreClient that forwards to another one and fails, or runs a
// hook before, chosen calls — the tool for proving that a failure at any step of a protocol
// (bootstrap, claim, commit, flush) loses no acknowledged write.
//
// Usage:
//   auto inner = std::make_shared<InMemoryObjectStore>();
//   auto store = std::make_shared<FaultInjectingStore>(inner);
//   store->add_rule({.op = FaultOp::Put, .key_contains = "current.json",
//                    .action = FaultAction::FailBefore});      // the next pointer put fails
//   store->add_rule({.op = FaultOp::Put, .put_mode = PutMode::Create, .skip = 2,
//                    .action = FaultAction::FailAfter});       // the 3rd create-only put is
//                                                              // applied, then reported failed
//   store->add_rule({.op = FaultOp::Get, .action = FaultAction::Hook,
//                    .hook = [&] { other_writer_runs_now(); }});  // interleave another writer
//
// A rule matches a call by operation, by put mode (puts only) and by a substring of the key
// (`from` for copies, the first key for delete_many; an empty pattern matches every key). The
// first `skip` matching calls pass untouched; the next `times` matching calls get the action;
// later ones pass again. Rules are tried in the order they were added; the first rule whose
// window covers the call acts, and every rule that matches counts the call.
//
// Actions:
//   FailBefore  the call never reaches the inner store; the caller gets `error`.
//   FailAfter   the inner store performs the call, then the caller gets `error` (a reply lost
//               after the write landed, as when a process dies right after the request).
//   Hook        `hook` runs on the calling thread, then the call proceeds. A hook that blocks
//               stalls the call (for instance on a latch a test releases later).
// The default error is a generic store error whose source says "injected fault"; a rule may
// give any error (for instance a NotFound or Precondition kind).
//
// Thread-safe: rules and counters are guarded by one mutex, released while the inner call or a
// hook runs, so a hook may call the same store again.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore {

enum class FaultOp : uint8_t { Put, PutMultipart, Get, GetRanges, DeleteMany, List, ListWithDelimiter, Copy };

enum class FaultAction : uint8_t { FailBefore, FailAfter, Hook };

struct FaultRule {
  FaultOp op = FaultOp::Put;
  std::optional<PutMode> put_mode;  // puts only; any mode when absent
  std::string key_contains;         // empty: every key
  uint64_t skip = 0;                // matching calls that pass before the action applies
  uint64_t times = 1;               // matching calls that get the action; max() for all
  FaultAction action = FaultAction::FailBefore;
  std::optional<ObjectStoreError> error;  // FailBefore / FailAfter; generic when absent
  std::function<void()> hook;             // Hook

  static constexpr uint64_t kAlways = std::numeric_limits<uint64_t>::max();
};

class FaultInjectingStore final : public ObjectStoreClient {
 public:
  explicit FaultInjectingStore(ObjectStorePtr inner);

  void add_rule(FaultRule rule);
  void clear_rules();
  // Calls of `op` seen so far (whatever happened to them).
  uint64_t calls(FaultOp op) const;
  // Calls that a rule failed so far.
  uint64_t injected() const;

  std::string to_string() const override;
  std::string debug_string() const override;
  Result<PutResult> put(std::string_view key, Bytes payload, const PutOptions& options) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view key) override;
  using ObjectStoreClient::get;
  Result<GetResult> get(std::string_view key, const GetOptions& options) override;
  Result<std::vector<Bytes>> get_ranges(std::string_view key, const std::vector<ByteRange>& ranges) override;
  Result<void> delete_many(const std::vector<std::string>& keys) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix) override;
  Result<ListResult> list_with_delimiter(std::string_view prefix) override;
  Result<void> copy(std::string_view from, std::string_view to, bool create_only) override;

 private:
  struct Decision {
    std::optional<FaultAction> action;
    ObjectStoreError error;
    std::function<void()> hook;
  };
  Decision decide(FaultOp op, std::string_view key, std::optional<PutMode> mode);

  // Runs `call` under the decision for (op, key, mode).
  template <typename T, typename F>
  Result<T> run(FaultOp op, std::string_view key, std::optional<PutMode> mode, F&& call);

  struct RuleState {
    FaultRule rule;
    uint64_t seen = 0;
  };

  ObjectStorePtr inner_;
  mutable std::mutex mu_;  // guards rules_, calls_, injected_
  std::vector<RuleState> rules_;
  uint64_t calls_[8] = {};
  uint64_t injected_ = 0;
};

}  // namespace velkor::platform::objstore
