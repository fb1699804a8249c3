/*
 * Checks how names turn into note keys and keys into ids. Tables feed single names to slugify and
 * wikilink inner texts to link_target, and compare the exact bytes that come back. The last test
 * ties the steps together: spellings that share a slug must share an id, which is what lets a link
 * find its note.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "markdown/parse/slug.h"
#include "platform/hash/blake3.h"

namespace velkor::markdown::parse {
namespace {

TEST(Slugify, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  My Note -- 2024_draft  ", "my-note-2024-draft"},
      {"Hello__World", "hello-world"},
      {"a.b", "a.b"},
      {"x / y!", "x-/-y!"},
      {"", ""},
      {"---", ""},
      {" -_ _- ", ""},
      {"a\tb", "a-b"},
      {"a\u00A0b", "a-b"},
      {"a\u3000b", "a-b"},
      {"a\u2028b", "a-b"},
      {"\u00C4rger", "\u00E4rger"},
      {"\u03A3\u03A3", "\u03C3\u03C3"},        // no final-sigma form
      {"\u0130x", "i\u0307x"},                 // full mapping, two characters
      {"#!'()+", "#!'()+"},
      {"Note 😀", "note-😀"},
      {"trailing - ", "trailing"},
      {"a\xFF" "b", "a\uFFFD" "b"},            // invalid UTF-8 passes as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(slugify(c.in), c.want);
  }
  EXPECT_EQ(slugify("My Note"), slugify("my_note"));
  EXPECT_EQ(slugify("MY-NOTE"), "my-note");
}

// None is expected whenever nothing is left to slug: "Folder/" is empty after its last slash, and
// "---" is all separators. A ".md" suffix and percent escapes are kept, as neither is treated
// specially in a wikilink.
TEST(LinkTarget, Table) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Folder/Sub/My Note|shown", "my-note"},
      {"Note#Intro", "note"},
      {"Note#^block", "note"},
      {"a|b|c", "a"},
      {"a#b|c", "a"},
      {"#Intro", std::nullopt},
      {"Folder/", std::nullopt},
      {"---", std::nullopt},
      {"   |x", std::nullopt},
      {"a\\b", "a\\b"},
      {"Note.md", "note.md"},
      {"My%20Note", "my%20note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(link_target(c.in), c.want);
  }
}

TEST(NoteId, FirstSixteenDigestBytes) {
  const auto digest = platform::hash::blake3(std::string_view("my-note"));
  EXPECT_EQ(note_id("my-note"), core::NodeId::from_bytes(digest.data()));
  // The empty key still has an id of its own.
  EXPECT_NE(note_id(""), note_id("a"));
  EXPECT_EQ(note_id(slugify("My Note")), note_id(slugify("MY_NOTE")));
}

}  // namespace
}  // namespace velkor::markdown::parse
