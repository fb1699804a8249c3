// The node table's side-cars and statistics, made from the rows the table holds. The write
// records are decoded once and every pass (unique, equality and label indices, per-label
// statistics) reads the same decoded rows. Statistics keep only short bounds as values arrive, so
// one very long text costs a prefix rather than a copy, and a bound that cannot be kept short
// leaves the maximum unknown rather than wrong: the planner estimates selectivity from them.
#include "storage/flush/node_table.h"

#include <fmt/format.h>

#include <optional>
#include <tuple>

#include "platform/text/uuid.h"
#include "storage/model/write_record.h"
#include "storage/sst/hll.h"
#include "storage/sst/index_sidecars.h"

namespace velkor::storage::flush {

namespace {

using core::PropertyValue;

std::optional<StatScalar> stat_scalar(const PropertyValue& v) {
  switch (v.kind()) {
    case PropertyValue::Kind::Bool: return StatScalar::boolean(*v.get_if<bool>());
    case PropertyValue::Kind::I64: return StatScalar::int64(*v.get_if<int64_t>());
    case PropertyValue::Kind::F64: return StatScalar::float64(*v.get_if<double>());  // none for NaN, inf
    case PropertyValue::Kind::Str: return StatScalar::utf8(*v.get_if<std::string>());
    case PropertyValue::Kind::Bytes: return StatScalar::binary(*v.get_if<std::vector<uint8_t>>());
    case PropertyValue::Kind::Date: return StatScalar::date32(v.get_if<core::Date>()->days);
    case PropertyValue::Kind::DateTime: return StatScalar::timestamp_micros_utc(v.get_if<core::DateTime>()->micros);
    default: return std::nullopt;
  }
}

// The bounds are kept short as values arrive (a long text costs one prefix, not a copy); once
// one value has no short upper bound, the maximum stays unknown.
struct Accumulator {
  HllSketch sketch;
  uint64_t present = 0;
  std::optional<StatScalar> min, max;
  bool max_unknown = false;

