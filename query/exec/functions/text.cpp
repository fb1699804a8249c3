// Text functions: trim, ltrim, rtrim, tolower, toupper, left, right, substring, replace, split.
// Positions and lengths count characters (Unicode scalar values), never bytes.
#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/text/utf8.h"
#include "platform/text/white_space.h"
#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(platform::text::decode_utf8(s).length);
    ++n;
  }
  return n;
}

std::size_t char_offset(std::string_view s, std::uint64_t k) {
  std::size_t offset = 0;
  for (std::uint64_t i = 0; i < k && offset < s.size(); ++i) {
    offset += platform::text::decode_utf8(s.substr(offset)).length;
  }
  return offset;
}

namespace {

EvalResult trimmed(const RuntimeValue& v, bool start, bool end) {
  const std::string* s = v.get_if<std::string>();
  if (s == nullptr) return RuntimeValue();
  std::string_view t = *s;
  if (start) t = platform::text::trim_white_space_start(t);
  if (end) t = platform::text::trim_white_space_end(t);
  return RuntimeValue(std::string(t));
}

template <class Map>
EvalResult case_mapped(const RuntimeValue& v, Map map) {
  const std::string* s = v.get_if<std::string>();
  if (s == nullptr) return RuntimeValue();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(*s);
  map(u);
  std::string out;
  u.toUTF8String(out);
  return RuntimeValue(std::move(out));
}

// The integer argument checks shared by left, right and substring: NULL gives none (the result
// is NULL), another kind fails with the integer message, a negative value with `negative`.
std::expected<std::optional<std::uint64_t>, ExecError> count_arg(const RuntimeValue& v, std::string_view label,
                                                                 std::string_view negative, const Call& call) {
  if (v.is_null()) return std::nullopt;
  const auto* i = v.get_if<std::int64_t>();
  if (i == nullptr) {
    return std::unexpected(call.error(fmt::format("{} expects an integer, got {}", label, v.type_name())));
  }
  if (*i < 0) return std::unexpected(call.error(fmt::format("{}: {} must be non-negative", label, negative)));
  return static_cast<std::uint64_t>(*i);
}

EvalResult left_or_right(Args& args, const Call& call, bool left) {
  const std::string_view label = left ? "left(string, length)" : "right(string, length)";
  const auto shape_error = [&] { return call.error(fmt::format("{} expects a string and an integer", label)); };
  if (args.size() != 2) return std::unexpected(shape_error());
  if (args[0].is_null()) return RuntimeValue();
  const std::string* s = args[0].get_if<std::string>();
  if (s == nullptr) return std::unexpected(shape_error());
  auto length = count_arg(args[1], label, "length", call);
  if (!length) return std::unexpected(std::move(length.error()));
  if (!*length) return RuntimeValue();
  if (left) return RuntimeValue(s->substr(0, char_offset(*s, **length)));
  const std::size_t n = char_count(*s);
  if (**length >= n) return RuntimeValue(*s);
  return RuntimeValue(s->substr(char_offset(*s, n - **length)));
}

}  // namespace

EvalResult trim(RuntimeValue& v, const Call&) { return trimmed(v, true, true); }
EvalResult ltrim(RuntimeValue& v, const Call&) { return trimmed(v, true, false); }
EvalResult rtrim(RuntimeValue& v, const Call&) { return trimmed(v, false, true); }

