// ExecError: the one error type of query execution; EvalError: an expression's failure.
//
// Every executor step, every expression evaluation and the write executor report failure with
// an ExecError. It is a plain value: it owns its texts and the wrapped StorageError and is moved
// up the call chain, never shared. Its display text (`to_string`) is what the caller sees after
// "Cypher execution error: ". All texts live in errors.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "query/ast/span.h"
#include "storage/errors.h"

namespace velkor::query {

// An evaluation failure: message and the span of the failing construct.
// Text: "EvalError: {message} at [{start}..{end})".
struct EvalError {
  std::string message;
  Span span;

  std::string to_string() const;
  friend bool operator==(const EvalError&, const EvalError&) = default;
};

class ExecError {
 public:
  // Variants in this order.
  enum class Kind : std::uint8_t { Eval, Storage, Runtime, ConstraintViolation, Timeout, RowCap };

  struct Runtime {
    std::string message;
  };
  struct ConstraintViolation {
    std::string message;
  };
  struct Timeout {};
  struct RowCap {
    std::uint64_t cap = 0;
  };
  using Variant = std::variant<EvalError, storage::StorageError, Runtime, ConstraintViolation,
                               Timeout, RowCap>;

  ExecError(EvalError e) : v_(std::move(e)) {}  // NOLINT: an evaluation failure is an ExecError

  static ExecError eval(std::string message, Span span) {
    return ExecError(EvalError{std::move(message), span});
  }
  // Wraps any storage error unchanged (the pipeline's commit failures).
  static ExecError storage(storage::StorageError e) { return ExecError(Variant(std::move(e))); }
  // A failed snapshot read: the storage timeout becomes `Timeout`, anything else `Storage`.
  static ExecError from_storage_read(storage::StorageError e);
  static ExecError runtime(std::string message) { return ExecError(Variant(Runtime{std::move(message)})); }
  static ExecError constraint_violation(std::string message) {
    return ExecError(Variant(ConstraintViolation{std::move(message)}));
  }
  // A read executor (walker, factorised) met a write operator (Create, Merge, Set, Remove, Delete).
  // The driver hands every plan with writes to the write executor, so this is seen only for a write
  // operator inside a subplan that always runs on the walker (below a join or an apply). The text
  // names the write executor's entry point as the query contract writes it.
  static ExecError write_operator_refused();
  // A read of what a node value read in part does not hold (`NodeValue::part`): a fault of the
  // plan's reads, reported rather than answered as if the node lacked it.
  static ExecError node_read_in_part(std::string_view what);
  static ExecError timeout() { return ExecError(Variant(Timeout{})); }
  static ExecError row_cap(std::uint64_t cap) { return ExecError(Variant(RowCap{cap})); }
  // A query that would hold more than its memory budget of `budget` bytes: a runtime error
  // naming the budget and the variable that sets it.
  static ExecError memory_budget(std::uint64_t budget);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "EvalError: {} at {}" | "storage: {}" | "runtime: {}" | "constraint violation: {}" |
  // "query exceeded the configured timeout" | "query exceeded the configured row cap of {}".
  std::string to_string() const;

 private:
  explicit ExecError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace velkor::query
