// Loading a vault into the graph. The vault is walked, parsed and resolved in memory, and the
// embedder checked, before anything is staged, so a vault that cannot be read changes nothing;
// writes are staged in a fixed order (notes before the edges that need them, tags before TAGGED)
// and committed every `commit_every` writes, so a large vault never holds one huge pending batch
// and a failure leaves only whole committed batches behind.
#include "markdown/load/load_vault.h"

#include <algorithm>
#include <span>

#include "markdown/load/sync.h"
#include "markdown/load/vault_graph.h"
#include "markdown/load/vault_names.h"
#include "markdown/load/walk.h"

namespace velkor::markdown::load {
namespace {

// Nodes are written with the query's schema version (the query language reads them back), edges
// with the client's (storage/graph_store.h).
constexpr uint64_t kNodeSchemaVersion = storage::kQuerySchemaVersion;
constexpr uint64_t kEdgeSchemaVersion = storage::kClientSchemaVersion;

// Stages one write at a time, each followed by the batching rule.
class Stager {
 public:
  Stager(storage::GraphStore& store, const VaultLoadOptions& options, VaultLoadReport& report)
      : store_(store), options_(options), report_(report) {}

  std::expected<void, LoadError> node(const std::string& label, const core::NodeId& id, core::PropertyMap props) {
    return done(store_.put_node(id, std::span(&label, 1), std::move(props), kNodeSchemaVersion));
  }
  std::expected<void, LoadError> edge(std::string_view type, const IdPair& p) {
    return done(store_.put_edge(type, p.first, p.second, {}, kEdgeSchemaVersion));
  }
  // A node tombstone removes the node under every label: its key is the id alone.
  std::expected<void, LoadError> node_tombstone(const core::NodeId& id) { return done(store_.delete_node(id)); }
  std::expected<void, LoadError> edge_tombstone(std::string_view type, const IdPair& p) {
    return done(store_.delete_edge(type, p.first, p.second));
  }

 private:
  std::expected<void, LoadError> done(const std::expected<uint64_t, storage::StorageError>& staged) {
    if (!staged) return std::unexpected(errors::storage(staged.error()));
    return after_write();
  }
  std::expected<void, LoadError> after_write() {
    ++pending_;
    return commit_if_due(store_, options_, pending_, report_);
  }

