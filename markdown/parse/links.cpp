// Finding links, embeds and tags in a note body. Wikilinks and tags come from patterns over the
// body with code blanked out at equal length (so offsets still match); Markdown links need the
// CommonMark parser, which costs far more than the text, so it runs only when the note can hold
// what it is needed for, at most once per note, shared by code masking and link extraction.
#include "markdown/parse/links.h"

#include <cmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "markdown/parse/slug.h"
#include "platform/text/percent.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace velkor::markdown::parse {
namespace {

using platform::text::is_white_space;
using platform::text::trim_white_space;

// The patterns are compiled once per thread: a match takes locks inside the compiled pattern
// (its cache of automaton states), which a thread of a parent process may hold when it forks, and
// a forked child's threads then never match with a pattern another thread was using.
const RE2& wikilink_re() {
  thread_local const RE2 re(R"((!?)\[\[([^\[\]\r\n]+?)\]\])");
  return re;
}

const RE2& tag_re() {
  // "\s" spelled out as Unicode White_Space: the engine's own \s is ASCII.
  thread_local const RE2 re(
      R"((?:^|[\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]))"
      R"(#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  return re;
}

// Calls `f(groups)` for each match of `re` in `text`, left to right, without overlap: the
// matches of an unanchored leftmost-first search. The pattern is tried, anchored, only where
// `next_start(from)` says a match can begin (the first such offset at or after `from`, npos for
// none), so the text is not run through the pattern at every position. `^` keeps meaning the
// start of the whole text.
template <typename NextStart, typename F>
void for_each_match(const RE2& re, std::string_view text, NextStart&& next_start, F&& f) {
  constexpr int kGroups = 3;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[kGroups];
  const int n = std::min(kGroups, re.NumberOfCapturingGroups() + 1);
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = next_start(pos);
    if (start == std::string_view::npos) return;
    if (!re.Match(whole, start, text.size(), RE2::ANCHOR_START, g, n)) {
      pos = start + 1;
      continue;
    }
    f(g);
    const size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    pos = end > start ? end : start + 1;  // neither pattern matches empty; guard anyway
  }
}

// The length of the White_Space character that ends just before `at`, 0 when there is none.
size_t white_space_before(std::string_view text, size_t at) {
  for (size_t len = 1; len <= 3 && len <= at; ++len) {
    const auto ch = platform::text::decode_utf8(text.substr(at - len));
    if (ch.valid && ch.length == len) return is_white_space(ch.code_point) ? len : 0;
  }
  return 0;
}

// A wikilink starts at "[[", or at the "!" right before it.
size_t next_wikilink_start(std::string_view text, size_t from) {
  const size_t at = text.find("[[", from);
  if (at == std::string_view::npos) return at;
  return at > from && text[at - 1] == '!' ? at - 1 : at;
}

// A tag match starts at a "#" that opens the text, or at the White_Space character before one.
size_t next_tag_start(std::string_view text, size_t from) {
  for (size_t at = text.find('#', from); at != std::string_view::npos; at = text.find('#', at + 1)) {
    if (at == 0) return 0;
    const size_t ws = white_space_before(text, at);
    if (ws > 0 && at - ws >= from) return at - ws;
  }
  return std::string_view::npos;
}

std::string_view piece(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// A list without duplicates, first occurrence kept, with hashed membership.
class UniqueList {
 public:
  explicit UniqueList(std::vector<std::string> start = {}) : items_(std::move(start)) {
    seen_.insert(items_.begin(), items_.end());
  }
  void add(std::string value) {
    if (seen_.insert(value).second) items_.push_back(std::move(value));
  }
  std::vector<std::string> take() && { return std::move(items_); }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// The body as the CommonMark parser gets it, or empty for the body as it is: the wikilinks that
// cannot change where code or a Markdown link lies are overwritten, byte for byte, by ","
// (ASCII spaces and controls kept), so the parser does not spend a node on each of their brackets. Same
// length and line ends, so every position holds.
//
// Why that changes nothing: such a wikilink's brackets pair only with each other and never make
// a link, since no reference is defined (no "]:" in the body) and it is not followed by "(" or
// "["; nothing in it starts or ends code, raw HTML or an autolink ("`", "<", ">", "\\" kept
// out, not escaped by a "\\" before it, not followed by ">" which would end a CDATA block); it
// lies in no link destination (none opened by "](" on its line or the line before); and ","
// stands where "[" and "]" stood for every other rule: punctuation, a valid byte of a URI or an
// unquoted attribute value, not one of a tag or attribute name or an e-mail autolink.
std::string parser_input(std::string_view body) {
  std::string out;
  if (body.find("]:") != std::string_view::npos || body.find("[[") == std::string_view::npos) return out;
  size_t opener = std::string_view::npos;  // the last "](" before the current wikilink
  size_t next_opener = body.find("](");
  // Whether a destination opened at `at` may reach `to`: at most one line end lies between.
  auto may_reach = [&](size_t at, size_t to) {
    int ends = 0;
    for (size_t i = at; i < to && ends < 2; ++i) {
      const size_t e = body.find_first_of("\r\n", i);
      if (e == std::string_view::npos || e >= to) break;
      ++ends;
      i = body[e] == '\r' && e + 1 < body.size() && body[e + 1] == '\n' ? e + 1 : e;
    }
    return ends < 2;
  };
  for_each_match(wikilink_re(), body, [&](size_t from) { return next_wikilink_start(body, from); },
                 [&](const re2::StringPiece* g) {
    const size_t begin = static_cast<size_t>(g[0].data() - body.data());
    const size_t end = begin + g[0].size();
    while (next_opener < begin) {
      opener = next_opener;
      next_opener = body.find("](", next_opener + 1);
    }
    if (piece(g[0]).find_first_of("`<>\\") != std::string_view::npos) return;
    if (begin > 0 && body[begin - 1] == '\\') return;
    if (end < body.size() && (body[end] == '(' || body[end] == '[' || body[end] == '>')) return;
    if (opener != std::string_view::npos && may_reach(opener, begin)) return;
    if (out.empty()) out.assign(body);
    for (size_t i = begin; i < end; ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      if (c > 0x20 && c != 0x7F) out[i] = ',';
    }
  });
  return out;
}

struct CmarkDoc {
  struct Free {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
  };
  std::unique_ptr<cmark_node, Free> root;
  // Byte offset of each line's first byte, as the parser counts lines ("\n", "\r\n" or "\r").
  std::vector<size_t> line_starts;
  size_t first_line_shift = 0;  // the parser skips a leading byte-order mark
  size_t size = 0;
  std::string_view text;

  explicit CmarkDoc(std::string_view body) : size(body.size()), text(body) {
    std::string copy = parser_input(body);
    // The parser turns NUL into a three-byte U+FFFD, which would shift the positions of the rest
    // of the line; give it another one-byte control character instead.
    if (body.find('\0') != std::string_view::npos) {
      if (copy.empty()) copy.assign(body);
      std::replace(copy.begin(), copy.end(), '\0', '\x1A');
    }
    const std::string_view input = copy.empty() ? body : std::string_view(copy);
    // Source positions on, so that an inline spanning lines ends on its real line.
    root.reset(cmark_parse_document(input.data(), input.size(), CMARK_OPT_DEFAULT | CMARK_OPT_SOURCEPOS));
    if (body.starts_with("\xEF\xBB\xBF")) first_line_shift = 3;
    line_starts.push_back(0);
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\n' || (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] != '\n')))
        line_starts.push_back(i + 1);
    }
  }

  // The byte offset of a 1-based (line, column), clamped to the body.
  size_t offset(int line, int column) const {
    if (line < 1) return 0;
    if (static_cast<size_t>(line) > line_starts.size()) return size;
    size_t at = line_starts[line - 1] + (line == 1 ? first_line_shift : 0) + (column > 0 ? column - 1 : 0);
    return std::min(at, size);
  }

  // The byte offset of an inline node's (line, column). On the later lines of a paragraph or
  // heading the parser's columns are wrong: it drops each such line's container marks and
  // leading white space, whatever their width, yet counts the line's columns as if its text
  // began where the block's first line begins. So there the column is counted from where the
  // line's text really begins: after its indentation and block-quote marks (a line whose text
  // would begin with ">" opens a block quote, so continues no paragraph).
  size_t inline_offset(cmark_node* n, int line, int column) const {
    cmark_node* block = n;
    while (block && cmark_node_get_type(block) != CMARK_NODE_PARAGRAPH &&
           cmark_node_get_type(block) != CMARK_NODE_HEADING)
      block = cmark_node_parent(block);
    if (!block || line <= cmark_node_get_start_line(block) || static_cast<size_t>(line) > line_starts.size())
      return offset(line, column);
    size_t at = line_starts[line - 1];
    while (at < size && (text[at] == ' ' || text[at] == '\t' || text[at] == '>')) ++at;
    const int into_text = column - cmark_node_get_start_column(block);
    return std::min(at + static_cast<size_t>(std::max(into_text, 0)), size);
  }

  template <typename F>
  void for_each_node(F&& f) const {
    if (!root) return;
    cmark_iter* it = cmark_iter_new(root.get());
    for (cmark_event_type e; (e = cmark_iter_next(it)) != CMARK_EVENT_DONE;)
      if (e == CMARK_EVENT_ENTER) f(cmark_iter_get_node(it));
    cmark_iter_free(it);
  }
};

// Whether the body may hold a code span or a code block: a backtick, a fence of three tildes,
// or an indentation of four columns (spaces or a tab). Without one, a parse finds no code.
bool may_hold_code(std::string_view body) {
  return body.find('`') != std::string_view::npos || body.find("~~~") != std::string_view::npos ||
         body.find("    ") != std::string_view::npos || body.find('\t') != std::string_view::npos;
}

// Whether a Markdown link may name a note: an inline link's text is followed at once by "(",
// and a reference link needs a definition, whose label is followed at once by ":". Autolinks
// always carry a scheme, which names no note. Without either, a parse finds no target.
bool may_hold_markdown_link(std::string_view body) {
  return body.find("](") != std::string_view::npos || body.find("]:") != std::string_view::npos;
}

// Bodies longer than this are parsed a piece at a time where that cannot change the parse.
constexpr size_t kPieceBytes = size_t{64} << 10;

// Where the body is cut into pieces that the parser may take one at a time with the same
// outcome as the whole (the offset of each piece; just 0 for a body parsed whole). A cut falls
// after a blank line, before a line that starts with neither a space nor a tab: there nothing
// but a new list item of the same list continues, and the pieces lie where they did. Bodies
// with what may reach over a blank line are parsed whole: a link reference definition ("]:",
// used anywhere in the document), a code fence, or "<" (raw HTML blocks may hold blank lines).
std::vector<size_t> piece_starts(std::string_view body) {
  std::vector<size_t> starts{0};
  if (body.size() <= kPieceBytes || body.find("]:") != std::string_view::npos || body.find('<') != std::string_view::npos ||
      body.find("```") != std::string_view::npos || body.find("~~~") != std::string_view::npos)
    return starts;
  bool after_blank = false;
  for (size_t line = 0; line < body.size();) {
    size_t end = body.find_first_of("\r\n", line);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view text = body.substr(line, end - line);
    const bool blank = text.find_first_not_of(" \t") == std::string_view::npos;
    if (after_blank && !blank && text[0] != ' ' && text[0] != '\t' && !text.starts_with("\xEF\xBB\xBF") &&
        line - starts.back() >= kPieceBytes)
      starts.push_back(line);
    after_blank = blank;
    line = end + (end + 1 < body.size() && body[end] == '\r' && body[end + 1] == '\n' ? 2 : 1);
  }
  return starts;
}

}  // namespace

// The parse is expensive: the CommonMark parser holds a node of a few hundred bytes for each
// inline mark (bracket, emphasis, escape, link, ...) of the whole text it parses, over a
// hundred times the text's size for a note made of wikilinks, which that parser does not know.
// So it is made only when the body may hold what is asked of it, at most once, and a long body
// a piece at a time (`piece_starts`), keeping only what is asked of each piece: the ranges of
// its code and the destinations of its links.
struct BodyParse::Doc {
  std::vector<std::pair<size_t, size_t>> code;  // [begin, end) of each code span and block
  std::vector<std::string> targets;  // the note keys links name, in body order, each once

