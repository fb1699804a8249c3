// Small helpers shared by the parser's source files.
#pragma once

#include <expected>
#include <string_view>

#include "query/parser/errors.h"

namespace velkor::query::parse_util {

// Passes the error of a failed step up unchanged.
template <class T>
std::unexpected<ParseError> fail(ParseResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// True when `s` equals `lower` (all lower-case ASCII) with ASCII letters of `s` in either case.
inline bool ascii_iequals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace velkor::query::parse_util
