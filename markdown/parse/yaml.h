// The YAML reader of note front matter: libyaml's event parser, with our own node tree, our own
// typing of scalars and caps on what a document may expand to.
//
// Scalars are typed as the front matter needs them: plain scalars by their form (null, booleans,
// 64-bit integers in decimal, 0x and 0o forms, decimal reals, the YAML infinity and not-a-number
// forms, everything else text), quoted and block scalars always as text, and a scalar with a core
// tag (!!null, !!bool, !!int, !!float, !!str) by its tag, invalid when it does not fit.
//
// Hostile input: an alias stands for its anchored node (shared, not copied), and counts the
// whole anchored subtree against the node budget; nesting, aliases included, counts against the
// depth budget. Going over either is an error, as is a mapping that repeats a key ("duplicated
// key"), so a small text can neither stall the reader nor build a huge value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"

namespace velkor::markdown::parse {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind : uint8_t { Null, Bool, Int, Real, Str, Seq, Map, Invalid };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;  // Str: the text; Real: the source text
  std::vector<YamlNodePtr> items;                               // Seq
  std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;     // Map, in document order
  // Nodes this one stands for with every alias expanded (itself included), and its height.
  size_t expanded = 1;
  size_t height = 1;
};

struct YamlLimits {
  size_t max_depth = 32;        // nested collections; stays well inside what a record may nest
  size_t max_nodes = 10'000;    // nodes of one text with aliases expanded
};

// Every document of `text`, or an error text. A repeated mapping key gives an error whose text
// contains "duplicated key".
std::expected<std::vector<YamlNodePtr>, std::string> parse_yaml(std::string_view text, const YamlLimits& limits = {});

// The property value of a node: scalars as themselves (a real through its source text; the
// infinity and not-a-number forms have none), sequences as lists of the items that convert,
// mappings as maps of the entries with a text key whose value converts. None for null and for
// invalid scalars.
std::optional<core::PropertyValue> yaml_to_value(const YamlNode& node);

}  // namespace velkor::markdown::parse