  Doc(std::string_view body, bool want_code, bool want_links) {
    UniqueList named;
    const std::vector<size_t> starts = piece_starts(body);
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t base = starts[i];
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : body.size();
      const std::string_view piece = body.substr(base, end - base);
      const CmarkDoc d(piece);
      d.for_each_node([&](cmark_node* n) {
        const auto type = cmark_node_get_type(n);
        if (want_links && type == CMARK_NODE_LINK) {
          if (const char* url = cmark_node_get_url(n)) {
            if (auto target = markdown_link_target(url)) named.add(std::move(*target));
          }
        }
        if (!want_code || (type != CMARK_NODE_CODE && type != CMARK_NODE_CODE_BLOCK)) return;
        size_t begin = d.offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
        size_t stop = d.offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n)) + 1;
        if (type == CMARK_NODE_CODE) {
          begin = d.inline_offset(n, cmark_node_get_start_line(n), cmark_node_get_start_column(n));
          stop = d.inline_offset(n, cmark_node_get_end_line(n), cmark_node_get_end_column(n)) + 1;
          // The parser places a code span at its content; widen it over the backtick runs.
          while (begin > 0 && piece[begin - 1] == '`') --begin;
          while (stop < piece.size() && piece[stop] == '`') ++stop;
        }
        code.emplace_back(base + begin, base + std::min(stop, piece.size()));
      });
    }
    targets = std::move(named).take();
  }
};

