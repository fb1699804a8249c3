// The options and the report of one vault load, and the embedder interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "markdown/load/errors.h"
#include "markdown/load/vault_names.h"

namespace velkor::markdown::load {

// Computes note embeddings. The loader asks for the model's identifier and embeds all texts of
// one load in a single call; the result must hold one vector per text, in the texts' order.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string id() const = 0;
  virtual std::expected<std::vector<std::vector<float>>, LoadError> embed(const std::vector<std::string>& texts) = 0;
};

struct VaultLoadOptions {
  std::string label{kNoteLabel};          // label of note and placeholder nodes
  std::string edge_type{kLinkEdgeType};   // edge type of link edges
  uint64_t commit_every = 1000;         // staged writes per intermediate commit; 0: none
  std::shared_ptr<Embedder> embedder;   // optional
  bool prune = false;                   // tombstone what the vault no longer produces
  bool placeholders = false;            // nodes for link and embed targets no note answers
};

// Counters of one load, in declaration order.
struct VaultLoadReport {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t commit_batches = 0;
  uint64_t symlinks_skipped = 0;  // symbolic links in the vault leading outside it, not followed

  friend bool operator==(const VaultLoadReport&, const VaultLoadReport&) = default;
};

// Note key to the stored `content_hash` of that note (absent when the stored note has none).
// Given to a load, it asks for a sync: unchanged notes are not rewritten, and the prune phase runs.
using ExistingNotes = std::unordered_map<std::string, std::optional<std::string>>;

}  // namespace velkor::markdown::load
