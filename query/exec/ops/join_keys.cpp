// The join keys: evaluation and the bucket text numbers share when they may be equal.
#include "query/exec/ops/join_keys.h"

#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/eval.h"

namespace velkor::query::ops {

namespace {

// Widening an integer to double makes 1 and 1.0 give one text. Large integers that round to the
// same double then share a bucket, and join_keys_equal decides between them.
std::string bucket_text(const RuntimeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue(static_cast<double>(*i)).key_string();
  // -0.0 == 0.0 holds, so either zero is written as 0.0.
  if (const auto* d = v.get_if<double>()) return RuntimeValue(*d == 0.0 ? 0.0 : *d).key_string();
  return v.key_string();
}

}  // namespace

ExecResult<JoinKeys> eval_join_keys(const OpContext& w, const std::vector<KeyPair>& pairs, bool first,
                                    const Row& row) {
  JoinKeys k;
  for (const auto& [a, b] : pairs) {
    auto v = eval(w, first ? a : b, row);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) k.has_null = true;
    k.bucket += bucket_text(*v);
    // Without a separator, neighbouring texts could run together: ab, c against a, bc.
    k.bucket.push_back('\x1f');
    k.values.push_back(std::move(*v));
  }
  return k;
}

bool join_keys_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  // `b` must be at least as long as `a`; two empty lists match.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!expr::values_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace velkor::query::ops