BodyParse::BodyParse(std::string_view body) : body_(body) {}
BodyParse::~BodyParse() = default;

const BodyParse::Doc& BodyParse::doc() {
  if (!doc_) doc_ = std::make_unique<Doc>(body_, may_hold_code(body_), may_hold_markdown_link(body_));
  return *doc_;
}

std::string BodyParse::mask_code() {
  std::string masked(body_);
  if (!may_hold_code(body_)) return masked;
  for (const auto& [begin, end] : doc().code) {
    if (begin < end) std::fill(masked.begin() + begin, masked.begin() + end, ' ');
  }
  return masked;
}

std::vector<std::string> BodyParse::append_markdown_links(std::vector<std::string> links) {
  if (!may_hold_markdown_link(body_)) return links;
  UniqueList out(std::move(links));
  for (const auto& target : doc().targets) out.add(target);
  return std::move(out).take();
}

std::string mask_code(std::string_view body) { return BodyParse(body).mask_code(); }

WikiTargets wikilinks_of_masked(std::string_view masked) {
  UniqueList links, embeds;
  if (masked.find("[[") != std::string_view::npos) {
    for_each_match(wikilink_re(), masked, [&](size_t from) { return next_wikilink_start(masked, from); },
                   [&](const re2::StringPiece* g) {
      if (auto target = link_target(piece(g[2]))) (g[1].empty() ? links : embeds).add(std::move(*target));
    });
  }
  return {std::move(links).take(), std::move(embeds).take()};
}

