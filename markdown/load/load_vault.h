// The vault loader's entry points.
//
// `load_vault` walks a vault, parses its notes in relative-path order and hands them to
// `load_notes`, which writes the vault's graph through the writer session:
//
//   embedder check  (a sync with an embedder: refuse a different model than the stored one)
//   resolution      (keys, aliases, links, embeds, placeholders, tags; vault_graph.h)
//   prune phase     (a prune-load or a sync: tombstone what the vault no longer produces)
//   change filter   (a sync: skip notes whose stored content hash is unchanged)
//   embeddings      (with an embedder: one call for every note to write)
//   writes          notes, placeholders, link edges, EMBEDS, Tag nodes, TAGGED, SUBTAG_OF
//
// Every staged write (tombstones included) is followed by `commit_if_due`, so no more than
// `commit_every` writes are ever staged and uncommitted (no limit when it is 0). Writes
// staged after the last intermediate commit stay staged: the caller commits them. Nothing is
// rolled back on failure: earlier batches stay committed, later writes stay staged.
//
// The caller holds the session exclusively for the whole load.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "markdown/load/errors.h"
#include "markdown/load/options.h"
#include "markdown/load/stored_graph.h"
#include "markdown/parse/note.h"
#include "storage/graph_store.h"

namespace velkor::markdown::load {

// Walks `root` (failures wrapped in "walking vault at {root}"), sorts the files by the bytes of
// their relative paths, parses them and runs `load_notes` without an existing-note map.
std::expected<VaultLoadReport, LoadError> load_vault(storage::GraphStore& store, const std::string& root,
                                                     const VaultLoadOptions& options);

// Writes the graph of `notes` (in the order given). `existing` asks for a sync (change filter
// and prune phase, and the embedder check when there is an embedder). `stored` reads the stored
// graph for those steps; by default the store's committed graph.
std::expected<VaultLoadReport, LoadError> load_notes(const std::vector<parse::ParsedNote>& notes,
                                                     storage::GraphStore& store, const VaultLoadOptions& options,
                                                     const ExistingNotes* existing = nullptr,
                                                     StoredGraph* stored = nullptr);

// After a staged write: commits the store's batch once `pending` reaches `commit_every` (never
// when it is 0), then counts the batch and resets `pending`. A failed commit leaves both as
// they were and fails with the storage error's text.
std::expected<void, LoadError> commit_if_due(storage::GraphStore& store, const VaultLoadOptions& options,
                                             uint64_t& pending, VaultLoadReport& report);

}  // namespace velkor::markdown::load
