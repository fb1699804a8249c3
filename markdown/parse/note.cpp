// Parsing one note. The parser never fails: a note with broken front matter still loads with its
// body, links and tags, since refusing it would hide a note from the graph over a typo. Reserved
// front-matter keys are dropped rather than stored, so no note property can collide with the
// node table's columns or the loader's own properties.
#include "markdown/parse/note.h"

#include <unordered_set>

#include "markdown/parse/front_matter.h"
#include "markdown/parse/links.h"
#include "markdown/parse/slug.h"
#include "markdown/parse/yaml.h"
#include "platform/hash/blake3.h"

namespace velkor::markdown::parse {
namespace {

using core::PropertyMap;
using core::PropertyValue;

// An empty map and nullopt mean different things here. A text with no document, or whose first
// document is not a mapping, gives an empty map and leaves `error` alone; only a reader failure
// gives nullopt, which is what lets front_matter_properties consider a second attempt.
std::optional<PropertyMap> properties_of(std::string_view yaml, std::string* error) {
  auto docs = parse_yaml(yaml);
  if (!docs) {
    *error = std::move(docs.error());
    return std::nullopt;
  }
  PropertyMap props;
  if (docs->empty() || (*docs)[0]->kind != YamlNode::Kind::Map) return props;
  for (const auto& [k, v] : (*docs)[0]->entries) {
    if (k->kind != YamlNode::Kind::Str || is_reserved_front_matter_key(k->text)) continue;
    // A value without a property form costs the note that one entry, not the rest of its front
    // matter.
    if (auto value = yaml_to_value(*v)) props.insert(k->text, std::move(*value));
  }
  return props;
}

std::string stem_of(std::string_view rel_path) {
  std::string_view name = rel_path;
  // Folders go first, so a suffix in a folder name is never cut: "notes.md/a.markdown" gives "a".
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  // The suffix test is case-sensitive and cuts one suffix at most: "Note.MD" stays whole, and
  // "a.markdown.md" gives "a.markdown".
  if (name.ends_with(".md")) {
    name.remove_suffix(3);
  } else if (name.ends_with(".markdown")) {
    name.remove_suffix(9);
  }
  return std::string(name);
}

std::string hex_digest(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = platform::hash::blake3(text);
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // High half first: byte 0xA7 becomes "a7", so 32 digest bytes fill the 64 characters reserved.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Body tags merged into the `tags` property (see ParsedNote::properties).
void merge_body_tags(PropertyMap& props, const std::vector<std::string_view>& body_tags) {
  if (body_tags.empty()) return;
  const PropertyValue* tags = props.find("tags");
  if (!tags) {
    std::vector<PropertyValue> list;
    list.reserve(body_tags.size());
    for (const auto& t : body_tags) list.emplace_back(std::string(t));
    props.insert("tags", PropertyValue(std::move(list)));
  } else if (const auto* s = tags->get_if<std::string>()) {
    // `s` points into `props`, so the list takes its own copy and all comparisons finish before
    // the insert below replaces that property. Text "a" with body tags a and c gives [a, c].
    std::vector<PropertyValue> list{PropertyValue(*s)};
    for (const auto& t : body_tags)
      if (t != *s) list.emplace_back(std::string(t));
    props.insert("tags", PropertyValue(std::move(list)));
  } else if (const auto* l = tags->get_if<std::vector<PropertyValue>>()) {
    // The views in `held` stay good only until the insert below replaces the list they point into.
    std::unordered_set<std::string_view> held;
    for (const auto& item : *l)
      if (const auto* s = item.get_if<std::string>()) held.insert(*s);
    // Existing items are kept as they are, repeats and non-texts included: [a, 1, a] with body
    // tags b and a gives [a, 1, a, b].
    std::vector<PropertyValue> list = *l;
    for (const auto& t : body_tags)
      if (!held.contains(t)) list.emplace_back(std::string(t));
    props.insert("tags", PropertyValue(std::move(list)));
  }
  // Any other kind stays as it is and the body tags are dropped.
}

// Views of the Str items of a Str or List property, in order.
std::vector<std::string_view> texts_of(const PropertyValue* v) {
  // The views returned last only as long as the property behind `v` stays unchanged.
  std::vector<std::string_view> out;
  if (!v) return out;
  if (const auto* s = v->get_if<std::string>()) {
    out.push_back(*s);
  } else if (const auto* l = v->get_if<std::vector<PropertyValue>>()) {
    for (const auto& item : *l)
      if (const auto* s = item.get_if<std::string>()) out.push_back(*s);
  }
  return out;
}

// The same, each text once.
std::vector<std::string_view> unique_texts_of(const PropertyValue* v) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view s : texts_of(v))
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

}  // namespace

// Members are listed by hand, so a field added to ParsedNote must be added here too or copies will
// lose it. `tags` is left out on purpose: copying it would leave views into `other`.
ParsedNote::ParsedNote(const ParsedNote& other)
    : key(other.key),
      stem(other.stem),
      rel_path(other.rel_path),
      links(other.links),
      embeds(other.embeds),
      aliases(other.aliases),
      id(other.id),
      properties(other.properties) {
  tags = unique_texts_of(properties.find("tags"));
}

ParsedNote& ParsedNote::operator=(const ParsedNote& other) {
  // The copy constructor builds a temporary with its own tag views, then the defaulted move
  // carries text and views over together. A copy that throws leaves this note unchanged.
  if (this != &other) *this = ParsedNote(other);
  return *this;
}

bool is_reserved_front_matter_key(std::string_view key) {
  return key == "content_hash" || key == "key" || key == "lsn" || key == "tombstone" || key == "node_id" ||
         key.starts_with("__") || key.starts_with("prop_");
}

core::PropertyMap front_matter_properties(std::string_view yaml) {
  std::string error;
  if (auto props = properties_of(yaml, &error)) return std::move(*props);
  // The retry depends on the wording of the reader's message; if that changes, repeated keys cost
  // the note all its front matter.
  if (error.find("duplicated key") == std::string::npos) return {};
  if (auto props = properties_of(dedupe_top_level_keys(yaml), &error)) return std::move(*props);
  return {};
}

ParsedNote parse_note(std::string_view rel_path, std::string_view text) {
  ParsedNote note;
  const FrontMatterSplit split = split_front_matter(text);
  PropertyMap props;
  if (split.yaml) props = front_matter_properties(*split.yaml);

  std::vector<std::string> fm_links;
  std::unordered_set<std::string> fm_seen;
  for (const auto& [name, value] : props) {
    // These names hold text or data of their own, not relations, so a title of "[[No]]" makes no
    // link.
    if (name == "tags" || name == "path" || name == "body" || name == "title" || name == "aliases") continue;
    if (const auto* s = value.get_if<std::string>()) {
      frontmatter_link(*s, fm_links, fm_seen);
    } else if (const auto* l = value.get_if<std::vector<PropertyValue>>()) {
      // Only direct items are looked at. An unquoted [[Z]] is a list within a list in YAML, so it
      // offers no text and makes no link.
      for (const auto& item : *l)
        if (const auto* s = item.get_if<std::string>()) frontmatter_link(*s, fm_links, fm_seen);
    }
  }

  note.rel_path = std::string(rel_path);
  note.stem = stem_of(rel_path);
  note.key = slugify(note.stem);
  // A title that is not text gives way to the stem (42 in "b.markdown" becomes "b"), while an
  // empty text counts as a title and stays.
  if (const auto* title = props.find("title"); !title || !title->get_if<std::string>())
    props.insert("title", PropertyValue(note.stem));
  // These inserts come after the front matter was read, so they win over its own `path` and
  // `body`.
  props.insert("path", PropertyValue(note.rel_path));
  props.insert("body", PropertyValue(std::string(split.body)));
  props.insert("key", PropertyValue(note.key));
  // The hash covers the whole text, front matter and line ends included, not just the body.
  props.insert("content_hash", PropertyValue(hex_digest(text)));

  BodyParse body(split.body);
  const std::string masked = body.mask_code();
  // The tags are views into `masked`; merging copies them into `props`, so nothing in the note
  // refers to this local string afterwards.
  merge_body_tags(props, body_tags_of_masked(masked));
  WikiTargets wiki = wikilinks_of_masked(masked);
  note.links = body.append_markdown_links(std::move(wiki.links));
  std::unordered_set<std::string> have(note.links.begin(), note.links.end());
  // Front-matter targets come last and only when the body did not name them already.
  for (auto& t : fm_links)
    if (have.insert(t).second) note.links.push_back(std::move(t));
  note.embeds = std::move(wiki.embeds);

  std::unordered_set<std::string> alias_seen;
  for (const auto& candidate : texts_of(props.find("aliases"))) {
    std::string alias = slugify(candidate);
    if (!alias.empty() && alias_seen.insert(alias).second) note.aliases.push_back(std::move(alias));
  }
  note.id = note_id(note.key);
  note.properties = std::move(props);
  // Taken only now, when `tags` is merged and the map is in its final place, since the views must
  // point into the note's own property.
  note.tags = unique_texts_of(note.properties.find("tags"));
  return note;
}

}  // namespace velkor::markdown::parse
