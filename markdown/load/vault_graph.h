// The graph of one vault, built in memory from its parsed notes before anything is written:
// note keys and aliases, resolved link and embed pairs, placeholders for dangling targets, tags
// with their ancestors, and the counters this resolution decides.
//
// Ids: a note or a target has the id of its key (parse::note_id); a tag has `tag_id` of its text,
// whose five prefix bytes keep it apart from any note id. Orders: pair lists in discovery order
// (note order, then each note's list order), placeholders and tags ascending by id, sub-tag
// pairs ascending by (child, parent).
//
// A note may carry millions of distinct tags, so a tag costs the graph one flat entry (its id
// with a view of its text), not a tree node and a copy of the text, and its TAGGED pair is made
// again from the note when it is wanted (for_each_tagged_pair): the texts are views into the
// notes' `tags`, so the graph must not outlive the notes it was built from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "markdown/load/options.h"
#include "markdown/parse/note.h"

namespace velkor::markdown::load {

using IdPair = std::pair<core::NodeId, core::NodeId>;

struct IdPairHash {
  size_t operator()(const IdPair& p) const noexcept {
    const size_t a = std::hash<core::NodeId>{}(p.first), b = std::hash<core::NodeId>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using IdPairSet = std::unordered_set<IdPair, IdPairHash>;

// BLAKE3 of 00 't' 'a' 'g' 00 followed by the tag text, first 16 bytes.
core::NodeId tag_id(std::string_view tag);

struct VaultGraph {
  std::unordered_set<std::string> keys;
  std::unordered_map<std::string, core::NodeId> aliases;
  std::vector<IdPair> link_pairs;
  std::vector<IdPair> embed_pairs;
  std::map<core::NodeId, std::string> placeholders;  // id -> target key
  // (id, tag text), ancestors included: ascending ids, each once; views into the notes.
  std::vector<std::pair<core::NodeId, std::string_view>> tags;
  uint64_t tagged_count = 0;                         // (note, tag) pairs: for_each_tagged_pair
  std::set<IdPair> subtag_pairs;                     // (child, parent)
  // links_dangling, embeds_dangling, name_collisions and aliases_registered; the rest are 0.
  VaultLoadReport counts;
};

// Calls `visit(pair)` for each TAGGED pair (note, tag) of `notes`, in discovery order, until it
// returns false; `VaultGraph::tagged_count` of the same notes counts them.
template <typename Visit>
void for_each_tagged_pair(const std::vector<parse::ParsedNote>& notes, Visit&& visit) {
  for (const auto& n : notes)
    for (const auto& tag : n.tags)
      if (!visit(IdPair(n.id, tag_id(tag)))) return;
}

// The resolution a load starts with: every note's links, embeds and tags, before anything is
// written. Pure; the result refers to `notes` (the tag texts) and must not outlive them.
VaultGraph build_vault_graph(const std::vector<parse::ParsedNote>& notes, const VaultLoadOptions& options);

}  // namespace velkor::markdown::load
