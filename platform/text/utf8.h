// UTF-8 well-formedness (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace velkor::platform::text {

bool is_valid_utf8(std::string_view s);

}  // namespace velkor::platform::text
