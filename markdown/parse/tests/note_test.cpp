/*
 * Checks the path of a note from raw text to ParsedNote: splitting off the front matter, removing
 * repeated keys, then parsing the whole note. The parsing tests compare stored properties as well
 * as the derived tags, links and aliases, because tags are views into the properties and must
 * agree with them. The table test also moves and copies every note before looking at it, so wrong
 * ownership of those views shows up along with wrong parsing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/parse/front_matter.h"
#include "markdown/parse/note.h"
#include "markdown/parse/slug.h"
#include "platform/hash/blake3.h"

namespace velkor::markdown::parse {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using Keys = std::vector<std::string>;
using List = std::vector<PropertyValue>;

// Gives "<absent>" both for a missing property and for one that is not text, so a failed
// comparison prints something readable.
std::string str(const ParsedNote& n, std::string_view name) {
  const PropertyValue* v = n.properties.find(name);
  const std::string* s = v ? v->get_if<std::string>() : nullptr;
  return s ? *s : "<absent>";
}

// An absent yaml and an empty one differ: "---\n---\n" has front matter with nothing in it, while
// a lone "---\n" has none and stays body text. The opening line must be exact and first, so a
// trailing space or a byte-order mark before it rules front matter out; the closing line may have
// trailing blanks but no indentation.
TEST(SplitFrontMatter, Table) {
  const struct {
    std::string text;
    std::optional<std::string> yaml;
    std::string body;
  } cases[] = {
      {"---\na: 1\n---\nbody", "a: 1\n", "body"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1\r\n", "body"},
      {"---\na: 1\n---  \t\n", "a: 1\n", ""},
      {"---\n---\n", "", ""},
      {"---\n", std::nullopt, "---\n"},
      {"---\na: 1\n", std::nullopt, "---\na: 1\n"},
      {"\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt, "\xEF\xBB\xBF---\na: 1\n---\n"},
      {"--- \na: 1\n---\n", std::nullopt, "--- \na: 1\n---\n"},
      {"---\na: 1\n ---\nb: 2\n---\nx", "a: 1\n ---\nb: 2\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = split_front_matter(c.text);
    // Turned into an owned optional string so that both sides have one type and absent stays
    // distinct from empty.
    EXPECT_EQ(s.yaml ? std::optional<std::string>(*s.yaml) : std::nullopt, c.yaml);
    EXPECT_EQ(s.body, c.body);
  }
}

TEST(DedupeTopLevelKeys, LastEntryStaysWithItsLines) {
  // The first `a` goes together with its indented line "  x", and the last one keeps its item
  // line. The leading comment belongs to no key and stays.
  EXPECT_EQ(dedupe_top_level_keys("# c\na: 1\n  x\nb: 2\na:\n  - y\nc:d\n"), "# c\nb: 2\na:\n  - y\nc:d\n");
  EXPECT_EQ(dedupe_top_level_keys("a: 1\na: 2"), "a: 2");
}

TEST(ParseNote, FrontMatterBodyTagsAndSystemProperties) {
  const std::string text = "---\ntitle: A\ntags: [x]\n---\nHello #y";
  const ParsedNote n = parse_note("dir/My Note.md", text);
  EXPECT_EQ(n.stem, "My Note");
  EXPECT_EQ(n.key, "my-note");
  EXPECT_EQ(n.rel_path, "dir/My Note.md");
  EXPECT_EQ(n.id, note_id("my-note"));
  EXPECT_EQ(Keys(n.tags.begin(), n.tags.end()), (Keys{"x", "y"}));
  EXPECT_TRUE(n.links.empty() && n.embeds.empty() && n.aliases.empty());
  const auto digest = platform::hash::blake3(text);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  // The whole map is compared, so an unexpected extra property fails the test too.
  const PropertyMap want{{"body", "Hello #y"},     {"content_hash", hex},          {"key", "my-note"},
                         {"path", "dir/My Note.md"}, {"tags", PropertyValue(List{"x", "y"})}, {"title", "A"}};
  EXPECT_EQ(n.properties, want);

  // CRLF line ends: the same properties but the hash.
  ParsedNote crlf = parse_note("dir/My Note.md", "---\r\ntitle: A\r\ntags: [x]\r\n---\r\nHello #y");
  // The hash is taken over the raw text, so "\r\n" changes it; it is removed from both sides
  // before the rest is compared.
  EXPECT_NE(str(crlf, "content_hash"), hex);
  crlf.properties.erase("content_hash");
  PropertyMap want_crlf = want;
  want_crlf.erase("content_hash");
  EXPECT_EQ(crlf.properties, want_crlf);
}

TEST(ParseNote, Table) {
  // In the row "front-matter links last", the body gives body and y. Then `rel` comes before `up`
  // by name: x is added, y is held already, the number 3 is skipped, and parent follows. The
  // nested list under `bad` and the title add nothing.
  const struct {
    std::string name, path, text;
    PropertyMap want_subset;  // properties that must be so (Null = must be absent)
    Keys tags, links, aliases;
  } cases[] = {
      {"no closing line", "a.md", "---\ntitle: T\n", {{"body", "---\ntitle: T\n"}, {"title", "a"}}, {}, {}, {}},
      {"byte-order mark", "a.md", "\xEF\xBB\xBF---\nx: 1\n---\n", {{"x", PropertyValue()}}, {}, {}, {}},
      {"empty front matter", "a.md", "---\n---\n", {{"body", ""}, {"title", "a"}}, {}, {}, {}},
      {"title not text", "b.markdown", "---\ntitle: 42\n---\n", {{"title", "b"}}, {}, {}, {}},
      {"empty title stays", "b.md", "---\ntitle: ''\n---\n", {{"title", ""}}, {}, {}, {}},
      {"path replaced", "d/c.md", "---\npath: elsewhere\nbody: b\n---\nreal", {{"path", "d/c.md"}, {"body", "real"}}, {}, {}, {}},
      {"syntax error keeps body", "a.md", "---\na: [1, 2\n---\nbody", {{"a", PropertyValue()}, {"body", "body"}}, {}, {}, {}},
      {"tags text merged", "a.md", "---\ntags: a\n---\n#a #c", {{"tags", PropertyValue(List{"a", "c"})}}, {"a", "c"}, {}, {}},
      {"tags list merged", "a.md", "---\ntags: [a, 1, a]\n---\n#b #a",
       {{"tags", PropertyValue(List{"a", int64_t{1}, "a", "b"})}}, {"a", "b"}, {}, {}},
      {"tags number kept", "a.md", "---\ntags: 5\n---\n#b", {{"tags", int64_t{5}}}, {}, {}, {}},
      {"front-matter tag keeps #", "a.md", "---\ntags: ['#x', 'A/b']\n---\n", {}, {"#x", "A/b"}, {}, {}},
      {"aliases slugged", "a.md", "---\naliases: [Old Name, old-name, '   ']\n---\n", {}, {}, {}, {"old-name"}},
      {"alias text", "a.md", "---\naliases: The Other\n---\n", {}, {}, {}, {"the-other"}},
      {"front-matter links last", "a.md",
       "---\nup: '[[Parent]]'\nrel: ['[[X]]', '[[Y]]', 3]\nbad: [[Z]]\ntitle: '[[No]]'\n---\n[y](Y.md) [[Body]]",
       {}, {}, {"body", "y", "x", "parent"}, {}},  // front-matter links in property-name order
      {"empty file", "e.md", "", {{"body", ""}, {"title", "e"}}, {}, {}, {}},
      {"code masks links and tags", "a.md", "`[[A]] #t`\n\n```\n[[B]]\n#u\n```\n", {{"tags", PropertyValue()}}, {}, {}, {}},
      // An indented line continuing a paragraph is text: its code span masks only itself.
      {"code on an indented continuation line", "a.md", "[[x]]\n    [[y]] `code` #t `[[z]]`",
       {}, {"t"}, {"x", "y"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moved twice (assigned, then carried by a growing list), then copied and the original
    // dropped: the tag texts must go wherever the note goes.
    std::vector<ParsedNote> held(1);
    held[0] = parse_note(c.path, c.text);
    // Asking for more than the present capacity forces the vector onto new storage, so the note
    // has to change place.
    held.reserve(held.capacity() + 1);
    const ParsedNote n = held[0];
    // Destroys the original before any check. Tags of `n` that still viewed its texts would now
    // dangle, which a memory checker can report.
    held.clear();
    for (const auto& [name, value] : c.want_subset) {
      SCOPED_TRACE(name);
      const PropertyValue* got = n.properties.find(name);
      // Null in the table stands for a property that must not exist at all, not for one stored as
      // null.
      if (value.is_null()) {
        EXPECT_EQ(got, nullptr);
      } else {
        // ASSERT rather than EXPECT, since the next line dereferences `got`.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, value);
      }
    }
    // The views are copied into strings to compare them with the expected list; order counts.
    EXPECT_EQ(Keys(n.tags.begin(), n.tags.end()), c.tags);
    EXPECT_EQ(n.links, c.links);
    EXPECT_EQ(n.aliases, c.aliases);
  }
}

TEST(ParseNote, StemAndKey) {
  // Suffixes match in lower case only, so "Note.MD" keeps its ending in the stem.
  EXPECT_EQ(parse_note("x/Note.MD", "").stem, "Note.MD");
  EXPECT_EQ(parse_note("notes.md/a.markdown", "").stem, "a");
  EXPECT_EQ(parse_note("Alpha Beta.md", "").key, parse_note("alpha-beta.md", "").key);
  // A name made only of separators has an empty key, and the note is still returned.
  EXPECT_EQ(parse_note("---.md", "").key, "");
}

}  // namespace
}  // namespace velkor::markdown::parse
