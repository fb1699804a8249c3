// Functions over lists and other collections: size (length), head, last, tail, reverse,
// coalesce, range.
#include <algorithm>

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {

// Text is measured in characters, so "é" (two bytes) gives 1; lists and vectors give their
// elements, maps their entries. A kind with no size, NULL included, gives NULL instead of an
// error.
EvalResult size(RuntimeValue& v, const Call&) {
  auto count = [](std::size_t n) { return RuntimeValue(static_cast<std::int64_t>(n)); };
  switch (v.kind()) {
    case RuntimeValue::Kind::String:
      return count(char_count(*v.get_if<std::string>()));
    case RuntimeValue::Kind::List:
      return count(v.get_if<ValueList>()->size());
    case RuntimeValue::Kind::Map:
      return count(v.get_if<ValueMap>()->size());
    case RuntimeValue::Kind::Vector:
      return count(v.get_if<FloatVector>()->size());
    // Elements are taken to alternate node, relationship, node, and the result counts the
    // relationships: 5 elements give 2, a single node gives 0. The empty path must be caught
    // first, since n is unsigned and n - 1 would wrap.
    case RuntimeValue::Kind::Path: {
      std::size_t n = v.get_if<Path>()->elements.size();
      if (n == 0) return RuntimeValue();
      return count((n - 1) / 2);
    }
    default:
      return RuntimeValue();
  }
}

// The list functions change their argument, which is theirs: a list shared with a binding is
// copied first, one element's copy sharing that element's payload. That copy is charged here
// (`own_list`), before it is made.
namespace {

// Three outcomes: an error when the budget refuses the copy, nullptr when v is not a list (nothing
// charged), or a pointer to a list that may be edited in place. The pointer leads into v, so
// callers finish their edits before moving v out.
std::expected<ValueList*, ExecError> own_list(RuntimeValue& v, const Call& call) {
  const auto* cow = std::get_if<Cow<ValueList>>(&v.variant());
  if (cow == nullptr) return nullptr;
  if (cow->is_shared()) {
    std::uint64_t bytes = list_bytes((*cow)->size());
    // list_bytes already counts one slot per element, so the slot is taken off each element's own
    // size to avoid charging it twice.
    for (const RuntimeValue& e : **cow) bytes += copy_bytes(e) - sizeof(RuntimeValue);
    if (auto ok = call.budget.charge(value_weight(v), bytes); !ok) return std::unexpected(ok.error());
  }
  return v.mut_if<ValueList>();
}

}  // namespace

// Only reads the list and copies one element out, so it needs neither own_list nor the budget. An
// empty list gives NULL, as does a value that is not a list.
EvalResult head(RuntimeValue& v, const Call&) {
  const ValueList* l = v.get_if<ValueList>();
  if (l == nullptr || l->empty()) return RuntimeValue();
  return l->front();
}

EvalResult last(RuntimeValue& v, const Call&) {
  const ValueList* l = v.get_if<ValueList>();
  if (l == nullptr || l->empty()) return RuntimeValue();
  return l->back();
}

// Edits the list in place: [1, 2, 3] becomes [2, 3]. Unlike head, an empty list stays an empty
// list; only a value that is not a list gives NULL.
EvalResult tail(RuntimeValue& v, const Call& call) {
  auto owned = own_list(v, call);
  if (!owned) return std::unexpected(std::move(owned.error()));
  ValueList* l = *owned;
  if (l == nullptr) return RuntimeValue();
  if (!l->empty()) l->erase(l->begin());
  return std::move(v);
}

// Lists are reversed in place. For text own_list yields nullptr without charging, so control falls
// through to the string branch, which charges for its own result.
EvalResult reverse(RuntimeValue& v, const Call& call) {
  auto owned = own_list(v, call);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (ValueList* l = *owned) {
    std::reverse(l->begin(), l->end());
    return std::move(v);
  }
  if (const std::string* s = v.get_if<std::string>()) {
    if (auto ok = charge_text(s->size(), call); !ok) return std::unexpected(ok.error());
    // The result has exactly as many bytes as the source, so it is sized once and filled from the
    // back. For "aé" (3 bytes), "a" lands at offset 2 and then the two bytes of "é" at offset 0.
    // Each character's bytes keep their order, which a plain byte reversal would break.
    std::string out(s->size(), '\0');
    std::size_t end = s->size();
    std::string_view rest = *s;
    while (!rest.empty()) {
      std::size_t len = platform::text::decode_utf8(rest).length;
      end -= len;
      out.replace(end, len, rest.substr(0, len));
      rest.remove_prefix(len);
    }
    return RuntimeValue(std::move(out));
  }
  return RuntimeValue();
}

// The first argument that is not NULL is moved out, whatever its kind; with none, or with no
// arguments at all, the result is NULL.
EvalResult coalesce(Args& args, const Call&) {
  for (RuntimeValue& a : args) {
    if (!a.is_null()) return std::move(a);
  }
  return RuntimeValue();
}

EvalResult range(Args& args, const Call& call) {
  if (args.size() != 2 && args.size() != 3) {
    return std::unexpected(call.error("range(start, end[, step]) expects two or three integers"));
  }
  // NULL passes here so that both bounds are checked for kind before NULL decides the result:
  // range(NULL, 'x') is an error, not NULL.
  auto check = [&](const RuntimeValue& v) -> std::expected<void, ExecError> {
    if (v.is_null() || v.kind() == RuntimeValue::Kind::Integer) return {};
    return std::unexpected(call.error(fmt::format("{} expects an integer, got {}", "range()", v.type_name())));
  };
  if (auto ok = check(args[0]); !ok) return std::unexpected(ok.error());
  if (auto ok = check(args[1]); !ok) return std::unexpected(ok.error());
  // Comes before the step is looked at, so a NULL bound gives NULL even when the step is zero or
  // of the wrong kind.
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue();
  std::int64_t step = 1;
  if (args.size() == 3) {
    if (args[2].is_null()) return RuntimeValue();
    if (auto ok = check(args[2]); !ok) return std::unexpected(ok.error());
    step = *args[2].get_if<std::int64_t>();
    if (step == 0) return std::unexpected(call.error("range(): step must be non-zero"));
  }
  const std::int64_t start = *args[0].get_if<std::int64_t>();
  const std::int64_t end = *args[1].get_if<std::int64_t>();
  // A step pointing away from end gives an empty list, as in range(5, 1). Past this test the
  // unsigned distance below is never negative; start == end goes on and gives one element.
  if (step > 0 ? start > end : start < end) return RuntimeValue(ValueList{});
  // Every value lies between start and end, so none overflows; the count is computed unsigned:
  // the distance fits in 64 bits and the step's magnitude too (the least step included).
  const std::uint64_t distance = step > 0 ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)
                                          : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(end);
  // Negated as unsigned because the least integer has no positive counterpart in 64 signed bits.
  const std::uint64_t magnitude = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  // range(1, 10, 4) has distance 9 and 9 / 4 = 2 steps, giving 1, 5, 9: end is included only when
  // a step lands on it.
  const std::uint64_t steps = distance / magnitude;  // count - 1, which cannot overflow
  // Must precede any use of steps + 1: over the full integer range with step 1, steps is 2^64 - 1
  // and the sum would wrap to 0, charging for no elements.
  if (steps >= call.budget.cap()) return std::unexpected(ExecError::row_cap(call.budget.cap()));
  if (auto ok = call.budget.charge(steps + 1, list_bytes(steps + 1)); !ok) return std::unexpected(ok.error());
  ValueList out;
  out.reserve(steps + 1);
  for (std::uint64_t i = 0; i <= steps; ++i) {
    // At most distance, so the product cannot wrap. range(5, 1, -2) has magnitude 2 and offsets 0,
    // 2, 4, giving 5, 3, 1.
    const std::uint64_t offset = i * magnitude;
    out.emplace_back(static_cast<std::int64_t>(step > 0 ? static_cast<std::uint64_t>(start) + offset
                                                        : static_cast<std::uint64_t>(start) - offset));
  }
  return RuntimeValue(std::move(out));
}

}  // namespace velkor::query::expr::fn
