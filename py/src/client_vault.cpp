// Client.load_vault: loads a Markdown vault into the namespace and commits it before returning.
//
// The arguments are converted on the calling thread; the walk, the parsing, every staging and
// commit of the load and the final commit then run in one hold of the session, so no other call
// of this client comes in between. The final commit also writes whatever earlier calls staged.
#include <fmt/format.h>

#include "markdown/load/load_vault.h"
#include "py/src/args.h"
#include "py/src/client.h"
#include "query/exec/pipeline.h"

namespace velkor::py {

namespace {

using markdown::load::VaultLoadOptions;
using markdown::load::VaultLoadReport;

// The report as a dict, in the order Python callers see it.
PyObject* report_to_dict(const VaultLoadReport& r) {
  const std::pair<const char*, uint64_t> entries[] = {
      {"notes_loaded", r.notes_loaded},
      {"links_resolved", r.links_resolved},
      {"links_dangling", r.links_dangling},
      {"embeds_resolved", r.embeds_resolved},
      {"embeds_dangling", r.embeds_dangling},
      {"name_collisions", r.name_collisions},
      {"aliases_registered", r.aliases_registered},
      {"notes_pruned", r.notes_pruned},
      {"links_pruned", r.links_pruned},
      {"embeds_pruned", r.embeds_pruned},
      {"placeholders_created", r.placeholders_created},
      {"tags_loaded", r.tags_loaded},
      {"tag_links", r.tag_links},
      {"tags_pruned", r.tags_pruned},
      {"tag_links_pruned", r.tag_links_pruned},
      {"subtag_edges", r.subtag_edges},
      {"subtag_edges_pruned", r.subtag_edges_pruned},
      {"commit_batches", r.commit_batches},
      {"symlinks_skipped", r.symlinks_skipped},
  };
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : entries) {
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

namespace client_methods {

extern const char kLoadVaultDoc[] =
    "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, prune=False, "
    "placeholders=False)\n--\n\n"
    "Load an Obsidian-style markdown vault into this namespace as a graph.\n"
    "Each `.md` note under `path` becomes a node (default label `Note`),\n"
    "each `[[wikilink]]` an edge (default type `LINKS_TO`), and YAML\n"
    "frontmatter becomes node properties; the raw note body is kept as a\n"
    "`body` property. Unlike `upsert_node` / `upsert_edge`, this commits\n"
    "the load before returning, so the graph is durable on exit.\n"
    "\n"
    "With `prune=True` the load mirrors the vault: notes and links removed\n"
    "from `path` since a previous load are tombstoned, so the graph stays a\n"
    "faithful index. The default (`prune=False`) is additive.\n"
    "\n"
    "Each note's string tags also become shared `:Tag` nodes linked by\n"
    "`:TAGGED` edges, so tag traversals run on the graph. With\n"
    "`placeholders=True`, links/embeds whose target has no real note get a\n"
    "stub `:Note` (`placeholder: true`) so unresolved references show up.\n"
    "\n"
    "Returns a dict with `notes_loaded`, `links_resolved`, `links_dangling`,\n"
    "`embeds_resolved`, `embeds_dangling`, `name_collisions`,\n"
    "`aliases_registered`, `notes_pruned`, `links_pruned`, `embeds_pruned`,\n"
    "`tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,\n"
    "`subtag_edges`, `subtag_edges_pruned`, `placeholders_created`,\n"
    "`commit_batches` and `symlinks_skipped` (symbolic links leading\n"
    "outside `path`, which are not followed).";

PyObject* load_vault(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path", "label", "edge_type", "commit_every", "prune", "placeholders"};
  static const ArgSpec kSpec{"Client.load_vault()", kNames, 1};
  std::array<PyObject*, 6> a{};
  if (!bind_args(kSpec, args, nargs, kwnames, a)) return nullptr;

  std::string path;
  VaultLoadOptions options;  // no embedder
  if (!arg::string(a[0], "path", path)) return nullptr;
  if (a[1] != nullptr && !arg::string(a[1], "label", options.label)) return nullptr;
  if (a[2] != nullptr && !arg::string(a[2], "edge_type", options.edge_type)) return nullptr;
  if (a[3] != nullptr && !arg::u64(a[3], "commit_every", options.commit_every)) return nullptr;
  if (a[4] != nullptr && !arg::boolean(a[4], "prune", options.prune)) return nullptr;
  if (a[5] != nullptr && !arg::boolean(a[5], "placeholders", options.placeholders)) return nullptr;

  auto report = run_in_session(client_state(self), [&](storage::GraphStore& s) -> SessionResult<VaultLoadReport> {
    auto loaded = markdown::load::load_vault(s, path, options);
    if (!loaded) {
      // The whole cause chain, so the file and the system's reason reach the caller; a storage
      // failure adds its note, as the storage calls do (a failed commit's, as `commit()` does).
      const storage::StorageError* cause = loaded.error().storage_error();
      std::string message = fmt::format("vault load failed: {}", loaded.error().text());
      std::string note;
      if (cause) note = loaded.error().commit_failed() ? errors::commit_note(*cause, s) : query::storage_remedy(*cause);
      return std::unexpected(PendingError{ExcClass::Runtime, std::move(message), std::move(note)});
    }
    if (auto committed = s.commit(); !committed) return std::unexpected(errors::commit_error(committed.error(), s));
    return std::move(*loaded);
  });
  if (!report) return errors::raise(report.error());
  return report_to_dict(*report);
}

}  // namespace client_methods
}  // namespace velkor::py
