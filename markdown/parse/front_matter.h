// Front matter: the YAML block a note may open with, between two "---" lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::markdown::parse {

struct FrontMatterSplit {
  std::optional<std::string_view> yaml;  // absent when the note has no front matter
  std::string_view body;
};

// A note has front matter only when its text begins exactly with "---\n" or "---\r\n" (no byte-
// order mark, no white space) and a later line, with its trailing White_Space removed, is
// exactly "---". The YAML text lies between the two lines; the body follows the closing line.
// Without a closing line the body is the whole text.
FrontMatterSplit split_front_matter(std::string_view text);

// The YAML text with every top-level entry whose key appears again later removed, together with
// its continuation lines; the last entry of each key stays where it stood. Used to read front
// matter that repeats a top-level key, which the YAML reader refuses.
std::string dedupe_top_level_keys(std::string_view yaml);

}  // namespace velkor::markdown::parse