EvalResult to_lower(RuntimeValue& v, const Call&) {
  // The root locale's full mapping, the final sigma included.
  return case_mapped(v, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}
EvalResult to_upper(RuntimeValue& v, const Call&) {
  return case_mapped(v, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

EvalResult left(Args& args, const Call& call) { return left_or_right(args, call, true); }
EvalResult right(Args& args, const Call& call) { return left_or_right(args, call, false); }

EvalResult substring(Args& args, const Call& call) {
  constexpr std::string_view label = "substring(string, start[, length])";
  const auto shape_error = [&] { return call.error(fmt::format("{} expects a string and integer offsets", label)); };
  if (args.empty()) return std::unexpected(shape_error());
  if (args[0].is_null()) return RuntimeValue();
  if (args.size() == 1 || args.size() > 3) return std::unexpected(shape_error());
  const std::string* s = args[0].get_if<std::string>();
  if (s == nullptr) return std::unexpected(shape_error());
  auto start = count_arg(args[1], label, "start", call);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!*start) return RuntimeValue();
  const std::size_t from = char_offset(*s, **start);
  if (args.size() == 2) return RuntimeValue(s->substr(from));
  auto length = count_arg(args[2], label, "length", call);
  if (!length) return std::unexpected(std::move(length.error()));
  if (!*length) return RuntimeValue();
  // Counted from `from`, so start + length never has to be formed (it could overflow).
  const std::size_t to = from + char_offset(std::string_view(*s).substr(from), **length);
  return RuntimeValue(s->substr(from, to - from));
}

EvalResult replace(Args& args, const Call& call) {
  const auto shape_error = [&] { return call.error("replace(string, search, replacement) expects three strings"); };
  if (args.size() != 3) return std::unexpected(shape_error());
  for (const RuntimeValue& a : args) {
    if (a.is_null()) return RuntimeValue();
  }
  for (const RuntimeValue& a : args) {
    if (a.kind() != RuntimeValue::Kind::String) return std::unexpected(shape_error());
  }
  const std::string& s = *args[0].get_if<std::string>();
  const std::string& search = *args[1].get_if<std::string>();
  const std::string& with = *args[2].get_if<std::string>();
  // The matches: every non-overlapping occurrence from the left; the empty text matches before
  // every character and at the end.
  std::vector<std::pair<std::size_t, std::size_t>> matches;  // (offset, length)
  if (search.empty()) {
    for (std::size_t at = 0;; at += platform::text::decode_utf8(std::string_view(s).substr(at)).length) {
      matches.emplace_back(at, 0);
      if (at >= s.size()) break;
    }
  } else {
    for (std::size_t at = s.find(search); at != std::string::npos; at = s.find(search, at + search.size())) {
      matches.emplace_back(at, search.size());
    }
  }
  // The result's size, checked before it is built: a long replacement of many matches could
  // otherwise ask for more memory than exists.
  const std::uint64_t removed = matches.size() * search.size();
  const std::uint64_t added = saturating_product(matches.size(), with.size());
  const std::uint64_t total = added > UINT64_MAX - s.size() ? UINT64_MAX : s.size() - removed + added;
  if (auto ok = call.budget.charge(text_weight(total)); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(total);
  std::size_t pos = 0;
  for (const auto& [at, len] : matches) {
    out.append(s, pos, at - pos);
    out += with;
    pos = at + len;
  }
  out.append(s, pos);
  return RuntimeValue(std::move(out));
}

EvalResult split(Args& args, const Call& call) {
  const auto shape_error = [&] { return call.error("split(string, delimiter) expects two strings"); };
  if (args.size() != 2) return std::unexpected(shape_error());
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue();
  const std::string* s = args[0].get_if<std::string>();
  const std::string* delim = args[1].get_if<std::string>();
  if (s == nullptr || delim == nullptr) return std::unexpected(shape_error());
  // At most one piece per byte (and one more): charge the most it can build.
  if (auto ok = call.budget.charge(s->size() + 1 + text_weight(s->size())); !ok) {
    return std::unexpected(ok.error());
  }
  ValueList out;
  if (delim->empty()) {
    std::string_view rest = *s;
    while (!rest.empty()) {
      std::size_t len = platform::text::decode_utf8(rest).length;
      out.emplace_back(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    return RuntimeValue(std::move(out));
  }
  std::size_t pos = 0;
  for (std::size_t at = s->find(*delim); at != std::string::npos; at = s->find(*delim, pos)) {
    out.emplace_back(std::string_view(*s).substr(pos, at - pos));
    pos = at + delim->size();
  }
  out.emplace_back(std::string_view(*s).substr(pos));
  return RuntimeValue(std::move(out));
}

}  // namespace velkor::query::expr::fn
