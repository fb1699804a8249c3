// Comparing the vault with the stored graph. All scans run before any tombstone is staged, so the
// plan is computed from one consistent view; what is removed is limited to what this vault owns
// (nodes of its label, edges starting at its notes), so a vault loaded beside others under another
// label never deletes their nodes or edges.
#include "markdown/load/sync.h"

#include <fmt/format.h>

#include "markdown/load/vault_names.h"

namespace velkor::markdown::load {
namespace {

// Order is preserved, because each group of a `PrunePlan` promises its scan's order. The nodes are
// taken by value, so their properties are released on return.
std::vector<core::NodeId> ids_of(std::vector<StoredNode> nodes) {
  std::vector<core::NodeId> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<IdPair> pairs_of(std::vector<StoredEdge> edges) {
  std::vector<IdPair> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.emplace_back(e.src, e.dst);
  return out;
}

// The stored graph reduced to ids, the only part of the scans that the plan's decisions use.
struct StoredIds {
  std::vector<core::NodeId> notes, tags;
  std::vector<IdPair> links, embeds, tagged, subtags;
};

// Runs the six scans one after another and stops at the first that fails, so the caller gets
// either a complete picture or an error, never a partial one.
std::expected<StoredIds, LoadError> scan_all(StoredGraph& stored, const VaultLoadOptions& options) {
  StoredIds s;
  auto nodes = [&](std::string_view label, std::optional<std::vector<std::string>> projection,
                   std::vector<core::NodeId>& into) -> std::expected<void, LoadError> {
    auto r = stored.scan_label(label, projection);
    if (!r) return std::unexpected(errors::scan_nodes(label, r.error()));
    into = ids_of(std::move(*r));
    return {};
  };
  auto edges = [&](std::string_view type, std::vector<IdPair>& into) -> std::expected<void, LoadError> {
    auto r = stored.scan_edge_type(type);
    if (!r) return std::unexpected(errors::scan_edges(type, r.error()));
    into = pairs_of(std::move(*r));
    return {};
  };
  // Projecting to `key` spares reading note bodies, since only the ids are kept.
  if (auto r = nodes(options.label, std::vector<std::string>{"key"}, s.notes); !r) return std::unexpected(r.error());
  if (auto r = edges(options.edge_type, s.links); !r) return std::unexpected(r.error());
  if (auto r = edges(kEmbedEdgeType, s.embeds); !r) return std::unexpected(r.error());
  if (auto r = nodes(kTagLabel, std::nullopt, s.tags); !r) return std::unexpected(r.error());
  if (auto r = edges(kTaggedEdgeType, s.tagged); !r) return std::unexpected(r.error());
  if (auto r = edges(kSubtagEdgeType, s.subtags); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace

// Reads nothing when the load has no embedder. Otherwise it compares with one stored model id and
// does not look for a mixture of models.
std::expected<void, LoadError> check_embedder(StoredGraph& stored, const VaultLoadOptions& options) {
  if (!options.embedder) return {};
  // Copied out, since the scan result it comes from is destroyed at the end of the block below.
  std::optional<std::string> stored_model;
  {
    auto nodes = stored.scan_label(options.label, std::vector<std::string>{"embedding_model"});
    if (!nodes) return std::unexpected(errors::scan_embedder_id(options.label, nodes.error()));
    for (const auto& n : *nodes) {
      const auto* v = n.properties.find("embedding_model");
      // A property that is missing or not text does not count, and the search moves on to the next
      // node.
      if (const auto* s = v ? v->get_if<std::string>() : nullptr) {
        stored_model = *s;
        break;
      }
    }
  }
  if (!stored_model) return {};
  const std::string current = options.embedder->id();
  if (current != *stored_model) return std::unexpected(errors::embedder_changed(*stored_model, current));
  return {};
}

// Collects what the vault produces, scans what is stored, and plans the difference. It stages
// nothing itself, so an error here leaves the store untouched.
std::expected<PrunePlan, LoadError> plan_prune(StoredGraph& stored, const VaultGraph& graph,
                                               const std::vector<parse::ParsedNote>& notes,
                                               const VaultLoadOptions& options) {
  std::unordered_set<core::NodeId> wanted_nodes;
  // `notes` must be the whole vault, including notes the change filter would skip: a stored note
  // missing from this set is planned for removal.
  for (const auto& n : notes) wanted_nodes.insert(n.id);
  for (const auto& [id, key] : graph.placeholders) wanted_nodes.insert(id);
  const IdPairSet wanted_links(graph.link_pairs.begin(), graph.link_pairs.end());
  const IdPairSet wanted_embeds(graph.embed_pairs.begin(), graph.embed_pairs.end());
  IdPairSet wanted_tagged;
  // The comma expression drops the insert's result and returns true, so a repeated pair does not
  // turn into a false.
  for_each_tagged_pair(notes, [&](const IdPair& p) { return wanted_tagged.insert(p), true; });
  const IdPairSet wanted_subtags(graph.subtag_pairs.begin(), graph.subtag_pairs.end());

  auto scanned = scan_all(stored, options);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  StoredIds& s = *scanned;

  // Nodes whose edges this load owns: its own notes and placeholders, and every stored node of
  // its label.
  std::unordered_set<core::NodeId> own = wanted_nodes;
  // Stored notes about to be removed count as owners too. With C.md deleted, its stored edge C ->
  // A is removed because C is still in this set.
  own.insert(s.notes.begin(), s.notes.end());

  PrunePlan plan;
  for (const auto& id : s.notes)
    if (!wanted_nodes.contains(id)) plan.notes.push_back(id);
  // Only the source decides ownership: an edge that starts at another label's node stays, even
  // when it points at a note being removed.
  auto owned_unwanted = [&](const std::vector<IdPair>& stored_pairs, const IdPairSet& wanted, std::vector<IdPair>& into) {
    for (const auto& p : stored_pairs)
      if (!wanted.contains(p) && own.contains(p.first)) into.push_back(p);
  };
  owned_unwanted(s.links, wanted_links, plan.links);
  owned_unwanted(s.embeds, wanted_embeds, plan.embeds);
  owned_unwanted(s.tagged, wanted_tagged, plan.tagged);

  // Tags that stay: the vault's own, those a remaining TAGGED edge reaches, and their ancestors
  // through the stored SUBTAG_OF edges.
  const IdPairSet dropped_tagged(plan.tagged.begin(), plan.tagged.end());
  std::unordered_set<core::NodeId> kept_tags;
  // These do not enter the frontier below: the graph lists ancestors as tags of their own, as
  // a/b/c brings a and a/b.
  for (const auto& [id, text] : graph.tags) kept_tags.insert(id);
  std::vector<core::NodeId> frontier;
  // The insert's result lets each tag into the frontier once, however many notes carry it.
  for (const auto& p : s.tagged)
    if (!dropped_tagged.contains(p) && kept_tags.insert(p.second).second) frontier.push_back(p.second);
  std::unordered_multimap<core::NodeId, core::NodeId> parents;
  for (const auto& [child, parent] : s.subtags) parents.emplace(child, parent);
  // Climbs from child to parent. If another vault's note still has shared/x, that tag is popped,
  // its parent shared is kept and queued, and so on up. Marking a tag before queuing it ends the
  // loop even if the stored edges form a cycle.
  while (!frontier.empty()) {
    const core::NodeId t = frontier.back();
    frontier.pop_back();
    const auto [lo, hi] = parents.equal_range(t);
    for (auto it = lo; it != hi; ++it)
      if (kept_tags.insert(it->second).second) frontier.push_back(it->second);
  }
  for (const auto& id : s.tags)
    if (!kept_tags.contains(id)) plan.tags.push_back(id);
  // Ownership cannot be read off a tag's id, so the child decides: while it stays, its edge stays,
  // even if this vault no longer produces it.
  for (const auto& p : s.subtags)
    if (!wanted_subtags.contains(p) && !kept_tags.contains(p.first)) plan.subtags.push_back(p);
  return plan;
}

// Advances past a note before judging it, so skipped notes are not seen again. The pointer leads
// into the caller's vector, which must outlive it unchanged.
const parse::ParsedNote* ChangedNotes::next() {
  while (at_ < notes_.size()) {
    const parse::ParsedNote& n = notes_[at_++];
    if (!existing_) return &n;
    const auto it = existing_->find(n.key);
    const core::PropertyValue* hash = n.properties.find("content_hash");
    const std::string* text = hash ? hash->get_if<std::string>() : nullptr;
    // A hash missing on either side counts as changed, so doubt leads to a rewrite, not to a stale
    // note.
    const bool unchanged = it != existing_->end() && it->second && text && *it->second == *text;
    if (!unchanged) return &n;
  }
  return nullptr;
}

// Without an embedder both members stay empty. With one, an empty `to_write` still makes the call,
// and the answer must then hold zero vectors.
std::expected<Embeddings, LoadError> embed_notes(const std::vector<const parse::ParsedNote*>& to_write,
                                                 const VaultLoadOptions& options) {
  Embeddings out;
  if (!options.embedder) return out;
  std::vector<std::string> texts;
  texts.reserve(to_write.size());
  for (const auto* n : to_write) {
    const core::PropertyValue* body = n->properties.find("body");
    const std::string* text = body ? body->get_if<std::string>() : nullptr;
    texts.push_back(text && !text->empty() ? fmt::format("{}\n{}", n->stem, *text) : n->stem);
  }
  auto vectors = options.embedder->embed(texts);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  // Vectors belong to notes by position, so a wrong count would leave notes without a vector or
  // vectors without a note.
  if (vectors->size() != texts.size()) return std::unexpected(errors::embedding_count(vectors->size(), texts.size()));
  out.vectors = std::move(*vectors);
  out.model = options.embedder->id();
  return out;
}

}  // namespace velkor::markdown::load
