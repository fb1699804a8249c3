// Building the planner statistics from the manifest's table statistics: label counts from the
// label indices, per-(label, property) statistics merged over all node tables (distinct counts
// from merged HyperLogLog sketches), edge counts and degrees from the edge tables. Only what
// the manifest lists counts: rows still in the memtable are not seen.

#include "core/saturating.h"
#include "query/cost/planner_stats.h"

namespace velkor::query {

namespace {

// The counts are unsigned, so a table with more tombstones than rows has to stop at 0 instead of
// wrapping to a huge number. from_snapshot also uses this to take null counts from node counts.
std::uint64_t live_rows(std::uint64_t rows, std::uint64_t tombstones) {
  return rows > tombstones ? rows - tombstones : 0;
}

// Creates the entry on first use and sets its name, which keeps the name equal to the map key; a
// later call returns the same entry with its counts intact.
LabelStats& label_entry(PlannerStats& s, const std::string& name) {
  auto [it, fresh] = s.labels.try_emplace(name);
  if (fresh) it->second.name = name;
  return it->second;
}

EdgeTypeStats& edge_entry(PlannerStats& s, const std::string& name) {
  auto [it, fresh] = s.edge_types.try_emplace(name);
  if (fresh) it->second.name = name;
  return it->second;
}

// The merged sketch of one (label, property) pair: absent until a statistic names the pair;
// then the register-wise maximum of every sketch, or none once one statistic lacked a usable
// sketch (no bytes, undecodable, or another precision).
using SketchState = std::optional<storage::HllSketch>;

// Absent bytes and bytes that do not decode both come back as nullopt, so merge_sketch has a
// single unusable case to handle.
std::optional<storage::HllSketch> decode_sketch(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  auto sketch = storage::HllSketch::decode(*bytes);
  if (!sketch) return std::nullopt;
  return std::move(*sketch);
}

// Keeps the sketches outside PlannerStats while the tables are being read: distinct counts of
// single tables cannot be added up, since the same value may occur in several. finish turns the
// merged sketches into counts, so it has to run after the last merge_stat.
class Builder {
 public:
  void merge_stat(PlannerStats& s, const std::string& label, const std::string& property,
                  std::uint64_t null_count, const std::optional<storage::StatScalar>& min,
                  const std::optional<storage::StatScalar>& max,
                  const std::optional<std::vector<std::uint8_t>>& sketch) {
    // Both lookups create what is missing, so a property the schema does not declare still gets
    // statistics, with unique and indexed left false.
    PropertyStats& p = label_entry(s, label).properties[property];
    p.null_count = core::saturating_add(p.null_count, null_count);
    p.min = PlannerStats::merge_min(std::move(p.min), min);
    p.max = PlannerStats::merge_max(std::move(p.max), max);
    merge_sketch({label, property}, sketch);
  }

  void merge_sketch(const std::pair<std::string, std::string>& pair,
                    const std::optional<std::vector<std::uint8_t>>& bytes) {
    auto it = sketches_.find(pair);
    if (it == sketches_.end()) {
      // An unusable first sketch is stored as nullopt too; the entry's presence is what tells a
      // spoiled pair from one not met yet.
      sketches_.emplace(pair, decode_sketch(bytes));
      return;
    }
    SketchState& cur = it->second;
    if (!cur) return;  // once without a sketch, always without
    std::optional<storage::HllSketch> in = decode_sketch(bytes);
    // A count drawn from some of the tables could be too low, so one bad sketch discards the whole
    // pair.
    if (!in || !cur->merge(*in)) cur.reset();
  }