  storage::GraphStore& store_;
  const VaultLoadOptions& options_;
  VaultLoadReport& report_;
  uint64_t pending_ = 0;
};

// Stages `write(item)` for every item, counting each into `counter`.
template <typename Items, typename Write>
std::expected<void, LoadError> stage_each(const Items& items, uint64_t& counter, Write&& write) {
  for (const auto& item : items) {
    if (auto r = write(item); !r) return r;
    ++counter;
  }
  return {};
}

std::expected<void, LoadError> stage_prune(Stager& stage, const PrunePlan& plan, const VaultLoadOptions& options,
                                           VaultLoadReport& report) {
  auto node = [&](const core::NodeId& id) { return stage.node_tombstone(id); };
  auto edge = [&](std::string_view type) { return [&stage, type](const IdPair& p) { return stage.edge_tombstone(type, p); }; };
  std::expected<void, LoadError> r;
  if (r = stage_each(plan.notes, report.notes_pruned, node); !r) return r;
  if (r = stage_each(plan.links, report.links_pruned, edge(options.edge_type)); !r) return r;
  if (r = stage_each(plan.embeds, report.embeds_pruned, edge(kEmbedEdgeType)); !r) return r;
  if (r = stage_each(plan.tags, report.tags_pruned, node); !r) return r;
  if (r = stage_each(plan.tagged, report.tag_links_pruned, edge(kTaggedEdgeType)); !r) return r;
  return stage_each(plan.subtags, report.subtag_edges_pruned, edge(kSubtagEdgeType));
}

// The writes of the vault's graph, in this order: notes, placeholders, link edges, EMBEDS, Tag
// nodes, TAGGED, SUBTAG_OF.
std::expected<void, LoadError> write_graph(Stager& stage, const VaultGraph& graph,
                                           const std::vector<parse::ParsedNote>& notes,
                                           const std::vector<const parse::ParsedNote*>& to_write,
                                           Embeddings embeddings, const VaultLoadOptions& options,
                                           VaultLoadReport& report) {
  for (size_t i = 0; i < to_write.size(); ++i) {
    const parse::ParsedNote& n = *to_write[i];
    core::PropertyMap props = n.properties;
    if (!embeddings.vectors.empty()) {
      props.insert("embedding", core::PropertyValue(std::move(embeddings.vectors[i])));
      if (embeddings.model) props.insert("embedding_model", core::PropertyValue(*embeddings.model));
    }
    if (auto r = stage.node(options.label, n.id, std::move(props)); !r) return r;
    ++report.notes_loaded;
  }
  auto placeholder = [&](const auto& entry) {
    const auto& [id, key] = entry;
    return stage.node(options.label, id, core::PropertyMap{{"key", key}, {"title", key}, {"placeholder", true}});
  };
  if (auto r = stage_each(graph.placeholders, report.placeholders_created, placeholder); !r) return r;

  uint64_t staged = 0;  // edges are counted from the pair lists below
  auto edge = [&](std::string_view type) { return [&stage, type](const IdPair& p) { return stage.edge(type, p); }; };
  if (auto r = stage_each(graph.link_pairs, staged, edge(options.edge_type)); !r) return r;
  report.links_resolved = graph.link_pairs.size() - (options.placeholders ? report.links_dangling : 0);
  if (auto r = stage_each(graph.embed_pairs, staged, edge(kEmbedEdgeType)); !r) return r;
  report.embeds_resolved = graph.embed_pairs.size() - (options.placeholders ? report.embeds_dangling : 0);
  const std::string tag_label(kTagLabel);
  auto tag = [&](const auto& entry) { return stage.node(tag_label, entry.first, core::PropertyMap{{"name", std::string(entry.second)}}); };
  if (auto r = stage_each(graph.tags, report.tags_loaded, tag); !r) return r;
  std::expected<void, LoadError> tagged;
  for_each_tagged_pair(notes, [&](const IdPair& p) { return (tagged = stage.edge(kTaggedEdgeType, p)).has_value(); });
  if (!tagged) return tagged;
  report.tag_links = graph.tagged_count;
  if (auto r = stage_each(graph.subtag_pairs, staged, edge(kSubtagEdgeType)); !r) return r;
  report.subtag_edges = graph.subtag_pairs.size();
  return {};
}

}  // namespace

std::expected<void, LoadError> commit_if_due(storage::GraphStore& store, const VaultLoadOptions& options,
                                             uint64_t& pending, VaultLoadReport& report) {
  if (options.commit_every == 0 || pending < options.commit_every) return {};
  if (auto r = store.commit(); !r) return std::unexpected(errors::commit(r.error()));
  ++report.commit_batches;
  pending = 0;
  return {};
}

std::expected<VaultLoadReport, LoadError> load_notes(const std::vector<parse::ParsedNote>& notes,
                                                     storage::GraphStore& store, const VaultLoadOptions& options,
                                                     const ExistingNotes* existing, StoredGraph* stored) {
  const bool scan = existing != nullptr || options.prune;
  std::unique_ptr<StoredGraph> own_reader;
  auto reader = [&]() -> StoredGraph& {
    if (stored) return *stored;
    own_reader = committed_graph(store);  // a fresh view per phase
    return *own_reader;
  };
  if (existing && options.embedder) {
    if (auto r = check_embedder(reader(), options); !r) return std::unexpected(std::move(r.error()));
  }

  const VaultGraph graph = build_vault_graph(notes, options);
  VaultLoadReport report = graph.counts;
  Stager stage(store, options, report);

  if (scan) {
    auto plan = plan_prune(reader(), graph, notes, options);
    own_reader.reset();
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto r = stage_prune(stage, *plan, options, report); !r) return std::unexpected(std::move(r.error()));
  }

  std::vector<const parse::ParsedNote*> to_write;
  ChangedNotes changed(notes, existing);
  for (const parse::ParsedNote* n; (n = changed.next()) != nullptr;) to_write.push_back(n);
  auto embeddings = embed_notes(to_write, options);
  if (!embeddings) return std::unexpected(std::move(embeddings.error()));

  if (auto r = write_graph(stage, graph, notes, to_write, std::move(*embeddings), options, report); !r)
    return std::unexpected(std::move(r.error()));
  return report;
}

std::expected<VaultLoadReport, LoadError> load_vault(storage::GraphStore& store, const std::string& root,
                                                     const VaultLoadOptions& options) {
  std::vector<VaultFile> files;
  auto walked = walk_vault(root, root, files);
  if (!walked) return std::unexpected(errors::walking(root, std::move(walked.error())));
  std::stable_sort(files.begin(), files.end(),
                   [](const VaultFile& a, const VaultFile& b) { return a.rel_path < b.rel_path; });
  std::vector<parse::ParsedNote> notes;
  notes.reserve(files.size());
  for (auto& f : files) {
    notes.push_back(parse::parse_note(f.rel_path, f.text));
    std::string().swap(f.text);  // the text lives on in the note's `body`; free the copy
  }
  files.clear();
  auto report = load_notes(notes, store, options);
  if (report) report->symlinks_skipped = walked->symlinks_skipped;
  return report;
}

}  // namespace velkor::markdown::load
