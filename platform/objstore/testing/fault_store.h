// FaultInjectingStore: an ObjectStoreClient that forwards to another one and fails, damages, or
// runs a hook before, chosen calls — the tool for proving that a failure at any step of a
// protocol (bootstrap, claim, commit, flush) loses no acknowledged write.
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
//   store->add_rule({.op = FaultOp::Put, .key_contains = ".parquet",
//                    .action = FaultAction::Tear, .tear_at = 100});  // only 100 bytes land
//   store->add_rule({.op = FaultOp::PutMultipart, .action = FaultAction::Drop});
//                                                  // the upload is acknowledged, nothing stored
//   store->add_rule({.op = FaultOp::PutPart, .skip = 1});  // the 2nd part of an upload fails
//   store->add_rule({.op = FaultOp::CompleteMultipart,
//                    .action = FaultAction::FailAfter});  // completed, reply lost
//
// A rule matches a call by operation, by put mode (puts only) and by a substring of the key
// (`from` for copies, the first key for delete_many, the upload's key for parts and completion;
// an empty pattern matches every key). The first `skip` matching calls pass untouched; the next
// `times` matching calls get the action; later ones pass again. Rules are tried in the order they
// were added; the first rule whose window covers the call acts, and every rule that matches
// counts the call.
//
// Actions:
//   FailBefore  the call never reaches the inner store; the caller gets `error`.
//   FailAfter   the inner store performs the call, then the caller gets `error` (a reply lost
//               after the write landed, as when a process dies right after the request).
//   Hook        `hook` runs on the calling thread, then the call proceeds. A hook that blocks
//               stalls the call (for instance on a latch a test releases later).
//   Tear        writes only (Put, PutMultipart, PutPart): the object is stored cut after its
//               first `tear_at` bytes (whole when shorter). The caller is told the write
//               succeeded; when the rule gives `error`, the caller gets that error instead (a
//               process that died mid-upload). On PutMultipart the cut applies to the completed
//               object, on PutPart to the one part.
//   Drop        writes only (Put, PutMultipart, PutPart, CompleteMultipart): the caller is told
//               the write succeeded, but nothing is stored (a store that lost an acknowledged
//               write). On PutMultipart and CompleteMultipart the upload is aborted at completion
//               and nothing is stored; on PutPart the one part is left out.
//   A Tear or Drop rule on any other operation matches and counts calls but does nothing.
// The default error is a generic store error whose source says "injected fault"; a rule may
// give any error (for instance a NotFound or Precondition kind).
//
// Multipart uploads: FaultOp::PutMultipart is the call that starts an upload (its Fail actions
// fail the start; Tear and Drop are decided there and apply to the whole upload); PutPart and
// CompleteMultipart are the upload's own calls, matched by the upload's key.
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

enum class FaultOp : uint8_t {
  Put,
  PutMultipart,
  PutPart,
  CompleteMultipart,
  Get,
  GetRanges,
  DeleteMany,
  List,
  ListWithDelimiter,
  Copy,
};
inline constexpr size_t kFaultOpCount = 10;

enum class FaultAction : uint8_t { FailBefore, FailAfter, Hook, Tear, Drop };

struct FaultRule {
  FaultOp op = FaultOp::Put;
  std::optional<PutMode> put_mode;  // puts only; any mode when absent
  std::string key_contains;         // empty: every key
  uint64_t skip = 0;                // matching calls that pass before the action applies
  uint64_t times = 1;               // matching calls that get the action; max() for all
  FaultAction action = FaultAction::FailBefore;
  std::optional<ObjectStoreError> error;  // FailBefore / FailAfter / Tear; generic when absent
  std::function<void()> hook;             // Hook
  uint64_t tear_at = 0;                   // Tear: bytes of the object that are stored

  static constexpr uint64_t kAlways = std::numeric_limits<uint64_t>::max();
};

class FaultInjectingStore final : public ObjectStoreClient {
 public:
  explicit FaultInjectingStore(ObjectStorePtr inner);

  void add_rule(FaultRule rule);
  void clear_rules();
  // Calls of `op` seen so far (whatever happened to them).
  uint64_t calls(FaultOp op) const;
  // Calls that a rule failed, tore or dropped so far.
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

  // What a rule decided for one call; used by the store's multipart uploads too.
  struct Decision {
    std::optional<FaultAction> action;
    ObjectStoreError error;
    bool custom_error = false;  // the rule gave `error`
    std::function<void()> hook;
    uint64_t tear_at = 0;
  };
  Decision decide(FaultOp op, std::string_view key, std::optional<PutMode> mode);

 private:
  // Runs `call` under the decision for (op, key, mode); Tear and Drop are the caller's to apply.
  template <typename T, typename F>
  Result<T> run(const Decision& d, F&& call);

  struct RuleState {
    FaultRule rule;
    uint64_t seen = 0;
  };

  ObjectStorePtr inner_;
  mutable std::mutex mu_;  // guards rules_, calls_, injected_
  std::vector<RuleState> rules_;
  uint64_t calls_[kFaultOpCount] = {};
  uint64_t injected_ = 0;
};

}  // namespace velkor::platform::objstore
