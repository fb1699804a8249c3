// ExecError's texts and constructors, in one file so that the wording of execution errors can be
// reviewed together; a storage error keeps its own text behind the "storage: " prefix.
#include "query/exec/errors.h"

#include <fmt/format.h>

#include "query/exec/context.h"
#include "query/options.h"

namespace velkor::query {

std::string EvalError::to_string() const {
  return fmt::format("EvalError: {} at {}", message, span.to_string());
}

// A timeout inside a storage read becomes the same Timeout that check_deadline returns, so callers
// see one kind whichever side noticed the deadline. Other storage errors stay wrapped.
ExecError ExecError::from_storage_read(storage::StorageError e) {
  if (e.kind() == storage::StorageError::Kind::Timeout) return timeout();
  return storage(std::move(e));
}

ExecError ExecError::write_operator_refused() {
  return runtime("write operators require execute_write(plan, &mut WriterSession, params)");
}

ExecError ExecError::node_read_in_part(std::string_view what) {
  return runtime(fmt::format("internal error: {} of a node that was read without it", what));
}

// Built through runtime(), so the budget survives only in the message text, unlike a row cap,
// whose number is kept in a field.
ExecError ExecError::memory_budget(std::uint64_t budget) {
  return runtime(fmt::format(
      "query exceeded its memory budget of {} bytes: the rows it holds would take more; "
      "narrow the query, or raise the budget with {}",
      budget, kMemoryBudgetEnv));
}

// std::visit needs a matching overload for every alternative of v_, so a new kind of error also
// needs its text here.
std::string ExecError::to_string() const {
  struct Text {
    std::string operator()(const EvalError& e) const { return e.to_string(); }
    std::string operator()(const storage::StorageError& e) const {
      return fmt::format("storage: {}", e.to_string());
    }
    std::string operator()(const Runtime& e) const { return fmt::format("runtime: {}", e.message); }
    std::string operator()(const ConstraintViolation& e) const {
      return fmt::format("constraint violation: {}", e.message);
    }
    std::string operator()(const Timeout&) const { return "query exceeded the configured timeout"; }
    std::string operator()(const RowCap& e) const {
      // The number is whichever cap the error was made with: check_rows passes the row cap,
      // check_value_size the value cap.
      return fmt::format("query exceeded the configured row cap of {}", e.cap);
    }
  };
  return std::visit(Text{}, v_);
}

}  // namespace velkor::query