WikiTargets wikilinks(std::string_view body) {
  if (body.find("[[") == std::string_view::npos) return {};
  return wikilinks_of_masked(mask_code(body));
}

std::vector<std::string> append_markdown_links(std::vector<std::string> links, std::string_view body) {
  return BodyParse(body).append_markdown_links(std::move(links));
}

std::vector<std::string> markdown_links(std::string_view body) {
  return append_markdown_links(wikilinks(body).links, body);
}

std::optional<std::string> markdown_link_target(std::string_view destination) {
  std::string_view d = trim_white_space(destination);
  if (d.empty() || d[0] == '#') return std::nullopt;
  if (d.size() > 1 && (d.starts_with("//") || d.find("://") != std::string_view::npos)) return std::nullopt;
  if (const size_t colon = d.find(':'); colon != std::string_view::npos && colon > 0) {
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool scheme = is_alpha(d[0]);
    for (size_t i = 1; scheme && i < colon; ++i) {
      const char c = d[i];
      scheme = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (scheme) return std::nullopt;
  }
  d = d.substr(0, d.find_first_of("?#"));
  if (const size_t slash = d.find_last_of("/\\"); slash != std::string_view::npos) d = d.substr(slash + 1);

  const std::string name = platform::text::utf8_lossy(platform::text::percent_decode(d));

  auto ends_with_ci = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
      char c = name[name.size() - suffix.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != suffix[i]) return false;
    }
    return true;
  };
  std::string_view stem = name;
  if (ends_with_ci(".md")) {
    stem.remove_suffix(3);
  } else if (ends_with_ci(".markdown")) {
    stem.remove_suffix(9);
  } else {
    return std::nullopt;
  }
  if (stem.find_first_of("#/:?\\") != std::string_view::npos) return std::nullopt;
  std::string key = slugify(stem);
  if (key.empty()) return std::nullopt;
  return key;
}

void frontmatter_link(std::string_view value, std::vector<std::string>& links, std::unordered_set<std::string>& seen) {
  const std::string_view v = trim_white_space(value);
  if (v.size() < 4 || !v.starts_with("[[") || !v.ends_with("]]")) return;
  const std::string_view inner = v.substr(2, v.size() - 4);
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos)
    return;
  auto target = link_target(inner);
  if (!target || seen.contains(*target)) return;
  seen.insert(*target);
  links.push_back(std::move(*target));
}

std::vector<std::string_view> body_tags_of_masked(std::string_view masked) {
  // Views, not copies: a note may hold millions of tags, and the caller keeps one text of each.
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  if (masked.find('#') != std::string_view::npos)
    for_each_match(tag_re(), masked, [&](size_t from) { return next_tag_start(masked, from); },
                   [&](const re2::StringPiece* g) {
                     if (seen.insert(piece(g[1])).second) out.push_back(piece(g[1]));
                   });
  return out;
}

std::vector<std::string> body_tags(std::string_view body) {
  if (body.find('#') == std::string_view::npos) return {};
  const std::string masked = mask_code(body);
  const std::vector<std::string_view> tags = body_tags_of_masked(masked);
  return {tags.begin(), tags.end()};
}

}  // namespace velkor::markdown::parse
