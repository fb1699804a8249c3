// The node table's side-cars and statistics, made from the rows the table holds. The write
// records are decoded once and every pass (unique, equality and label indices, per-label
// statistics) reads the same decoded rows. Statistics keep only short bounds as values arrive, so
// one very long text costs a prefix rather than a copy, and a bound that cannot be kept short
// leaves the maximum unknown rather than wrong: the planner estimates selectivity from them.
// Every commit rewrites the whole manifest, so the statistics of a label are capped at its most
// common properties: a node with thousands of property names must not weigh on every commit.
#include "storage/flush/node_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/text/uuid.h"
#include "storage/model/write_record.h"
#include "storage/sst/hll.h"
#include "storage/sst/index_sidecars.h"

namespace velkor::storage::flush {

namespace {

using core::PropertyValue;

// The statistics form of a value of fixed size; texts and byte strings are read through views
// (Accumulator::add), never copied into a scalar whole.
std::optional<StatScalar> stat_scalar(const PropertyValue& v) {
  switch (v.kind()) {
    case PropertyValue::Kind::Bool: return StatScalar::boolean(*v.get_if<bool>());
    case PropertyValue::Kind::I64: return StatScalar::int64(*v.get_if<int64_t>());
    case PropertyValue::Kind::F64: return StatScalar::float64(*v.get_if<double>());  // none for NaN, inf
    case PropertyValue::Kind::Date: return StatScalar::date32(v.get_if<core::Date>()->days);
    case PropertyValue::Kind::DateTime: return StatScalar::timestamp_micros_utc(v.get_if<core::DateTime>()->micros);
    default: return std::nullopt;
  }
}

// A text or byte string as its statistics kind and its bytes, seen where the value holds them.
std::optional<std::pair<StatScalar::Kind, std::string_view>> string_stat(const PropertyValue& v) {
  if (const auto* text = v.get_if<std::string>()) return std::pair(StatScalar::Kind::Utf8, std::string_view(*text));
  if (const auto* bytes = v.get_if<std::vector<uint8_t>>()) {
    return std::pair(StatScalar::Kind::Binary, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return std::nullopt;
}

// Whether a value counts in the statistics (a float only when finite).
bool has_stat_form(const PropertyValue& v) { return string_stat(v) || stat_scalar(v); }

// The bounds are kept short as values arrive (a long text costs one prefix, not a copy); once
// one value has no short upper bound, the maximum stays unknown.
struct Accumulator {
  HllSketch sketch;
  uint64_t present = 0;
  std::optional<StatScalar> min, max;
  bool max_unknown = false;
  // The kind of every value added, while they share one; values of different kinds do not
  // compare, so their bounds depend on the order they came in and cannot be folded.
  std::optional<StatScalar::Kind> kind;
  bool mixed = false;

  // Adds one stored value that has a statistics form. A text or byte string is seen through a
  // view: the sketch hashes it in place and only its short bounds are copied.
  void add(const PropertyValue& v) {
    if (auto string = string_stat(v)) {
      const auto [string_kind, bytes] = *string;
      sketch.insert_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      fold(string_kind, StatScalar::lower_bound(string_kind, bytes),
           [&] { return StatScalar::upper_bound(string_kind, bytes); });
    } else if (auto s = stat_scalar(v)) {
      sketch.insert(*s);
      fold(s->kind(), *s, [&] { return std::optional<StatScalar>(*s); });
    }
  }

  // Counts a value of `value_kind` whose bounds are `low` and `high()` (asked for only while the
  // maximum is known).
  template <typename High>
  void fold(StatScalar::Kind value_kind, StatScalar low, const High& high) {
    ++present;
    if (!kind) kind = value_kind;
    mixed = mixed || *kind != value_kind;
    if (!min || !StatScalar::less_than(*min, low)) min = std::move(low);
    if (max_unknown) return;
    std::optional<StatScalar> up = high();
    if (!up) {
      max_unknown = true;
      max.reset();
    } else if (!max || StatScalar::less_than(*max, *up)) {
      max = std::move(up);
    }
  }

  // Whether folding `later` in gives the bounds that adding its values here would: both hold
  // values of one and the same kind (or one holds none).
  bool foldable(const Accumulator& later) const {
    return !mixed && !later.mixed && (!kind || !later.kind || *kind == *later.kind);
  }

  // Folds in the accumulator of the rows that follow this one's (see foldable): the same bounds
  // as adding those rows here, a tie keeping the later minimum and the earlier maximum as `add`
  // does.
  void merge(Accumulator&& later) {
    present += later.present;
    if (!kind) kind = later.kind;
    (void)sketch.merge(later.sketch);  // both at the writer's precision
    if (later.min && (!min || !StatScalar::less_than(*min, *later.min))) min = std::move(later.min);
    if (max_unknown) return;
    if (later.max_unknown) {
      max_unknown = true;
      max.reset();
    } else if (later.max && (!max || StatScalar::less_than(*max, *later.max))) {
      max = std::move(later.max);
    }
  }
};

// Cuts one label's statistics down to the kMaxLabelPropertyStats properties that hold the most
// values, ties going to the smaller name; the rest are dropped whole. A label with no more
// properties than that keeps every one.
void keep_most_common(std::map<std::string, Accumulator, std::less<>>& per_name) {
  if (per_name.size() <= kMaxLabelPropertyStats) return;
  std::vector<std::pair<uint64_t, std::string_view>> ranked;
  ranked.reserve(per_name.size());
  for (const auto& [name, acc] : per_name) ranked.emplace_back(acc.present, name);
  auto more_common = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  std::nth_element(ranked.begin(), ranked.begin() + kMaxLabelPropertyStats, ranked.end(), more_common);
  // The first property dropped; names are distinct, so exactly the ones ranked before it stay.
  const std::pair<uint64_t, std::string> first_dropped(ranked[kMaxLabelPropertyStats]);
  std::erase_if(per_name, [&](const auto& entry) {
    return !more_common(std::pair<uint64_t, std::string_view>(entry.second.present, entry.first), first_dropped);
  });
}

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

// What one run of rows contributes to the side-cars and statistics.
struct RowsSummary {
  std::vector<UniqueIndex> unique_indices;
  std::vector<EqualityIndex> equality_indices;
  LabelIndex label_index;
  // Per label, then property name: the order of the descriptor's statistics.
  std::map<uint32_t, std::map<std::string, Accumulator, std::less<>>> stats;
  std::map<uint32_t, uint64_t> label_nodes;

  // Whether every statistic of `later` folds into this one's (see Accumulator::foldable).
  bool foldable(const RowsSummary& later) const {
    for (const auto& [label, per_name] : later.stats) {
      auto mine = stats.find(label);
      if (mine == stats.end()) continue;
      for (const auto& [name, acc] : per_name) {
        auto it = mine->second.find(name);
        if (it != mine->second.end() && !it->second.foldable(acc)) return false;
      }
    }
    return true;
  }

  // Folds in the summary of the rows that follow (ids ascending across both); foldable(later)
  // must hold.
  void merge(RowsSummary&& later) {
    for (size_t i = 0; i < unique_indices.size(); ++i) {
      for (auto& [text, id] : later.unique_indices[i]) unique_indices[i][text] = id;
    }
    for (size_t i = 0; i < equality_indices.size(); ++i) {
      for (auto& [text, ids] : later.equality_indices[i]) {
        auto& into = equality_indices[i][text];
        for (const core::NodeId& id : ids) append_unique(into, id);
      }
    }
    for (auto& [label, ids] : later.label_index) {
      auto& into = label_index[label];
      for (const core::NodeId& id : ids) append_unique(into, id);
    }
    for (auto& [label, per_name] : later.stats) {
      auto& into = stats[label];
      for (auto& [name, acc] : per_name) {
        auto it = into.find(name);
        if (it == into.end()) {
          into.emplace(name, std::move(acc));
        } else {
          it->second.merge(std::move(acc));
        }
      }
    }
    for (const auto& [label, count] : later.label_nodes) label_nodes[label] += count;
  }
};

// One pass over the rows, each record decoded once and dropped after it has been counted, so
// that no more than one decoded record is held at a time.
std::expected<RowsSummary, StorageError> summarise_rows(std::span<const NodeFlushRow> rows,
                                                        std::span<const core::PropertyDef* const> unique_defs,
                                                        std::span<const core::PropertyDef* const> indexed_defs) {
  RowsSummary out;
  out.unique_indices.resize(unique_defs.size());
  out.equality_indices.resize(indexed_defs.size());
  auto text_of = [](const NodeWriteRecord& record, const core::PropertyDef& p) -> const std::string* {
    const PropertyValue* v = record.properties.find(p.name());
    return v != nullptr && v->kind() == PropertyValue::Kind::Str ? v->get_if<std::string>() : nullptr;
  };
  for (const NodeFlushRow& row : rows) {
    if (!row.record) continue;
    auto record = NodeWriteRecord::from_json(row.record->view());
    if (!record) return std::unexpected(record.error());
    for (size_t i = 0; i < unique_defs.size(); ++i) {
      if (const std::string* text = text_of(*record, *unique_defs[i])) out.unique_indices[i][*text] = row.id;
    }
    for (size_t i = 0; i < indexed_defs.size(); ++i) {
      if (const std::string* text = text_of(*record, *indexed_defs[i])) {
        append_unique(out.equality_indices[i][*text], row.id);
      }
    }
    for (uint32_t label : record->labels) {
      append_unique(out.label_index[label], row.id);
      ++out.label_nodes[label];
      auto& per_name = out.stats[label];
      for (const auto& [name, value] : record->properties) {
        if (!has_stat_form(value)) continue;
        auto it = per_name.find(name);
        if (it == per_name.end()) it = per_name.try_emplace(name).first;
        it->second.add(value);
      }
    }
  }
  return out;
}

}  // namespace

std::expected<NodeTableParts, StorageError> prepare_node_table(
    const NamespacePaths& paths, std::span<const core::PropertyDef> properties, std::span<const NodeFlushRow> rows,
    const std::map<std::string, core::LabelDef, std::less<>>& labels, std::span<const std::string> label_names) {
  platform::runtime::WorkerPool here(0);
  return prepare_node_table(paths, properties, rows, labels, label_names, here);
}

std::expected<NodeTableParts, StorageError> prepare_node_table(
    const NamespacePaths& paths, std::span<const core::PropertyDef> properties, std::span<const NodeFlushRow> rows,
    const std::map<std::string, core::LabelDef, std::less<>>& labels, std::span<const std::string> label_names,
    platform::runtime::WorkerPool& pool, size_t run_rows) {
  std::vector<const core::PropertyDef*> unique_defs;
  std::vector<const core::PropertyDef*> indexed_defs;
  for (const core::PropertyDef& p : properties) {
    if (p.unique()) unique_defs.push_back(&p);
    if (p.indexed()) indexed_defs.push_back(&p);
  }
  // Runs of rows are summarised side by side, then folded together in row order; the first
  // run, in row order, holding a record that does not decode gives the error.
  run_rows = std::max<size_t>(run_rows, 1);
  std::vector<std::optional<std::expected<RowsSummary, StorageError>>> runs((rows.size() + run_rows - 1) / run_rows);
  std::vector<std::function<std::expected<void, StorageError>()>> tasks;
  for (size_t r = 0; r < runs.size(); ++r) {
    tasks.emplace_back([&, r]() -> std::expected<void, StorageError> {
      const size_t begin = r * run_rows;
      runs[r] = summarise_rows(rows.subspan(begin, std::min(run_rows, rows.size() - begin)), unique_defs, indexed_defs);
      return {};
    });
  }
  (void)platform::runtime::join_all(pool, std::move(tasks));
  RowsSummary all;
  all.unique_indices.resize(unique_defs.size());
  all.equality_indices.resize(indexed_defs.size());
  for (auto& run : runs) {
    if (!*run) return std::unexpected(std::move(run->error()));
    if (!all.foldable(**run)) {
      // A property holding values of several kinds: its bounds are those of the rows in order,
      // which only one pass over every row gives.
      runs.clear();
      auto whole = summarise_rows(rows, unique_defs, indexed_defs);
      if (!whole) return std::unexpected(std::move(whole.error()));
      all = std::move(*whole);
      break;
    }
    all.merge(std::move(**run));
    run.reset();
  }
  std::vector<UniqueIndex>& unique_indices = all.unique_indices;
  std::vector<EqualityIndex>& equality_indices = all.equality_indices;
  LabelIndex& label_index = all.label_index;
  auto& stats = all.stats;
  auto& label_nodes = all.label_nodes;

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
  // entries for the declared properties of each label seen; at most kMaxLabelPropertyStats of
  // them per label.
  for (const auto& [label, count] : label_nodes) {
    if (label >= label_names.size()) continue;
    auto def = labels.find(label_names[label]);
    if (def == labels.end()) continue;
    for (const core::PropertyDef& p : def->second.properties) stats[label].try_emplace(p.name());
  }
  for (auto& [label, per_name] : stats) {
    const uint64_t nodes = label_nodes[label];
    keep_most_common(per_name);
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
