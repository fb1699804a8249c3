// Arithmetic, concatenation and regular-expression matching. Integer overflow wraps instead of
// failing, as the query language's integers do; integer division and modulo by zero are errors
// rather than undefined behaviour; every concatenation is charged to the evaluation budget, so
// repeatedly doubling a text or a list ends at the cap instead of exhausting memory.
#include "query/exec/expr/operators.h"

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text/float_text.h"
#include "query/exec/expr/regex_cache.h"

namespace velkor::query::expr {
namespace {

using K = RuntimeValue::Kind;

bool is_number(const RuntimeValue& v) { return v.kind() == K::Integer || v.kind() == K::Float; }

double as_double(const RuntimeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  return *v.get_if<double>();
}

ExecError cannot_apply(std::string_view op, const RuntimeValue& l, const RuntimeValue& r, Span span) {
  return ExecError::eval(fmt::format("cannot apply `{}` between {} and {}", op, l.type_name(), r.type_name()),
                         span);
}

ExecError division_by_zero(Span span) { return ExecError::eval("integer division by zero", span); }

bool is_integer_zero(const RuntimeValue& v) {
  const auto* i = v.get_if<std::int64_t>();
  return i != nullptr && *i == 0;
}

// The shared shape of "-", "*": integers wrap, numbers go to floats, nothing else is taken.
template <class IntOp, class FloatOp>
EvalResult arithmetic(std::string_view op, const RuntimeValue& l, const RuntimeValue& r, Span span,
                      IntOp int_op, FloatOp float_op) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    return RuntimeValue(int_op(*l.get_if<std::int64_t>(), *r.get_if<std::int64_t>()));
  }
  if (is_number(l) && is_number(r)) return RuntimeValue(float_op(as_double(l), as_double(r)));
  return std::unexpected(cannot_apply(op, l, r, span));
}

// The text of one side of a `+` with a text: the side itself when it is a text, else its
// text made in `scratch` (the text of a number, or the debug text of a list or map, which is
// charged once made: its size is only known then, and it is of the order of the value's own).
std::expected<std::string_view, ExecError> text_side(const RuntimeValue& v, std::string& scratch,
                                                     ValueBudget& budget) {
  if (const std::string* s = v.get_if<std::string>()) return *s;
  scratch = value_to_string(v);
  if (auto ok = budget.charge(text_weight(scratch.size()), text_bytes(scratch.size())); !ok) {
    return std::unexpected(ok.error());
  }
  return scratch;
}

}  // namespace

std::string value_to_string(const RuntimeValue& v) {
  switch (v.kind()) {
    case K::Bool:
      return *v.get_if<bool>() ? "true" : "false";
    case K::Integer:
      return fmt::format("{}", *v.get_if<std::int64_t>());
    case K::Float: {
      double d = *v.get_if<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      auto sd = platform::text::shortest_digits(d);
      std::string out = std::signbit(d) ? "-" : "";
      const std::string& digits = sd.digits;
      if (d == 0) return out + "0";
      // digits d1...dn with d1 at 10^E.
      const int e = sd.exponent;
      const int n = static_cast<int>(digits.size());
      if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
      } else if (e + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
      } else {
        out += digits.substr(0, static_cast<std::size_t>(e + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(e + 1));
      }
      return out;
    }
    case K::String:
      return *v.get_if<std::string>();
    default:
      return v.debug_string();
  }
}

EvalResult add(const RuntimeValue& l, const RuntimeValue& r, Span span, ValueBudget& budget) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    return RuntimeValue(wrapping_add(*l.get_if<std::int64_t>(), *r.get_if<std::int64_t>()));
  }
  if (is_number(l) && is_number(r)) return RuntimeValue(as_double(l) + as_double(r));
  if (l.kind() == K::String || r.kind() == K::String) {
    // A text side is read in place; the other side's text is made first, so the joined text
    // is charged and built once.
    std::string scratch_l, scratch_r;
    const auto a = text_side(l, scratch_l, budget);
    if (!a) return std::unexpected(a.error());
    const auto b = text_side(r, scratch_r, budget);
    if (!b) return std::unexpected(b.error());
    const std::uint64_t n = a->size() + b->size();
    if (auto ok = budget.charge(text_weight(n), text_bytes(n)); !ok) return std::unexpected(ok.error());
    std::string text;
    text.reserve(n);
    text.append(*a).append(*b);
    return RuntimeValue(std::move(text));
  }
  if (l.kind() == K::List && r.kind() == K::List) {
    const ValueList& a = *l.get_if<ValueList>();
    const ValueList& b = *r.get_if<ValueList>();
    std::uint64_t bytes = list_bytes(a.size() + b.size());
    for (const ValueList* side : {&a, &b}) {
      for (const RuntimeValue& v : *side) bytes += copy_bytes(v) - sizeof(RuntimeValue);
    }
    if (auto ok = budget.charge(value_weight(l) + value_weight(r), bytes); !ok) return std::unexpected(ok.error());
    ValueList out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return RuntimeValue(std::move(out));
  }
  return std::unexpected(cannot_apply("+", l, r, span));
}

EvalResult subtract(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  return arithmetic("-", l, r, span, wrapping_sub, [](double a, double b) { return a - b; });
}

EvalResult multiply(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  return arithmetic("*", l, r, span, wrapping_mul, [](double a, double b) { return a * b; });
}

EvalResult divide(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (is_integer_zero(r)) return std::unexpected(division_by_zero(span));
  return arithmetic(
      "/", l, r, span,
      [](std::int64_t a, std::int64_t b) {
        // The least integer divided by -1 overflows; it wraps to itself like "*" would.
        if (b == -1) return wrapping_sub(0, a);
        return a / b;
      },
      [](double a, double b) { return a / b; });
}

EvalResult remainder(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && is_integer_zero(r)) return std::unexpected(division_by_zero(span));
  return arithmetic(
      "%", l, r, span,
      [](std::int64_t a, std::int64_t b) -> std::int64_t {
        if (b == -1) return 0;  // a % -1 is 0; the least integer % -1 would trap
        std::int64_t t = a % b;
        if (t >= 0) return t;
        // t + |b| lies in (0, |b|) and fits, even for the least integer as b.
        std::uint64_t abs_b = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + abs_b);
      },
      [](double a, double b) { return std::fmod(a, b); });
}

EvalResult power(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (is_number(l) && is_number(r)) return RuntimeValue(std::pow(as_double(l), as_double(r)));
  return std::unexpected(cannot_apply("^", l, r, span));
}

EvalResult regex_match(const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx) {
  const auto* text = l.get_if<std::string>();
  const auto* pattern = r.get_if<std::string>();
  if (text == nullptr || pattern == nullptr) return RuntimeValue();
  auto compiled = ctx.regex_cache().get(*pattern);
  if (auto* err = std::get_if<std::string>(&compiled)) {
    return std::unexpected(
        ExecError::eval(fmt::format("invalid regular expression `{}`: {}", *pattern, *err), span));
  }
  const auto& re = std::get<std::shared_ptr<const re2::RE2>>(compiled);
  return RuntimeValue(re2::RE2::PartialMatch(*text, *re));
}

}  // namespace velkor::query::expr
