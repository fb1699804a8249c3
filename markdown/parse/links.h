// Links, embeds and tags of a note body.
//
// Code never yields a link or a tag: code spans and code blocks are blanked (`mask_code`) before
// the wikilink and tag patterns run, and the CommonMark parser reports no link inside code. The
// parser runs in plain CommonMark mode, with no extension.
//
// The two patterns (matched leftmost-first, left to right, without overlap):
//   wikilink  (!?)\[\[([^\[\]\r\n]+?)\]\]       group 1 "!" for an embed; group 2 the inner text
//   tag       (?:^|\s)#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*)
// where "^" is the start of the body only and "\s" is any Unicode White_Space character (spelled
// out: the regular-expression engine's own \s is ASCII). A tag needs one character that is not a
// number, so "#2024" is none.
//
// Every function is pure and never fails; each list holds no duplicate and keeps the first
// occurrence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkor::markdown::parse {

// The body with every byte of code spans (backticks included) and code blocks (fences and info
// string included) replaced by a space; same length, same offsets, still valid UTF-8.
std::string mask_code(std::string_view body);

struct WikiTargets {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};
// The targets of the body's wikilinks and embeds, each list in body order.
WikiTargets wikilinks(std::string_view body);

// The body's wikilink targets followed by its Markdown link targets (reference links through
// their definitions; images are not links).
std::vector<std::string> markdown_links(std::string_view body);

// The note key a Markdown link destination names: a local file ending ".md" or ".markdown"
// (any ASCII case), after its folders, query and anchor are cut and it is percent-decoded.
// None for anchors, URIs with a scheme, network paths and other files.
std::optional<std::string> markdown_link_target(std::string_view destination);

// Offers one front-matter text: when it is a single wikilink "[[...]]" and nothing else, its
// target is appended to `links` unless `seen` holds it already.
void frontmatter_link(std::string_view value, std::vector<std::string>& links, std::unordered_set<std::string>& seen);

// The body's tag texts as written (without "#", not slugged, case kept), in body order.
std::vector<std::string> body_tags(std::string_view body);

// `mask_code` and `append_markdown_links` of one body sharing a single CommonMark parse, made
// only when the body may hold code or a Markdown link at all. `body` must outlive the object.
class BodyParse {
 public:
  explicit BodyParse(std::string_view body);
  ~BodyParse();
  BodyParse(const BodyParse&) = delete;
  BodyParse& operator=(const BodyParse&) = delete;

  std::string mask_code();
  std::vector<std::string> append_markdown_links(std::vector<std::string> links);

 private:
  struct Doc;
  const Doc& doc();

  std::string_view body_;
  std::unique_ptr<Doc> doc_;
};

// The same steps for a caller that already holds the masked body (the note parser masks once).
WikiTargets wikilinks_of_masked(std::string_view masked);
// The tags are views into `masked`.
std::vector<std::string_view> body_tags_of_masked(std::string_view masked);
// `links` followed by the body's Markdown link targets that it does not hold yet.
std::vector<std::string> append_markdown_links(std::vector<std::string> links, std::string_view body);

}  // namespace velkor::markdown::parse
