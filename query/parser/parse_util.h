// Small helpers shared by the parser's source files.
#pragma once

#include <expected>
#include <string_view>

#include "platform/text/ascii.h"
#include "query/parser/errors.h"

namespace velkor::query::parse_util {

// Passes the error of a failed step up unchanged.
template <class T>
std::unexpected<ParseError> fail(ParseResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

using platform::text::ascii_iequals;

}  // namespace velkor::query::parse_util
