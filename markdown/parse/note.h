// The note parser: one note file (vault-relative path and text) to a ParsedNote.
//
// Pure and total: it reads nothing, writes nothing and never fails. Front matter that does not
// parse (syntax errors, a first document that is not a mapping, nesting or aliases beyond the
// reader's caps) only costs the note its front-matter properties; the body still starts after
// the closing "---" line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::markdown::parse {

// `tags` views texts inside `properties`: a move carries them along (the map's entries stay
// where they are), a copy views its own copy of the property.
struct ParsedNote {
  ParsedNote() = default;
  ParsedNote(ParsedNote&&) = default;
  ParsedNote& operator=(ParsedNote&&) = default;
  ParsedNote(const ParsedNote& other);
  ParsedNote& operator=(const ParsedNote& other);

  std::string key;       // slug of `stem`; may be empty
  std::string stem;      // file name without a trailing ".md" or ".markdown"
  std::string rel_path;  // as given
  std::vector<std::string> links;    // wikilinks, then Markdown links, then front-matter links
  std::vector<std::string> embeds;   // body order
  // The Str texts of the final `tags` property, each once, in order: views into that property,
  // so a tag's text is held once however many tags a note has.
  std::vector<std::string_view> tags;
  std::vector<std::string> aliases;  // slugged, non-empty
  core::NodeId id;                   // note_id(key)
  // Front-matter properties (reserved names left out) plus title, path, body, key, content_hash
  // and, merged in, the body's tags.
  core::PropertyMap properties;
};

ParsedNote parse_note(std::string_view rel_path, std::string_view text);

// Whether a front-matter key is never stored: "content_hash", "key", "lsn", "tombstone",
// "node_id" and every key beginning with "__" or "prop_".
bool is_reserved_front_matter_key(std::string_view key);

// The front-matter properties of a YAML text (first document, a mapping), with one retry after
// removing repeated top-level keys when the reader refuses a duplicated key. Empty on failure.
core::PropertyMap front_matter_properties(std::string_view yaml);

}  // namespace velkor::markdown::parse
