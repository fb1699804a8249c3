/*
 * Wraps an object store and makes selected calls fail, lose data or run a hook. Each store
 * operation first asks decide, which counts the call and picks a rule under mu_, then returns a
 * self-contained Decision. run carries out the failures and hooks around the inner call with the
 * lock released, while put and the upload class shorten or discard data themselves. put_multipart
 * passes its decision to the upload it returns, and that upload comes back to decide for every
 * part and for completion.
 */
#include "platform/objstore/testing/fault_store.h"

#include <algorithm>

namespace velkor::platform::objstore {

namespace {

bool is_damage(const std::optional<FaultAction>& a) {
  return a == FaultAction::Tear || a == FaultAction::Drop;
}

// An upload of the fault store: its parts and completion pass through the store's rules, and a
// Tear or Drop decided when the upload started applies to every part.
class FaultUpload final : public MultipartUpload {
 public:
  // Keeps a reference to the store, so the store must outlive its uploads.
  FaultUpload(FaultInjectingStore& store, std::string key, std::unique_ptr<MultipartUpload> inner,
              FaultInjectingStore::Decision start)
      : store_(store), key_(std::move(key)), inner_(std::move(inner)), start_(std::move(start)) {}

  Result<void> put_part(Bytes part) override {
    // Asked before the upload-wide fault is applied, so parts are counted and matched even when
    // the whole upload is being dropped.
    auto d = store_.decide(FaultOp::PutPart, key_, std::nullopt);
    if (start_.action == FaultAction::Drop) part = Bytes();
    if (start_.action == FaultAction::Tear) {
      // With tear_at 100 and parts of 60 bytes, the first is kept whole, the second has room for
      // 100 - 60 = 40, and later ones become empty.
      uint64_t room = start_.tear_at > offset_ ? start_.tear_at - offset_ : 0;
      part = part.slice(0, static_cast<size_t>(std::min<uint64_t>(room, part.size())));
    }
    // Advances by what the upload-wide cut kept, before the part's own fault, so tearing or
    // dropping one part does not move that cut.
    offset_ += part.size();
    if (d.action == FaultAction::Drop) part = Bytes();
    if (d.action == FaultAction::Tear) part = part.slice(0, static_cast<size_t>(std::min<uint64_t>(d.tear_at, part.size())));
    if (d.action == FaultAction::FailBefore) return std::unexpected(std::move(d.error));
    if (d.action == FaultAction::Hook && d.hook) d.hook();
    Result<void> result;
    // An emptied part is not sent to the inner upload; the default result still reports success to
    // the caller.
    if (part.size() > 0) result = inner_->put_part(std::move(part));
    // The inner upload has already received the part, and its own result is hidden by the injected
    // error.
    if (d.action == FaultAction::FailAfter || (d.action == FaultAction::Tear && d.custom_error)) {
      return std::unexpected(std::move(d.error));
    }
    return result;
  }

  Result<PutResult> complete() override {
    auto d = store_.decide(FaultOp::CompleteMultipart, key_, std::nullopt);
    if (d.action == FaultAction::FailBefore) return std::unexpected(std::move(d.error));
    if (d.action == FaultAction::Hook && d.hook) d.hook();
    Result<PutResult> result = PutResult{};
    // Aborting keeps the inner upload from being completed, while the caller receives the default
    // PutResult as a success.
    if (start_.action == FaultAction::Drop || d.action == FaultAction::Drop) {
      (void)inner_->abort();
    } else {
      result = inner_->complete();
    }
    if (d.action == FaultAction::FailAfter) return std::unexpected(std::move(d.error));
    // An upload-wide tear reports its error only now, after the shortened object was completed;
    // the parts themselves were acknowledged.
    if (start_.action == FaultAction::Tear && start_.custom_error) return std::unexpected(start_.error);
    return result;
  }

  Result<void> abort() override { return inner_->abort(); }

  std::string debug_string() const override { return "FaultUpload(" + inner_->debug_string() + ")"; }

 private:
  FaultInjectingStore& store_;
  std::string key_;
  std::unique_ptr<MultipartUpload> inner_;
  FaultInjectingStore::Decision start_;
  uint64_t offset_ = 0;  // bytes of the object handed to put_part so far
};

}  // namespace

FaultInjectingStore::FaultInjectingStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}

void FaultInjectingStore::add_rule(FaultRule rule) {
  std::lock_guard lock(mu_);
  // The match count starts at 0, so skip and times ignore calls made before the rule was added.
  rules_.push_back({std::move(rule), 0});
}

void FaultInjectingStore::clear_rules() {
  std::lock_guard lock(mu_);
  // Only the rules go; the call and injection counters keep their values.
  rules_.clear();
}

