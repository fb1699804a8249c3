// The steps of a load that compare the vault with the stored graph, and the note embeddings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "markdown/load/errors.h"
#include "markdown/load/options.h"
#include "markdown/load/stored_graph.h"
#include "markdown/load/vault_graph.h"
#include "markdown/parse/note.h"

namespace velkor::markdown::load {

// Refuses an embedder whose id differs from the `embedding_model` of the first stored node of the
// label that has one (as text). Passes when no stored node has one.
std::expected<void, LoadError> check_embedder(StoredGraph& stored, const VaultLoadOptions& options);

// What a prune phase tombstones, each group in its scan's order.
struct PrunePlan {
  std::vector<core::NodeId> notes;  // nodes of the label
  std::vector<IdPair> links;        // edges of the load's edge type
  std::vector<IdPair> embeds;
  std::vector<core::NodeId> tags;
  std::vector<IdPair> tagged;
  std::vector<IdPair> subtags;
};

// Reads the stored graph (six scans, all before any tombstone) and decides what the vault no
// longer produces. Nodes of the label go when no note or placeholder of the vault has their id.
// Edges (link, EMBEDS, TAGGED) go when the vault does not produce them and they start at a node
// of this vault (a stored node of the label or a note of the load): another vault's notes under
// another label keep theirs. A Tag node goes when the vault does not produce it and no remaining
// TAGGED edge reaches it or a sub-tag of it; a SUBTAG_OF edge goes when the vault does not
// produce it and its child tag goes.
std::expected<PrunePlan, LoadError> plan_prune(StoredGraph& stored, const VaultGraph& graph,
                                               const std::vector<parse::ParsedNote>& notes,
                                               const VaultLoadOptions& options);

// The notes to write, in order: all of them without an existing-note map; with one, those whose
// stored content hash is absent or differs from their `content_hash`.
class ChangedNotes {
 public:
  ChangedNotes(const std::vector<parse::ParsedNote>& notes, const ExistingNotes* existing)
      : notes_(notes), existing_(existing) {}
  // The next note to write, or null at the end.
  const parse::ParsedNote* next();

 private:
  const std::vector<parse::ParsedNote>& notes_;
  const ExistingNotes* existing_;
  size_t at_ = 0;
};

struct Embeddings {
  std::vector<std::vector<float>> vectors;  // one per note to write, same order; empty without embedder
  std::optional<std::string> model;
};

// One embed call over "{stem}\n{body}" (the stem alone for an empty or non-text body) of every
// note to write. An embedder that answers with another number of vectors than texts fails.
std::expected<Embeddings, LoadError> embed_notes(const std::vector<const parse::ParsedNote*>& to_write,
                                                 const VaultLoadOptions& options);

}  // namespace velkor::markdown::load