  void finish(PlannerStats& s) {
    for (const auto& [pair, sketch] : sketches_) {
      if (!sketch) continue;
      auto l = s.labels.find(pair.first);
      if (l == s.labels.end()) continue;
      auto p = l->second.properties.find(pair.second);
      if (p == l->second.properties.end()) continue;
      p->second.distinct_count = sketch->estimate();
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, SketchState> sketches_;
};

struct DegreeSums {
  std::uint64_t degrees = 0;
  std::uint64_t keys = 0;
};

}  // namespace

std::optional<storage::StatScalar> PlannerStats::merge_min(std::optional<storage::StatScalar> current,
                                                           std::optional<storage::StatScalar> incoming) {
  // An absent bound carries no information and gives way to the other one; the result is empty
  // only when both are.
  if (!current) return incoming;
  if (!incoming) return current;
  return storage::StatScalar::less_than(*current, *incoming) ? current : incoming;
}

std::optional<storage::StatScalar> PlannerStats::merge_max(std::optional<storage::StatScalar> current,
                                                           std::optional<storage::StatScalar> incoming) {
  if (!current) return incoming;
  if (!incoming) return current;
  return storage::StatScalar::less_than(*current, *incoming) ? incoming : current;
}

PlannerStats PlannerStats::from_snapshot(const storage::Manifest& manifest) {
  PlannerStats s;
  Builder b;
  const auto& dict = manifest.label_dict.names();
  // Seeding from the schema first gives declared labels and edge types an entry with zero counts
  // even when no table mentions them.
  for (const auto& [name, def] : manifest.schema.labels) {
    LabelStats& l = label_entry(s, name);
    for (const auto& prop : def.properties) {
      if (l.properties.contains(prop.name())) continue;
      PropertyStats p;
      p.unique = prop.unique();
      p.indexed = prop.indexed();
      l.properties.emplace(prop.name(), p);
    }
  }
  for (const auto& [name, def] : manifest.schema.edge_types) {
    if (s.edge_types.contains(name)) continue;
    EdgeTypeStats& e = edge_entry(s, name);
    e.src_label = def.src_label;
    e.dst_label = def.dst_label;
  }
  // Degrees and keys are summed apart and divided at the end, which weighs each table by its keys:
  // 10 degrees over 5 keys and 90 over 10 give 100 / 15 = 6.67, where averaging 2 and 9 would give
  // 5.5.
  std::map<std::string, DegreeSums> out_sums, in_sums;
  for (const auto& sst : manifest.ssts) {
    if (sst.kind == storage::SstKind::Nodes) {
      std::uint64_t tombstones = 0;
      if (const auto* n = std::get_if<storage::KindSpecificNodes>(&sst.kind_specific.value)) {
        tombstones = n->tombstone_count;
      }
      std::uint64_t live = live_rows(sst.row_count, tombstones);
      s.total_nodes = core::saturating_add(s.total_nodes, live);
      if (sst.label_index && !sst.label_index->per_label_counts.empty()) {
        for (const auto& [id, count] : sst.label_index->per_label_counts) {
          // The id is an index into the dictionary, so one past its end is skipped before dict[id]
          // is read.
          if (id >= dict.size()) continue;
          LabelStats& l = label_entry(s, dict[id]);
          l.node_count = core::saturating_add(l.node_count, count);
        }
      } else {
        // Without per-label counts, the table's live rows all go to the label named by its scope.
        LabelStats& l = label_entry(s, sst.scope);
        l.node_count = core::saturating_add(l.node_count, live);
      }
      for (const auto& st : sst.per_label_property_stats) {
        if (st.label_id >= dict.size()) continue;
        b.merge_stat(s, dict[st.label_id], st.property, st.null_count, st.min, st.max, st.ndv_estimate);
      }
      for (const auto& st : sst.property_stats) {
        // "prop_age" becomes "age", so the statistics land on the entry seeded from the schema.
        // One prefix at most is removed: "prop_prop_x" becomes "prop_x".
        std::string property = st.name.starts_with("prop_") ? st.name.substr(5) : st.name;
        b.merge_stat(s, sst.scope, property, st.null_count, st.min, st.max, st.ndv_estimate);
      }
      continue;
    }
    storage::KindSpecificEdges edges;
    if (const auto* e = std::get_if<storage::KindSpecificEdges>(&sst.kind_specific.value)) edges = *e;
    EdgeTypeStats& e = edge_entry(s, sst.scope);
    // Edge counts grow from EdgesFwd tables alone; other edge tables feed just the in-degree
    // figures, so an edge stored in both kinds is counted once.
    if (sst.kind == storage::SstKind::EdgesFwd) {
      std::uint64_t live = live_rows(sst.row_count, edges.tombstone_count);
      e.edge_count = core::saturating_add(e.edge_count, live);
      if (auto def = manifest.schema.edge_types.find(sst.scope); def != manifest.schema.edge_types.end()) {
        e.src_label = def->second.src_label;
        e.dst_label = def->second.dst_label;
      }
      e.max_out_degree = std::max(e.max_out_degree, edges.degree_histogram.max_degree);
      out_sums[sst.scope].degrees += edges.degree_histogram.sum_degree;
      out_sums[sst.scope].keys += edges.key_count;
      s.total_edges = core::saturating_add(s.total_edges, live);
    } else {
      e.max_in_degree = std::max(e.max_in_degree, edges.degree_histogram.max_degree);
      in_sums[sst.scope].degrees += edges.degree_histogram.sum_degree;
      in_sums[sst.scope].keys += edges.key_count;
    }
  }
  for (const auto& [name, sum] : out_sums) {
    // A type with no keys keeps its average of 0.0, as the division would give NaN or infinity.
    if (sum.keys != 0) edge_entry(s, name).avg_out_degree = static_cast<double>(sum.degrees) / static_cast<double>(sum.keys);
  }
  for (const auto& [name, sum] : in_sums) {
    if (sum.keys != 0) edge_entry(s, name).avg_in_degree = static_cast<double>(sum.degrees) / static_cast<double>(sum.keys);
  }
  // Needs the final node and null counts, so it waits until the tables are all read: 100 nodes
  // with 10 nulls give 90.
  for (auto& [name, l] : s.labels) {
    for (auto& [prop, p] : l.properties) p.non_null_count = live_rows(l.node_count, p.null_count);
  }
  b.finish(s);
  return s;
}

}  // namespace velkor::query
