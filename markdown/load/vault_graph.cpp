// Building the vault's graph in memory. Resolution is done once over all parsed notes before any
// write, because a link may name a note parsed later; ids come from keys, so a note keeps its id
// across loads and a link to a note that appears later resolves to the same node. Orders are fixed
// (discovery order, or ascending ids), so two loads of one vault stage the same writes.
#include "markdown/load/vault_graph.h"

#include <algorithm>

#include "markdown/parse/slug.h"
#include "platform/hash/blake3.h"

namespace velkor::markdown::load {

core::NodeId tag_id(std::string_view tag) {
  platform::hash::Blake3Hasher h;
  static constexpr uint8_t kPrefix[] = {0x00, 't', 'a', 'g', 0x00};
  h.update(std::span<const uint8_t>(kPrefix));
  h.update(tag);
  const auto digest = h.finalize();
  return core::NodeId::from_bytes(digest.data());
}

VaultGraph build_vault_graph(const std::vector<parse::ParsedNote>& notes, const VaultLoadOptions& options) {
  VaultGraph g;
  g.keys.reserve(notes.size());
  for (const auto& n : notes)
    if (!g.keys.insert(n.key).second) ++g.counts.name_collisions;

  for (const auto& n : notes) {
    for (const auto& alias : n.aliases) {
      if (g.keys.contains(alias)) continue;
      if (g.aliases.emplace(alias, n.id).second) ++g.counts.aliases_registered;
    }
  }

  // A target's id, or none when it is dangling and placeholders are off.
  auto resolve = [&](const std::string& target, uint64_t& dangling) -> std::optional<core::NodeId> {
    if (g.keys.contains(target)) return parse::note_id(target);
    if (const auto it = g.aliases.find(target); it != g.aliases.end()) return it->second;
    ++dangling;
    if (!options.placeholders) return std::nullopt;
    const core::NodeId id = parse::note_id(target);
    g.placeholders.emplace(id, target);
    return id;
  };
  for (const auto& n : notes) {
    for (const auto& t : n.links)
      if (auto id = resolve(t, g.counts.links_dangling)) g.link_pairs.emplace_back(n.id, *id);
    for (const auto& t : n.embeds)
      if (auto id = resolve(t, g.counts.embeds_dangling)) g.embed_pairs.emplace_back(n.id, *id);
  }

  size_t tag_count = 0;
  for (const auto& n : notes) tag_count += n.tags.size();
  g.tags.reserve(tag_count);
  g.tagged_count = tag_count;
  for (const auto& n : notes) {
    for (const auto& tag : n.tags) {
      g.tags.emplace_back(tag_id(tag), tag);
      std::string_view s = tag;
      for (size_t slash; (slash = s.rfind('/')) != std::string_view::npos && slash != 0;) {
        const std::string_view parent = s.substr(0, slash);
        const core::NodeId pid = tag_id(parent);
        g.tags.emplace_back(pid, parent);
        g.subtag_pairs.emplace(tag_id(s), pid);
        s = parent;
      }
    }
  }
  // Ascending ids, each once. One id is one text (the id is a hash of it).
  std::stable_sort(g.tags.begin(), g.tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  g.tags.erase(std::unique(g.tags.begin(), g.tags.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               g.tags.end());
  return g;
}

}  // namespace velkor::markdown::load
