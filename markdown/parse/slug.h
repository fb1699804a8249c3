// Note keys: the one normalisation of note names, aliases and link targets.
//
// Keys are compared as exact byte strings everywhere else in the loader; everything that makes
// two spellings of a name meet happens here, once, when a key is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/node_id.h"

namespace velkor::markdown::parse {

// The key of a name: trimmed; each run of White_Space, "-" and "_" becomes one "-" (none before
// the first kept character, none at the end); every other character is replaced by its full
// lower-case mapping, one character at a time and without context (capital sigma is always small
// sigma, U+0130 becomes "i" + U+0307). Invalid UTF-8 sequences pass as U+FFFD. May be empty.
std::string slugify(std::string_view text);

// The key a wikilink's inner text names: the part before the first "|", then before the first
// "#", trimmed, then after the last "/", slugged. None when that is empty.
std::optional<std::string> link_target(std::string_view inner);

// The node id of a key: the first 16 bytes of the key's BLAKE3 digest, in digest order.
core::NodeId note_id(std::string_view key);

}  // namespace velkor::markdown::parse
