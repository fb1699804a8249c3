// Text functions: trim, ltrim, rtrim, tolower, toupper, left, right, substring, replace, split.
// Positions and lengths count characters (Unicode scalar values), never bytes.
#include <algorithm>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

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

EvalResult trimmed(const RuntimeValue& v, bool start, bool end, const Call& call) {
  const std::string* s = v.get_if<std::string>();
  if (s == nullptr) return RuntimeValue();
  std::string_view t = *s;
  if (start) t = platform::text::trim_white_space_start(t);
  if (end) t = platform::text::trim_white_space_end(t);
  if (auto ok = charge_text(t.size(), call); !ok) return std::unexpected(ok.error());
  return RuntimeValue(std::string(t));
}

// The root locale's full case mapping (the final sigma included), UTF-8 to UTF-8.
using CaseMapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

// Opened when the library is loaded, not at a first use that a fork could catch half-way in
// another thread (ICU's own set-up included); never closed.
const UCaseMap* const kRootCaseMap = [] {
  UErrorCode status = U_ZERO_ERROR;
  return ucasemap_open("", 0, &status);
}();

// The mapped text is measured first, charged, then written once: no UTF-16 copy of the text
// and no growing buffer. Ill-formed sequences are first replaced by U+FFFD, as decoding the text
// would.
EvalResult case_mapped(const RuntimeValue& v, CaseMapping map, const Call& call) {
  const std::string* s = v.get_if<std::string>();
  if (s == nullptr) return RuntimeValue();
  std::string lossy;
  std::string_view text = *s;
  if (!platform::text::is_valid_utf8(text)) {
    if (auto ok = charge_text(text.size() * 3, call); !ok) return std::unexpected(ok.error());
    lossy = platform::text::utf8_lossy(text);
    text = lossy;
  }
  // ICU counts in 32 bits: a longer text is refused as a result too large to build.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (auto ok = charge_text(UINT64_MAX, call); !ok) return std::unexpected(ok.error());
  }
  const UCaseMap* csm = kRootCaseMap;
  if (csm == nullptr) return RuntimeValue();
  const auto length = static_cast<std::int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t size = map(csm, nullptr, 0, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return RuntimeValue();
  if (auto ok = charge_text(static_cast<std::uint64_t>(size), call); !ok) return std::unexpected(ok.error());
  std::string out(static_cast<std::size_t>(size), '\0');
  status = U_ZERO_ERROR;
  map(csm, out.data(), size, text.data(), length, &status);
  if (U_FAILURE(status)) return RuntimeValue();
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
  std::size_t from = 0, to = s->size();
  if (left) {
    to = char_offset(*s, **length);
  } else {
    const std::size_t n = char_count(*s);
    if (**length < n) from = char_offset(*s, n - **length);
  }
  if (from == 0 && to == s->size()) return std::move(args[0]);  // the whole text: this call's own copy
  if (auto ok = charge_text(to - from, call); !ok) return std::unexpected(ok.error());
  return RuntimeValue(s->substr(from, to - from));
}

}  // namespace

EvalResult trim(RuntimeValue& v, const Call& call) { return trimmed(v, true, true, call); }
EvalResult ltrim(RuntimeValue& v, const Call& call) { return trimmed(v, true, false, call); }
EvalResult rtrim(RuntimeValue& v, const Call& call) { return trimmed(v, false, true, call); }

EvalResult to_lower(RuntimeValue& v, const Call& call) { return case_mapped(v, ucasemap_utf8ToLower, call); }
EvalResult to_upper(RuntimeValue& v, const Call& call) { return case_mapped(v, ucasemap_utf8ToUpper, call); }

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
  std::size_t to = s->size();
  if (args.size() == 3) {
    auto length = count_arg(args[2], label, "length", call);
    if (!length) return std::unexpected(std::move(length.error()));
    if (!*length) return RuntimeValue();
    // Counted from `from`, so start + length never has to be formed (it could overflow).
    to = from + char_offset(std::string_view(*s).substr(from), **length);
  }
  if (from == 0 && to == s->size()) return std::move(args[0]);  // the whole text: this call's own copy
  if (auto ok = charge_text(to - from, call); !ok) return std::unexpected(ok.error());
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
  // every character and at the end. They are counted first, so the result's size is known and
  // charged before anything is built (a long replacement of many matches could otherwise ask
  // for more memory than exists), and the result is then written once.
  const std::string_view text = s;
  std::uint64_t matches = 0;
  if (search.empty()) {
    matches = char_count(text) + 1;
  } else {
    for (std::size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size())) ++matches;
  }
  if (matches == 0) return std::move(args[0]);  // the text itself: this call's own copy
  const std::uint64_t removed = matches * search.size();  // at most s.size()
  const std::uint64_t added = saturating_product(matches, with.size());
  const std::uint64_t total = added > UINT64_MAX - s.size() ? UINT64_MAX : s.size() - removed + added;
  if (auto ok = charge_text(total, call); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(total);
  if (search.empty()) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t len = platform::text::decode_utf8(rest).length;
      out += with;
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    out += with;
    return RuntimeValue(std::move(out));
  }
  std::size_t pos = 0;
  for (std::size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, pos)) {
    out.append(text.substr(pos, at - pos));
    out += with;
    pos = at + search.size();
  }
  out.append(text.substr(pos));
  return RuntimeValue(std::move(out));
}

EvalResult split(Args& args, const Call& call) {
  const auto shape_error = [&] { return call.error("split(string, delimiter) expects two strings"); };
  if (args.size() != 2) return std::unexpected(shape_error());
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue();
  const std::string* s = args[0].get_if<std::string>();
  const std::string* delim = args[1].get_if<std::string>();
  if (s == nullptr || delim == nullptr) return std::unexpected(shape_error());
  // The pieces are found twice: once to weigh the list, once to build it.
  const std::string_view text = *s, d = *delim;
  return text_list(call, [&](auto piece) {
    if (d.empty()) {
      for (std::string_view rest = text; !rest.empty();) {
        const std::size_t len = platform::text::decode_utf8(rest).length;
        piece(rest.substr(0, len));
        rest.remove_prefix(len);
      }
      return;
    }
    std::size_t pos = 0;
    for (std::size_t at = text.find(d); at != std::string_view::npos; at = text.find(d, pos)) {
      piece(text.substr(pos, at - pos));
      pos = at + d.size();
    }
    piece(text.substr(pos));
  });
}

}  // namespace velkor::query::expr::fn
