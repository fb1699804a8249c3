// The labels and edge types a vault is stored under: one place for the names the loader writes,
// the sync scans and the prune tombstones, so the three always meet.
//
// The note label and the link edge type are only defaults: a load may name others
// (`VaultLoadOptions::label`, `VaultLoadOptions::edge_type`), and every later load of that vault
// must then name them too. The tag label and the other edge types are fixed.
#pragma once

#include <string_view>

namespace velkor::markdown::load {

inline constexpr std::string_view kNoteLabel = "Note";          // notes and placeholders (default)
inline constexpr std::string_view kLinkEdgeType = "LINKS_TO";   // note → note, a wikilink or Markdown link (default)
inline constexpr std::string_view kEmbedEdgeType = "EMBEDS";    // note → note, an embed ("![[...]]")
inline constexpr std::string_view kTagLabel = "Tag";            // one node per tag
inline constexpr std::string_view kTaggedEdgeType = "TAGGED";   // note → tag
inline constexpr std::string_view kSubtagEdgeType = "SUBTAG_OF";  // tag "a/b" → tag "a"

}  // namespace velkor::markdown::load
