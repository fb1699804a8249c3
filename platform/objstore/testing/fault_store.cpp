#include "platform/objstore/testing/fault_store.h"

namespace velkor::platform::objstore {

FaultInjectingStore::FaultInjectingStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}

void FaultInjectingStore::add_rule(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(rule), 0});
}

void FaultInjectingStore::clear_rules() {
  std::lock_guard lock(mu_);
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
  Decision d{std::nullopt, ObjectStoreError::generic(inner_->to_string(), "injected fault"), {}};
  for (auto& rs : rules_) {
    const FaultRule& r = rs.rule;
    if (r.op != op) continue;
    if (r.put_mode && (!mode || *r.put_mode != *mode)) continue;
    if (!r.key_contains.empty() && key.find(r.key_contains) == std::string_view::npos) continue;
    uint64_t n = rs.seen++;
    if (d.action || n < r.skip || n - r.skip >= r.times) continue;
    d.action = r.action;
    if (r.error) d.error = *r.error;
    d.hook = r.hook;
    if (r.action != FaultAction::Hook) ++injected_;
  }
  return d;
}

template <typename T, typename F>
Result<T> FaultInjectingStore::run(FaultOp op, std::string_view key, std::optional<PutMode> mode, F&& call) {
  Decision d = decide(op, key, mode);
  if (!d.action) return call();
  switch (*d.action) {
    case FaultAction::FailBefore: return std::unexpected(std::move(d.error));
    case FaultAction::FailAfter: {
      auto result = call();
      (void)result;
      return std::unexpected(std::move(d.error));
    }
    case FaultAction::Hook:
      if (d.hook) d.hook();
      return call();
  }
  return call();
}

Result<PutResult> FaultInjectingStore::put(std::string_view key, Bytes payload, const PutOptions& options) {
  return run<PutResult>(FaultOp::Put, key, options.mode, [&] { return inner_->put(key, payload, options); });
}

Result<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(std::string_view key) {
  return run<std::unique_ptr<MultipartUpload>>(FaultOp::PutMultipart, key, std::nullopt,
                                               [&] { return inner_->put_multipart(key); });
}

Result<GetResult> FaultInjectingStore::get(std::string_view key, const GetOptions& options) {
  return run<GetResult>(FaultOp::Get, key, std::nullopt, [&] { return inner_->get(key, options); });
}

Result<std::vector<Bytes>> FaultInjectingStore::get_ranges(std::string_view key, const std::vector<ByteRange>& ranges) {
  return run<std::vector<Bytes>>(FaultOp::GetRanges, key, std::nullopt,
                                 [&] { return inner_->get_ranges(key, ranges); });
}

Result<void> FaultInjectingStore::delete_many(const std::vector<std::string>& keys) {
  std::string_view first = keys.empty() ? std::string_view() : std::string_view(keys.front());
  return run<void>(FaultOp::DeleteMany, first, std::nullopt, [&] { return inner_->delete_many(keys); });
}

Result<std::vector<ObjectMeta>> FaultInjectingStore::list(std::string_view prefix) {
  return run<std::vector<ObjectMeta>>(FaultOp::List, prefix, std::nullopt, [&] { return inner_->list(prefix); });
}

Result<ListResult> FaultInjectingStore::list_with_delimiter(std::string_view prefix) {
  return run<ListResult>(FaultOp::ListWithDelimiter, prefix, std::nullopt,
                         [&] { return inner_->list_with_delimiter(prefix); });
}

Result<void> FaultInjectingStore::copy(std::string_view from, std::string_view to, bool create_only) {
  return run<void>(FaultOp::Copy, from, std::nullopt, [&] { return inner_->copy(from, to, create_only); });
}

}  // namespace velkor::platform::objstore