  void add(const StatScalar& v) {
    ++present;
    sketch.insert(v);
    StatScalar low = StatScalar::lower_bound(v);
    if (!min || !StatScalar::less_than(*min, low)) min = std::move(low);
    if (max_unknown) return;
    std::optional<StatScalar> high = StatScalar::upper_bound(v);
    if (!high) {
      max_unknown = true;
      max.reset();
    } else if (!max || StatScalar::less_than(*max, *high)) {
      max = std::move(high);
    }
  }
};

// A side-car's file name, object key and descriptor path.
struct Named {
  std::string key;
  std::string path;
};
Named name_object(const NamespacePaths& paths, std::string name) {
  return {paths.sst_file(0, name), NamespacePaths::sst_path(0, name)};
}

void append_unique(std::vector<core::NodeId>& ids, const core::NodeId& id) {
  if (ids.empty() || ids.back() != id) ids.push_back(id);  // rows ascend, so a repeat is the last
}

}  // namespace

std::expected<NodeTableParts, StorageError> prepare_node_table(
    const NamespacePaths& paths, std::span<const core::PropertyDef> properties, std::span<const NodeFlushRow> rows,
    const std::map<std::string, core::LabelDef, std::less<>>& labels, std::span<const std::string> label_names) {
  // One pass over the rows, each record decoded once and dropped after it has been counted, so
  // that no more than one decoded record is held at a time.
  std::vector<const core::PropertyDef*> unique_defs;
  std::vector<const core::PropertyDef*> indexed_defs;
  for (const core::PropertyDef& p : properties) {
    if (p.unique()) unique_defs.push_back(&p);
    if (p.indexed()) indexed_defs.push_back(&p);
  }
  std::vector<UniqueIndex> unique_indices(unique_defs.size());
  std::vector<EqualityIndex> equality_indices(indexed_defs.size());
  LabelIndex label_index;
  // Per label, then property name: the order of the descriptor's statistics.
  std::map<uint32_t, std::map<std::string, Accumulator, std::less<>>> stats;
  std::map<uint32_t, uint64_t> label_nodes;
  auto text_of = [](const NodeWriteRecord& record, const core::PropertyDef& p) -> const std::string* {
    const PropertyValue* v = record.properties.find(p.name());
    return v != nullptr && v->kind() == PropertyValue::Kind::Str ? v->get_if<std::string>() : nullptr;
  };
  for (const NodeFlushRow& row : rows) {
    if (!row.record) continue;
    auto record = NodeWriteRecord::from_json(row.record->view());
    if (!record) return std::unexpected(record.error());
    for (size_t i = 0; i < unique_defs.size(); ++i) {
      if (const std::string* text = text_of(*record, *unique_defs[i])) unique_indices[i][*text] = row.id;
    }
    for (size_t i = 0; i < indexed_defs.size(); ++i) {
      if (const std::string* text = text_of(*record, *indexed_defs[i])) append_unique(equality_indices[i][*text], row.id);
    }
    for (uint32_t label : record->labels) {
      append_unique(label_index[label], row.id);
      ++label_nodes[label];
      auto& per_name = stats[label];
      for (const auto& [name, value] : record->properties) {
        auto s = stat_scalar(value);
        if (!s) continue;
        auto it = per_name.find(name);
        if (it == per_name.end()) it = per_name.try_emplace(name).first;
        it->second.add(*s);
      }
    }
  }

  NodeTableParts parts;
  parts.id = platform::text::uuid_v7();
  const std::string id_text = platform::text::uuid_text(parts.id);
  FlushOutput& out = parts.out;
  SstDescriptor& d = out.descriptor;
  // Unique indices, then equality indices, then the label index.
  for (size_t i = 0; i < unique_defs.size(); ++i) {
    const UniqueIndex& index = unique_indices[i];
    if (index.empty()) continue;
    const std::string& name = unique_defs[i]->name();
    Named n = name_object(paths, fmt::format("{}-nodes-.idx_{}.bin", id_text, name));
    platform::Bytes body = sidecars::encode_unique_index(index);
    d.unique_property_indices.push_back({name, n.path, body.size(), index.size()});
    out.sidecars.emplace_back(std::move(n.key), std::move(body));
  }
  for (size_t i = 0; i < indexed_defs.size(); ++i) {
    const EqualityIndex& index = equality_indices[i];
    if (index.empty()) continue;
    const std::string& name = indexed_defs[i]->name();
    Named n = name_object(paths, fmt::format("{}-nodes-.eqidx_{}.bin", id_text, name));
    platform::Bytes body = sidecars::encode_equality_index(index);
    d.equality_property_indices.push_back({name, n.path, body.size(), index.size()});
    out.sidecars.emplace_back(std::move(n.key), std::move(body));
  }
  if (!label_index.empty()) {
    Named n = name_object(paths, fmt::format("{}-nodes.labelidx.bin", id_text));
    platform::Bytes body = sidecars::encode_label_index(label_index);
    LabelIndexDescriptor li{n.path, body.size(), label_index.size(), 0, {}};
    for (const auto& [label, ids] : label_index) {
      li.posting_count += ids.size();
      li.per_label_counts.emplace_back(label, ids.size());
    }
    d.label_index = std::move(li);
    out.sidecars.emplace_back(std::move(n.key), std::move(body));
  }
  const platform::text::UtcTimestamp created_at = platform::text::UtcTimestamp::now();

  // Per (label, property) statistics over every property a labelled node holds, plus empty
  // entries for the declared properties of each label seen.
  for (const auto& [label, count] : label_nodes) {
    if (label >= label_names.size()) continue;
    auto def = labels.find(label_names[label]);
    if (def == labels.end()) continue;
    for (const core::PropertyDef& p : def->second.properties) stats[label].try_emplace(p.name());
  }
  for (auto& [label, per_name] : stats) {
    const uint64_t nodes = label_nodes[label];
    for (auto& [name, acc] : per_name) {
      PerLabelPropertyStat s;
      s.label_id = label;
      s.property = name;
      s.null_count = nodes > acc.present ? nodes - acc.present : 0;
      s.min = std::move(acc.min);
      s.max = std::move(acc.max);
      if (acc.sketch.has_values()) s.ndv_estimate = acc.sketch.encode();
      d.per_label_property_stats.push_back(std::move(s));
    }
  }
  d.created_at = created_at;
  return parts;
}

FlushOutput finish_node_table(const NamespacePaths& paths, NodeTableParts parts, NodeSstOutput output) {
  const platform::text::UuidBytes id = parts.id;
  FlushOutput out = std::move(parts.out);
  Named table = name_object(paths, fmt::format("{}-nodes.parquet", platform::text::uuid_text(id)));
  out.object_key = table.key;
  auto bloom = write_bloom_sidecar(paths, id, "nodes", "", output.bloom);

  SstDescriptor& d = out.descriptor;
  d.id = id;
  d.kind = SstKind::Nodes;
  d.level = 0;
  d.path = table.path;
  d.size_bytes = output.parquet.size();
  d.row_count = output.row_count;
  d.min_key = output.min_key.bytes();
  d.max_key = output.max_key.bytes();
  d.min_lsn = output.min_lsn;
  d.max_lsn = output.max_lsn;
  d.schema_version_min = output.schema_version_min;
  d.schema_version_max = output.schema_version_max;
  d.property_stats = std::move(output.property_stats);
  d.kind_specific.value = KindSpecificStats::Nodes{output.tombstone_count};
  if (bloom) {
    d.bloom = bloom->descriptor;
    out.bloom_object_key = std::move(bloom->key);
    out.bloom_body = std::move(bloom->body);
  }
  out.body = std::move(output.parquet);
  return out;
}

std::expected<FlushOutput, StorageError> write_node_table(const NamespacePaths& paths,
                                                          std::span<const core::PropertyDef> properties,
                                                          std::span<const NodeFlushRow> rows, NodeSstOutput output,
                                                          const std::map<std::string, core::LabelDef, std::less<>>& labels,
                                                          std::span<const std::string> label_names) {
  auto parts = prepare_node_table(paths, properties, rows, labels, label_names);
  if (!parts) return std::unexpected(parts.error());
  return finish_node_table(paths, std::move(*parts), std::move(output));
}

}  // namespace velkor::storage::flush
