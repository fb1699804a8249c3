// PlannerStats: the planner's read-only view of the stored data (node counts per label,
// statistics per (label, property), edge statistics per edge type), built once per query from
// the manifest's table statistics and read by index selection and the cardinality model.
//
// Counts reflect only the sorted tables the manifest lists: rows still in the memtable are not
// counted, so a namespace that was never flushed plans with empty statistics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"
#include "storage/graph_store.h"

namespace velkor::query {

struct PropertyStats {
  std::optional<std::uint64_t> distinct_count;  // HyperLogLog estimate over all node tables
  std::optional<storage::StatScalar> min;
  std::optional<storage::StatScalar> max;
  std::uint64_t null_count = 0;
  std::uint64_t non_null_count = 0;
  bool unique = false;   // declared unique for the label
  bool indexed = false;  // declared equality-indexed for the label
  friend bool operator==(const PropertyStats&, const PropertyStats&) = default;
};

struct LabelStats {
  std::string name;  // the label (the map key)
  std::uint64_t node_count = 0;
  std::map<std::string, PropertyStats> properties;
  friend bool operator==(const LabelStats&, const LabelStats&) = default;
};

struct EdgeTypeStats {
  std::string name;  // the edge type (the map key)
  std::optional<std::string> src_label;
  std::optional<std::string> dst_label;
  std::uint64_t edge_count = 0;
  double avg_out_degree = 0.0;
  std::uint64_t max_out_degree = 0;
  double avg_in_degree = 0.0;
  std::uint64_t max_in_degree = 0;
  friend bool operator==(const EdgeTypeStats&, const EdgeTypeStats&) = default;
};

struct PlannerStats {
  // Builds the statistics from the manifest a read snapshot holds: its schema, label dictionary
  // and table descriptors. Reads nothing else and cannot fail.
  static PlannerStats from_snapshot(const storage::Manifest& manifest);
  // Keeps the smaller (merge_min) or larger (merge_max) of two optional bounds.
  static std::optional<storage::StatScalar> merge_min(std::optional<storage::StatScalar> current,
                                                      std::optional<storage::StatScalar> incoming);
  static std::optional<storage::StatScalar> merge_max(std::optional<storage::StatScalar> current,
                                                      std::optional<storage::StatScalar> incoming);

  std::map<std::string, LabelStats> labels;
  std::map<std::string, EdgeTypeStats> edge_types;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;

  const LabelStats* label(const std::string& name) const {
    auto it = labels.find(name);
    return it == labels.end() ? nullptr : &it->second;
  }
  const PropertyStats* property(const std::string& label_name, const std::string& key) const {
    const LabelStats* l = label(label_name);
    if (!l) return nullptr;
    auto it = l->properties.find(key);
    return it == l->properties.end() ? nullptr : &it->second;
  }
  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

}  // namespace velkor::query
