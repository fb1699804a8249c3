#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/parse/links.h"

namespace velkor::markdown::parse {
namespace {

using Keys = std::vector<std::string>;

TEST(MaskCode, BlanksSpansAndBlocksKeepingOffsets) {
  const struct {
    std::string body, want;
  } cases[] = {
      {"a `[[x]]` b", "a         b"},
      {"a `` `[[x]]` `` b", "a               b"},
      // Every byte of a block's range is blanked, its line ends too.
      {"```\n[[x]]\n```\nafter", "             \nafter"},
      {"x\n\n    [[i]]\n\ny", "x\n\n           y"},
      {"> ~~~\n> #t\n> ~~~\n", ">               \n"},
      {"\xEF\xBB\xBF" "a `c` #t", "\xEF\xBB\xBF" "a     #t"},  // the parser skips the mark
      {"a\r\nb `c`\rd `e`", "a\r\nb    \rd    "},
      {std::string("n\0x `c` d", 9), std::string("n\0x     d", 9)},
      {"`multi\nline` z", "             z"},
      {"no code [[here]]", "no code [[here]]"},
      {"~~ ~not code~ [[here]]", "~~ ~not code~ [[here]]"},
      {"\t[[t]]", "\t     "},
      // An indented line that continues a paragraph is paragraph text: its code span is blanked
      // where it stands, whatever the indentation.
      {"[[x]]\n    `code` [[y]]", "[[x]]\n           [[y]]"},
      {"[[x]]\n  `c` [[y]]\n\t `d` [[z]]", "[[x]]\n      [[y]]\n\t     [[z]]"},
      {"p\n   \t`c` `d`\n > q `e`", "p\n   \t       \n > q    "},
      {"> p\n>    `c` [[y]]\n`d` [[z]]", "> p\n>        [[y]]\n    [[z]]"},  // marked, then lazy
      {"- p\n      `c` [[y]]", "- p\n          [[y]]"},
      {"`a\n  b` [[y]] `c`", "        [[y]]    "},  // a span across lines ends on its line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(mask_code(c.body), c.want);
  }
}

// Wikilinks mean nothing to the CommonMark parser, which is run without the plain ones (they
// cost it a node per bracket); these bodies are the ones where a wikilink's brackets or its
// neighbours do change where code or a Markdown link lies, and must be kept.
TEST(MaskCode, WikilinksThatShapeTheParse) {
  const struct {
    std::string body, mask;
    Keys links;
  } cases[] = {
      {"[a \\[[x]] b](`y`) `z`", "[a \\[[x]] b](   )    ", {}},
      {"[[a\\]] t](`y`) `z`", "[[a\\]] t](`y`)    ", {}},  // an escaped bracket opens a link
      {"[[x]](`y`) `z` [[w]](v.md)", "[[x]](`y`)     [[w]](v.md)", {"v"}},
      {"[[x]][`y`] `z`\n\n[`y`]: u.md", "[[x]][`y`]    \n\n[`y`]: u.md", {"u"}},
      {"<![CDATA[ [[x]]> `a`\n`b`", "<![CDATA[ [[x]]> `a`\n   ", {}},  // "]]>" ends the block
      {"<a b=[[x]]> `c`", "<a b=[[x]]>    ", {}},
      {"<a [[x]]> `c`", "<a [[x]]>    ", {}},
      {"`a [[x]] b` [[y]] ![[z]] [[q`]] `r`", "            [[y]] ![[z]] [[q     r`", {}},
      {"[a [[x]] b](c.md) `d` [[e]]", "[a [[x]] b](c.md)     [[e]]", {"c"}},
      {"[a](x[[y]].md) `c`", "[a](x[[y]].md)    ", {"x[[y]]"}},
      {"[a](\n[[y]].md) `c`", "[a](\n[[y]].md)    ", {"[[y]]"}},
      {"<http://`[[b\fc]]> `d`", "<http://           d`", {}},  // no autolink: "\f"
      {"<http://a[[b]]> `c` <a@[[b]]> `d`", "<http://a[[b]]>     <a@[[b]]>    ", {}},
      {"*[[x]]* `c` [[\u00e9 x]] [[y]]", "*[[x]]*     [[\u00e9 x]] [[y]]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    BodyParse parse(c.body);
    EXPECT_EQ(parse.mask_code(), c.mask);
    EXPECT_EQ(parse.append_markdown_links({}), c.links);
  }
}

TEST(Wikilinks, LinksAndEmbedsDedupedSeparately) {
  const struct {
    std::string body;
    Keys links, embeds;
  } cases[] = {
      {"[[A]] ![[B]] [[A|again]] ![[A]]", {"a"}, {"b", "a"}},
      {"[[Folder/Plan#Goals|the plan]]", {"plan"}, {}},
      {"[[#Goals]] [[ |x]]", {}, {}},
      {"`[[A]]` and\n```\n[[B]]\n```\n", {}, {}},
      {"[[a[b]]", {}, {}},
      {"[[a\nb]]", {}, {}},
      {"[[[a]] !![[b]] x![[c]]y", {"a"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = wikilinks(c.body);
    EXPECT_EQ(got.links, c.links);
    EXPECT_EQ(got.embeds, c.embeds);
  }
}

// A long body is parsed a piece at a time, cut only where the pieces parse as they would in the
// whole. Each fragment is a note of its own that ends after a blank line; repeated past the
// piece size, the body must mask and link exactly as the fragment does, repeated.
TEST(MaskCode, LongBodiesMaskAndLinkAsTheirParts) {
  const std::string fragments[] = {
      "[a](A.md) `c [[x]]` [[w]] *e* [b](B.md)\n\n",
      "-   item `c`\n\n      text [[in]] `t`\n  more [l](L.md)\n\n",         // loose list, no code
      "> quote `q`\n>\n> [[q]] [m](M.md)\n\n    indented [[no]]\n\n",      // quote, blank inside it
      "p\n    `s` [[y]] [n](N.md)\n\n1. one\n\n2. `two`\n\n",              // continuation, ordered list
      "a\r\n\r\n    [[c]]\r\n  \t\r\n    more\r\nz [r](R.md) `x`\r\n\r\n",  // CRLF, blank in code
      std::string("n\0x `c` [[d]]\n \nlast [s](S.md)\n\n", 32),
  };
  for (const auto& fragment : fragments) {
    SCOPED_TRACE(fragment);
    const std::string fragment_mask = mask_code(fragment);
    const Keys fragment_links = BodyParse(fragment).append_markdown_links({});
    // A lead paragraph of every length moves the cuts over every line of the fragment.
    for (size_t lead = 1; lead <= fragment.size(); ++lead) {
      std::string body = std::string(lead, 'x') + "\n\n";
      std::string want = body;
      while (body.size() < 140'000) {
        body += fragment;
        want += fragment_mask;
      }
      BodyParse whole(body);
      ASSERT_EQ(whole.mask_code(), want) << "lead " << lead;
      ASSERT_EQ(whole.append_markdown_links({}), fragment_links) << "lead " << lead;
    }
  }
}

TEST(MarkdownLinks, WikilinksFirstThenDestinations) {
  const struct {
    std::string body;
    Keys want;
  } cases[] = {
      {"[x](Note.md) then [[Note]]", {"note"}},
      {"[x](Other.md) then [[Note]]", {"note", "other"}},
      {"![img](Note.md)", {}},
      {"[r][ref]\n\n[ref]: <My Plan.md>", {"my-plan"}},
      {"`[x](Note.md)`", {}},
      {"<https://x.org/a.md>", {}},
      {"[x](a\\_b.md)", {"a-b"}},  // escapes resolved by the parser
      // Only "](" and "]:" can open a link that names a note: without them no parse is made.
      {"[x] (Note.md) [x]\n(Other.md) <mailto:a@b.md> <a@b.md> [ref]", {}},
      {"[ref]\n\n  [ref]:\n  Plan.md", {"plan"}},
      {"[ref]\n\n> [ref]: Plan.md", {"plan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(markdown_links(c.body), c.want);
  }
}

TEST(MarkdownLinkTarget, Table) {
  const struct {
    std::string dest;
    std::optional<std::string> want;
  } cases[] = {
      {"My%20Note.md", "my-note"},
      {"folder/sub/Plan.MD#part", "plan"},
      {"../Other.markdown?v=2", "other"},
      {"win\\dir\\N.md", "n"},
      {"#heading", std::nullopt},
      {"image.png", std::nullopt},
      {"a%2Fb.md", std::nullopt},
      {"https://x.org/a.md", std::nullopt},
      {"mailto:a.md", std::nullopt},
      {"C:notes.md", std::nullopt},
      {"//host/a.md", std::nullopt},
      {"%zz.md", "%zz"},
      {"%FF.md", "\uFFFD"},
      {"  .md  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(markdown_link_target(c.dest), c.want);
  }
}

TEST(FrontmatterLink, OnlyASingleWikilink) {
  Keys links;
  std::unordered_set<std::string> seen;
  for (const char* v : {" [[Other Note]] ", "see [[A]]", "[[A]] and [[B]]", "![[A]]", "[[]]", "[[x\ny]]", "[[Other Note|alias]]", "[[B]]"})
    frontmatter_link(v, links, seen);
  EXPECT_EQ(links, (Keys{"other-note", "b"}));
}

TEST(BodyTags, Table) {
  const struct {
    std::string body;
    Keys want;
  } cases[] = {
      {"#project #2024 #2024-plan #über x#no", {"project", "2024-plan", "über"}},
      {"# Heading", {}},
      {"#a/b/c", {"a/b/c"}},
      {"#tag.", {"tag"}},
      {"#Tag #tag #Tag", {"Tag", "tag"}},
      {"#a #b", {"a", "b"}},
      {"#a#b", {"a"}},
      {"`#code` and\n```\n#block\n```\n", {}},
      {"`x`#after", {"after"}},
      {"a\u00A0#nbsp a\u3000#ideo", {"nbsp", "ideo"}},
      {"line\n#next", {"next"}},
      {"##double #2024 \u2003#em\u0085#nel", {"em", "nel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(body_tags(c.body), c.want);
  }
}

}  // namespace
}  // namespace velkor::markdown::parse