uint64_t FaultInjectingStore::calls(FaultOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

uint64_t FaultInjectingStore::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

std::string FaultInjectingStore::to_string() const { return inner_->to_string(); }

std::string FaultInjectingStore::debug_string() const { return "FaultInjectingStore(" + inner_->debug_string() + ")"; }

FaultInjectingStore::Decision FaultInjectingStore::decide(FaultOp op, std::string_view key,
                                                          std::optional<PutMode> mode) {
  std::lock_guard lock(mu_);
  ++calls_[static_cast<size_t>(op)];
  Decision d{std::nullopt, ObjectStoreError::generic(inner_->to_string(), "injected fault"), false, {}, 0};
  bool writes = op == FaultOp::Put || op == FaultOp::PutMultipart || op == FaultOp::PutPart;
  for (auto& rs : rules_) {
    const FaultRule& r = rs.rule;
    if (r.op != op) continue;
    // A rule with a put mode cannot match a call that carries none, and only put passes one.
    if (r.put_mode && (!mode || *r.put_mode != *mode)) continue;
    if (!r.key_contains.empty() && key.find(r.key_contains) == std::string_view::npos) continue;
    // Counted before checking whether an earlier rule has already acted, so the windows of later
    // rules keep advancing.
    uint64_t n = rs.seen++;
    // With skip 2 and times 1, n = 0 and 1 pass, n = 2 acts since 2 - 2 < 1, and n = 3 passes.
    // Subtracting rather than adding skip to times avoids overflow when times is kAlways.
    if (d.action || n < r.skip || n - r.skip >= r.times) continue;
    // Tear and Drop damage writes only; on any other call they do nothing.
    if (is_damage(r.action) && !writes && !(op == FaultOp::CompleteMultipart && r.action == FaultAction::Drop)) continue;
    d.action = r.action;
    if (r.error) {
      d.error = *r.error;
      d.custom_error = true;
    }
    // The hook is copied so that it can run after the lock is released, even if the rules are
    // cleared meanwhile.
    d.hook = r.hook;
    d.tear_at = r.tear_at;
    if (r.action != FaultAction::Hook) ++injected_;
  }
  return d;
}

template <typename T, typename F>
Result<T> FaultInjectingStore::run(const Decision& d, F&& call) {
  if (!d.action) return call();
  switch (*d.action) {
    case FaultAction::FailBefore: return std::unexpected(d.error);
    case FaultAction::FailAfter: {
      // The inner outcome is discarded, so the caller sees the injected error whether the call
      // worked or not.
      auto result = call();
      (void)result;
      return std::unexpected(d.error);
    }
    case FaultAction::Hook:
      if (d.hook) d.hook();
      return call();
    case FaultAction::Tear:
    // These arrive only from put_multipart, where the upload must start normally because the
    // damage is done later by FaultUpload.
    case FaultAction::Drop: break;
  }
  return call();
}

Result<PutResult> FaultInjectingStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  Decision d = decide(FaultOp::Put, key, options.mode);
  // The inner store is not asked at all, so a dropped put succeeds even where its mode would have
  // been refused.
  if (d.action == FaultAction::Drop) return PutResult{};
  if (d.action == FaultAction::Tear) {
    // The minimum keeps the cut inside the payload: tear_at 100 on 40 bytes stores all 40.
    auto result = inner_->put(key, payload.slice(0, static_cast<size_t>(std::min<uint64_t>(d.tear_at, payload.size()))), options);
    if (d.custom_error) return std::unexpected(d.error);
    return result;
  }
  return run<PutResult>(d, [&] { return inner_->put(key, payload, options); });
}

Result<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(std::string_view key) {
  Decision d = decide(FaultOp::PutMultipart, key, std::nullopt);
  auto upload = run<std::unique_ptr<MultipartUpload>>(d, [&] { return inner_->put_multipart(key); });
  if (!upload) return upload;
  // Failures and hooks were used up in run; only Tear and Drop carry over to the upload.
  if (!is_damage(d.action)) d.action.reset();
  // Wrapped even when no rule acted, since rules for parts and completion can only see calls made
  // through the wrapper.
  return std::make_unique<FaultUpload>(*this, std::string(key), std::move(*upload), std::move(d));
}

Result<GetResult> FaultInjectingStore::get(std::string_view key, const GetOptions& options) {
  return run<GetResult>(decide(FaultOp::Get, key, std::nullopt), [&] { return inner_->get(key, options); });
}

Result<std::vector<Bytes>> FaultInjectingStore::get_ranges(std::string_view key, const std::vector<ByteRange>& ranges) {
  // However many ranges are requested, this counts as one call.
  return run<std::vector<Bytes>>(decide(FaultOp::GetRanges, key, std::nullopt),
                                 [&] { return inner_->get_ranges(key, ranges); });
}

Result<void> FaultInjectingStore::delete_many(const std::vector<std::string>& keys) {
  // With no keys there is nothing to search, so only rules without a key pattern can match.
  std::string_view first = keys.empty() ? std::string_view() : std::string_view(keys.front());
  return run<void>(decide(FaultOp::DeleteMany, first, std::nullopt), [&] { return inner_->delete_many(keys); });
}

Result<std::vector<ObjectMeta>> FaultInjectingStore::list(std::string_view prefix) {
  // Listings have no key, so the pattern is searched for in the prefix, not in the names returned.
  return run<std::vector<ObjectMeta>>(decide(FaultOp::List, prefix, std::nullopt), [&] { return inner_->list(prefix); });
}

Result<ListResult> FaultInjectingStore::list_with_delimiter(std::string_view prefix) {
  return run<ListResult>(decide(FaultOp::ListWithDelimiter, prefix, std::nullopt),
                         [&] { return inner_->list_with_delimiter(prefix); });
}

Result<void> FaultInjectingStore::copy(std::string_view from, std::string_view to, bool create_only) {
  // A pattern that appears only in the destination does not match.
  return run<void>(decide(FaultOp::Copy, from, std::nullopt), [&] { return inner_->copy(from, to, create_only); });
}

}  // namespace velkor::platform::objstore
