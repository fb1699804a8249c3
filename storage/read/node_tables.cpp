// Node-table reads for the snapshot. A decoded table is searched by binary search on its sorted id
// column (batches ascend too), and a row becomes a view only when the read needs it: the
// declared columns first, then the overflow object, keeping only the properties the caller asked
// for. The system columns are looked up once per batch by name and type, so a table of another
// shape fails as an invariant error instead of being misread.
#include "storage/read/node_tables.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <unordered_set>

#include "platform/columnar/array.h"
#include "storage/codec/map_member.h"
#include "storage/read/node_predicates.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/ranged.h"
#include "storage/sst/nodes/reader.h"
#include "storage/read/snapshot.h"

namespace velkor::storage::read {

namespace {

// Made at load, not at a first use that a fork could catch half-way in another thread.
const std::set<std::string> kNoProperties;
const size_t kWalkLanes = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

namespace col = platform::columnar;

// The system columns of one batch, found once per batch by name and type.
struct BatchColumns {
  std::optional<col::FixedSizeBinaryArray> ids;
  std::optional<col::BooleanArray> tombstones;
  std::optional<col::UInt64Array> lsns;
  std::optional<col::UInt64Array> schema_versions;
  std::optional<col::StringArray> overflow;
  // Declared properties that have a column in the batch.
  std::vector<std::pair<const core::PropertyDef*, col::ArrayPtr>> properties;
};

// node_id from `ids`, then tombstone, lsn and __schema_version from `batch` (the same batch
// but where node_id was read apart), each by name and type.
std::expected<void, StorageError> find_system_columns(const col::RecordBatch& ids, const col::RecordBatch& batch,
                                                      BatchColumns& c) {
  auto missing = [](std::string_view name) { return read_errors::column_missing(name); };
  if (auto a = col::FixedSizeBinaryArray::from(ids.column_by_name(nodes::kNodeIdColumn))) c.ids = *a;
  else return std::unexpected(missing(nodes::kNodeIdColumn));
  if (auto a = col::BooleanArray::from(batch.column_by_name(nodes::kTombstoneColumn))) c.tombstones = *a;
  else return std::unexpected(missing(nodes::kTombstoneColumn));
  if (auto a = col::UInt64Array::from(batch.column_by_name(nodes::kLsnColumn))) c.lsns = *a;
  else return std::unexpected(missing(nodes::kLsnColumn));
  if (auto a = col::UInt64Array::from(batch.column_by_name(nodes::kSchemaVersionColumn))) c.schema_versions = *a;
  else return std::unexpected(missing(nodes::kSchemaVersionColumn));
  return {};
}

// The columns `decode_row` reads: node_id from `ids`, the others from `batch` (the same batch
// but where node_id was read apart). Without `overflow` the overflow object is not looked for:
// only for a read that wants no property, to which it adds nothing.
std::expected<BatchColumns, StorageError> columns_of(const col::RecordBatch& ids, const col::RecordBatch& batch,
                                                     std::span<const core::PropertyDef> declared,
                                                     const std::set<std::string>* wanted, bool overflow) {
  BatchColumns c;
  if (auto ok = find_system_columns(ids, batch, c); !ok) return std::unexpected(ok.error());
  if (!overflow) {
    // Nothing is wanted, so no property is taken, from a declared column or the object.
  } else if (auto a = col::StringArray::from(batch.column_by_name(nodes::kOverflowColumn))) {
    c.overflow = *a;
  } else {
    return std::unexpected(read_errors::column_missing(nodes::kOverflowColumn));
  }
  if (ids.num_rows() > 0 && c.ids->byte_width() != 16) {
    return std::unexpected(read_errors::node_id_width());
  }
  for (const core::PropertyDef& p : declared) {
    if (wanted && !wanted->contains(p.name())) continue;
    if (auto column = batch.column_by_name(std::string(nodes::kPropertyPrefix) + p.name())) {
      c.properties.emplace_back(&p, std::move(column));
    }
  }
  return c;
}

std::expected<BatchColumns, StorageError> columns_of(const col::RecordBatch& batch,
                                                     std::span<const core::PropertyDef> declared,
                                                     const std::set<std::string>* wanted) {
  return columns_of(batch, batch, declared, wanted, true);
}

// The live row `row`: declared columns, then the overflow object (replacing declared values of
// the same name), its schema version and labels. `wanted` limits the properties kept; then only
// those are taken from the overflow object, the others only checked to be well-formed JSON, as a
// label column takes them.
std::expected<NodeView, StorageError> decode_row(const col::RecordBatch& batch, const BatchColumns& c, int64_t row,
                                                 const core::NodeId& id, uint64_t lsn,
                                                 std::span<const std::string> label_names, std::string_view scope,
                                                 const std::set<std::string>* wanted) {
  NodeView view;
  view.id = id;
  view.lsn = lsn;
  for (const auto& [def, column] : c.properties) {
    auto v = nodes::decode_property_column(column, row, def->data_type());
    if (!v) return std::unexpected(v.error());
    if (*v) view.properties.insert(def->name(), std::move(**v));
  }
  if (c.overflow && !c.overflow->is_null(row)) {
    const std::string_view text = c.overflow->value(row);
    if (wanted) {
      for (const std::string& name : *wanted) {
        auto v = nodes::property_from_map_json(text, name);
        if (!v) return std::unexpected(v.error());
        if (*v) view.properties.insert(name, std::move(**v));
      }
    } else {
      auto parsed = nodes::parse_property_map_json(text);
      if (!parsed) return std::unexpected(parsed.error());
      for (const auto& [name, value] : *parsed) view.properties.insert(name, value);
    }
  }
  view.schema_version = c.schema_versions->value(row);
  view.labels = nodes::row_labels(batch, row, label_names, scope);
  return view;
}

core::NodeId id_at_of(const col::FixedSizeBinaryArray& ids, int64_t row) {
  return core::NodeId::from_bytes(ids.value(row).data());
}
core::NodeId id_at(const BatchColumns& c, int64_t row) { return id_at_of(*c.ids, row); }

std::expected<std::shared_ptr<const DecodedNodeTable>, StorageError> decoded_table(const Snapshot& snapshot,
                                                                                  const SstDescriptor& sst,
                                                                                  platform::Bytes bytes,
                                                                                  const std::string& key) {
  auto checked = nodes::check_node_schema(std::move(bytes), snapshot.label_def(sst.scope));
  if (!checked) return std::unexpected(checked.error());
  auto decoded = std::make_shared<DecodedNodeTable>();
  decoded->table = std::move(*checked);
  snapshot.keep_node_table(key, decoded);
  return decoded;
}

using GroupPtr = std::shared_ptr<const DecodedNodeTable::Group>;

// A read of the table at `key` that may decode (`read` is handed the `fresh` flag of the
// DecodedNodeTable call); what it decoded now is charged to the table cache by inserting the
// grown table again.
template <typename Read>
auto charged(const Snapshot& snapshot, const std::string& key, const std::shared_ptr<const DecodedNodeTable>& table,
             Read read) {
  bool fresh = false;
  auto out = read(&fresh);
  if (out && fresh && snapshot.sst_cache()) snapshot.sst_cache()->insert_node_table(key, table);
  return out;
}

// Row group `g` of the table at `key`, decoded on first use.
std::expected<GroupPtr, StorageError> table_group(const Snapshot& snapshot, const std::string& key,
                                                  const std::shared_ptr<const DecodedNodeTable>& table, size_t g) {
  return charged(snapshot, key, table, [&](bool* fresh) { return table->group(g, fresh); });
}

// The node_id column of a decoded group, checked for its width.
std::expected<col::FixedSizeBinaryArray, StorageError> group_ids(const col::RecordBatch& batch) {
  auto column = col::FixedSizeBinaryArray::from(batch.column_by_name(nodes::kNodeIdColumn));
  if (!column) return std::unexpected(read_errors::column_missing(nodes::kNodeIdColumn));
  if (batch.num_rows() > 0 && column->byte_width() != 16) return std::unexpected(read_errors::node_id_width());
  return std::move(*column);
}

// The node_id column of group `g` of the table at `key` (DecodedNodeTable::ids).
std::expected<GroupPtr, StorageError> table_ids(const Snapshot& snapshot, const std::string& key,
                                                const std::shared_ptr<const DecodedNodeTable>& table, size_t g) {
  return charged(snapshot, key, table, [&](bool* fresh) { return table->ids(g, fresh); });
}

// The rows of `id` in a group whose node_id column is `column` (ascending): [first, end), looked
// for from row `from` on.
std::pair<int64_t, int64_t> rows_of(const col::FixedSizeBinaryArray& column, int64_t n, const core::NodeId& id,
                                    int64_t from = 0) {
  int64_t lo = from, hi = n;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(column.value(mid).data(), id.bytes().data(), 16) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int64_t end = lo;
  while (end < n && std::memcmp(column.value(end).data(), id.bytes().data(), 16) == 0) ++end;
  return {lo, end};
}

// Where `id` lies in a table: its group and row. Only the groups whose node_id statistics cover
// the id are searched, each through its node_id column alone unless it is decoded whole; rows
// ascend by node_id within and across them.
struct RowAt {
  GroupPtr ids;  // the group decoded whole, or its node_id column alone
  size_t index = 0;
  int64_t row = 0;
};
std::expected<std::optional<RowAt>, StorageError> locate(const Snapshot& snapshot, const std::string& key,
                                                         const std::shared_ptr<const DecodedNodeTable>& table,
                                                         const core::NodeId& id) {
  for (size_t g : table->groups_covering(id)) {
    GroupPtr whole = table->decoded_group(g);
    auto ids = whole ? GroupPtr(whole) : table_ids(snapshot, key, table, g);
    if (!ids) return std::unexpected(ids.error());
    const col::RecordBatch& batch = (*ids)->batch;
    auto column = group_ids(batch);
    if (!column) return std::unexpected(column.error());
    const int64_t n = batch.num_rows();
    if (n == 0) continue;
    if (std::memcmp(column->value(n - 1).data(), id.bytes().data(), 16) < 0) continue;
    const auto [lo, end] = rows_of(*column, n, id);
    if (lo == end) return std::nullopt;
    return RowAt{std::move(*ids), g, lo};
  }
  return std::nullopt;
}

// Row `r` of group `g` of the table at `key`, every column (DecodedNodeTable::row).
std::expected<DecodedNodeTable::RowRef, StorageError> table_row(const Snapshot& snapshot, const std::string& key,
                                                                const std::shared_ptr<const DecodedNodeTable>& table,
                                                                size_t g, int64_t r) {
  return charged(snapshot, key, table, [&](bool* fresh) { return table->row(g, r, fresh); });
}

// Row `r` of group `g` of the table at `key`, only the columns a read of `wanted` takes
// (DecodedNodeTable::narrow_row): the system columns but node_id, which `locate` read, the
// declared columns of the wanted properties, and the overflow object where a property is wanted
// (any of them may be there).
constexpr std::string_view kSystem[] = {nodes::kTombstoneColumn, nodes::kLsnColumn, nodes::kSchemaVersionColumn,
                                        nodes::kLabelsColumn, nodes::kOverflowColumn};
// What a read that wants no property takes of a row: whether it is live, and its labels.
constexpr std::span<const std::string_view> kLivenessColumns(kSystem, 4);

std::expected<DecodedNodeTable::RowRef, StorageError> table_row_narrow(
    const Snapshot& snapshot, const std::string& key, const std::shared_ptr<const DecodedNodeTable>& table, size_t g,
    int64_t r, const std::set<std::string>& wanted) {
  // Most reads want nothing (a hop's partners): their list is the first four, built once.
  if (wanted.empty()) {
    return charged(snapshot, key, table, [&](bool* fresh) { return table->narrow_row(g, r, kLivenessColumns, fresh); });
  }
  std::vector<std::string> declared;
  for (const core::PropertyDef& p : table->table.label.properties) {
    if (wanted.contains(p.name())) declared.push_back(std::string(nodes::kPropertyPrefix) + p.name());
  }
  std::vector<std::string_view> columns(std::begin(kSystem), std::end(kSystem));
  columns.insert(columns.end(), declared.begin(), declared.end());
  return charged(snapshot, key, table, [&](bool* fresh) { return table->narrow_row(g, r, columns, fresh); });
}

// A read of some properties reads only their columns and the system columns, unless those are
// every column but node_id (a property is wanted, and so the overflow object, and no declared
// column is left out): then the row is read whole, which costs the same and shares what whole
// reads keep (their windows, the group decoded whole after enough of them).
bool reads_narrow(const DecodedNodeTable& table, const std::set<std::string>* wanted) {
  return wanted && (wanted->empty() || std::ranges::any_of(table.table.label.properties, [&](const core::PropertyDef& p) {
                      return !wanted->contains(p.name());
                    }));
}

platform::parquet::PageLanes page_lanes(const std::shared_ptr<platform::runtime::WorkerPool>& pool);

}  // namespace

std::expected<std::shared_ptr<const DecodedNodeTable>, StorageError> open_node_table(const Snapshot& snapshot,
                                                                                   const SstDescriptor& sst) {
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  if (auto decoded = snapshot.cached_node_table(*key)) return decoded;
  const auto& cache = snapshot.sst_cache();
  const bool ranged = snapshot.ranged_read_override().value_or(sst.size_bytes >= Snapshot::kWholeObjectThreshold);
  std::optional<platform::Bytes> bytes;
  if (ranged && cache) bytes = cache->get_bytes(*key);
  if (ranged && !bytes) {
    // Only the footer now; the blocks under a row group's chunks when a read first decodes the
    // group (or a page of it), kept with the table, so the table is fetched at most once.
    if (auto ok = snapshot.check_deadline(); !ok) return std::unexpected(ok.error());
    auto metadata = cache ? cache->get_parquet_metadata(*key) : nullptr;
    const bool known = metadata != nullptr;
    auto source = std::make_shared<nodes::ObjectRangeSource>(snapshot.store(), *key, sst.size_bytes, std::move(metadata));
    core::LabelDef label = snapshot.label_def(sst.scope);
    auto md = nodes::checked_ranged_metadata(*source, label);
    if (!md) return std::unexpected(md.error());
    if (cache && !known) cache->insert_parquet_metadata(*key, *md);
    auto decoded = std::make_shared<DecodedNodeTable>();
    decoded->table = nodes::CheckedNodeTable{std::move(label), {}, (*md)->arrow_schema(), *md, std::move(source),
                                             page_lanes(snapshot.pool())};
    snapshot.keep_node_table(*key, decoded);
    return decoded;
  }
  if (!bytes) {
    auto fetched = snapshot.fetch_sst(sst);
    if (!fetched) return std::unexpected(fetched.error());
    bytes = std::move(*fetched);
  }
  return decoded_table(snapshot, sst, std::move(*bytes), *key);
}

std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(
    const Snapshot& snapshot, const SstDescriptor& sst, const core::NodeId& id,
    const std::set<std::string>* wanted) {
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  const auto& names = snapshot.label_dict().names();
  // A table read by ranges is opened like any other: its footer now, and the blocks under the
  // node_id column and the row's pages, kept with the table for the next lookups.
  auto opened = open_node_table(snapshot, sst);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<const DecodedNodeTable> decoded = std::move(*opened);
  auto at = locate(snapshot, *key, decoded, id);
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::nullopt;
  const auto& declared = decoded->table.label.properties;
  const bool narrow = reads_narrow(*decoded, wanted);
  auto held = narrow ? table_row_narrow(snapshot, *key, decoded, (*at)->index, (*at)->row, *wanted)
                     : table_row(snapshot, *key, decoded, (*at)->index, (*at)->row);
  if (!held) return std::unexpected(held.error());
  const col::RecordBatch& batch = held->held->batch;
  const int64_t row = held->row;
  auto c = narrow ? columns_of((*at)->ids->batch, batch, declared, wanted, !wanted->empty())
                  : columns_of(batch, declared, wanted);
  if (!c) return std::unexpected(c.error());
  const uint64_t lsn = c->lsns->value(row);
  if (c->tombstones->value(row)) return Versioned<NodeView>{lsn, std::nullopt};
  auto view = decode_row(batch, *c, row, id, lsn, names, sst.scope, wanted);
  if (!view) return std::unexpected(view.error());
  return Versioned<NodeView>{lsn, std::move(*view)};
}

std::expected<void, StorageError> mark_held_ids(const Snapshot& snapshot, const SstDescriptor& sst,
                                                std::span<const core::NodeId> ids, std::vector<uint8_t>& held) {
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  auto opened = open_node_table(snapshot, sst);
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<const DecodedNodeTable>& table = *opened;
  // The ids ascend, so the ids a group's statistics cover are one run of them: each group with
  // an unmarked id in its run is searched once, through its node_id column alone unless it is
  // decoded whole, each id from where the one before it was found.
  const std::vector<nodes::GroupIdRange>& ranges = table->id_ranges();
  for (size_t g = 0; g < ranges.size(); ++g) {
    const nodes::GroupIdRange& range = ranges[g];
    size_t first = 0, end = ids.size();
    if (range.min && range.max) {
      first = static_cast<size_t>(std::ranges::partition_point(ids, [&](const core::NodeId& id) { return range.before(id); }) - ids.begin());
      end = static_cast<size_t>(std::ranges::partition_point(ids, [&](const core::NodeId& id) { return !range.after(id); }) - ids.begin());
    }
    while (first < end && held[first]) ++first;
    if (first >= end) continue;
    if (auto ok = snapshot.check_deadline(); !ok) return std::unexpected(ok.error());
    GroupPtr whole = table->decoded_group(g);
    auto group = whole ? GroupPtr(whole) : table_ids(snapshot, *key, table, g);
    if (!group) return std::unexpected(group.error());
    auto column = group_ids(group->get()->batch);
    if (!column) return std::unexpected(column.error());
    const int64_t n = group->get()->batch.num_rows();
    int64_t from = 0;
    for (size_t i = first; i < end && from < n; ++i) {
      if (held[i]) continue;
      const auto [lo, found_end] = rows_of(*column, n, ids[i], from);
      from = lo;
      held[i] = lo < found_end;
    }
  }
  return {};
}

std::expected<void, StorageError> offer_table_versions(const Snapshot& snapshot, const SstDescriptor& sst,
                                                       std::span<const core::NodeId> ids, NodeVersions& best) {
  auto table = open_node_table(snapshot, sst);
  if (!table) return std::unexpected(table.error());
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  const DecodedNodeTable& decoded = **table;
  const auto& names = snapshot.label_dict().names();
  const auto& declared = decoded.table.label.properties;
  // Only the row groups whose node_id statistics cover one of the ids are decoded.
  std::vector<bool> needed(decoded.group_count(), false);
  for (const core::NodeId& id : ids) {
    for (size_t g : decoded.groups_covering(id)) needed[g] = true;
  }
  // Few ids in a large group: find each by binary search (the writer's order, checked once per
  // decoded group) and, unless the group is decoded whole, read their rows alone from the pages
  // that hold them; otherwise decode the group and make one pass over its rows with a set of
  // the ids.
  std::optional<std::unordered_set<core::NodeId>> wanted;
  // Checks a batch's columns as a decoded group's, then lets `each_row` offer its rows.
  auto offer_batch = [&](const col::RecordBatch& batch, auto&& each_row) -> std::expected<void, StorageError> {
    // The system columns in this order, each by name and type, then every declared column.
    auto missing = [](std::string_view name) { return StorageError::invariant(std::string(name) + " column missing"); };
    for (std::string_view name : {nodes::kNodeIdColumn, nodes::kTombstoneColumn, nodes::kLsnColumn,
                                  nodes::kOverflowColumn, nodes::kSchemaVersionColumn}) {
      const auto column = batch.column_by_name(std::string(name));
      const bool typed = name == nodes::kNodeIdColumn        ? col::FixedSizeBinaryArray::from(column).has_value()
                         : name == nodes::kTombstoneColumn   ? col::BooleanArray::from(column).has_value()
                         : name == nodes::kOverflowColumn    ? col::StringArray::from(column).has_value()
                                                             : col::UInt64Array::from(column).has_value();
      if (!typed) return std::unexpected(missing(name));
    }
    auto c = columns_of(batch, declared, nullptr);
    if (!c) return std::unexpected(c.error());
    for (const core::PropertyDef& p : declared) {
      const std::string name = std::string(nodes::kPropertyPrefix) + p.name();
      if (!batch.column_by_name(name)) return std::unexpected(StorageError::invariant("missing column " + name));
    }
    auto offer = [&](int64_t row, const core::NodeId& id) -> std::expected<void, StorageError> {
      const uint64_t lsn = c->lsns->value(row);
      auto kept = best.find(id);
      if (kept != best.end() && kept->second.lsn >= lsn) return {};
      Versioned<NodeView> version{lsn, std::nullopt};
      if (!c->tombstones->value(row)) {
        auto view = decode_row(batch, *c, row, id, lsn, names, sst.scope, nullptr);
        if (!view) return std::unexpected(view.error());
        version.view = std::move(*view);
      }
      best.insert_or_assign(id, std::move(version));
      return {};
    };
    return each_row(*c, offer);
  };
  for (size_t g = 0; g < needed.size(); ++g) {
    if (!needed[g]) continue;
    GroupPtr whole = decoded.decoded_group(g);
    auto ids_of = whole ? GroupPtr(whole) : table_ids(snapshot, *key, *table, g);
    if (!ids_of) return std::unexpected(ids_of.error());
    const int64_t n = (*ids_of)->batch.num_rows();
    const bool search = (*ids_of)->ids_ascending && ids.size() * 32 < static_cast<uint64_t>(n);
    if (search) {
      auto column = group_ids((*ids_of)->batch);
      if (!column) return std::unexpected(column.error());
      for (const core::NodeId& id : ids) {
        const auto [lo, end] = rows_of(*column, n, id);
        for (int64_t r = lo; r < end; ++r) {
          auto held = table_row(snapshot, *key, *table, g, r);
          if (!held) return std::unexpected(held.error());
          auto ok = offer_batch(held->held->batch, [&](const BatchColumns&, auto& offer) { return offer(held->row, id); });
          if (!ok) return ok;
        }
      }
      continue;
    }
    auto group = table_group(snapshot, *key, *table, g);
    if (!group) return std::unexpected(group.error());
    if (!wanted) wanted.emplace(ids.begin(), ids.end());
    auto ok = offer_batch((*group)->batch, [&](const BatchColumns& c, auto& offer) -> std::expected<void, StorageError> {
      for (int64_t row = 0, rows = (*group)->batch.num_rows(); row < rows; ++row) {
        const core::NodeId id = id_at(c, row);
        if (!wanted->contains(id)) continue;
        if (auto done = offer(row, id); !done) return done;
      }
      return {};
    });
    if (!ok) return ok;
  }
  return {};
}

struct LabelTable::Columns : BatchColumns {
  std::optional<col::ListArray> labels;       // none: the column is missing or unreadable
  std::optional<col::UInt32Array> label_ids;  // the list's values
};

namespace {

// Per id of the label dictionary `names`, whether it names `label`: what row_has_label tests a
// row's ids against, so that no name is compared per row.
std::vector<uint8_t> ids_naming(std::span<const std::string> names, std::string_view label) {
  std::vector<uint8_t> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) out[i] = names[i] == label;
  return out;
}

// Whether the row carries `label` as `nodes::row_labels` reads it: the names of its known label
// ids, or the fallback alone when it has none (missing, null or empty list, unknown ids only).
// `naming` is ids_naming of the dictionary and the label.
bool row_has_label(const LabelTable::Columns& c, int64_t row, std::span<const uint8_t> naming,
                   std::string_view label, std::string_view fallback) {
  bool known = false;
  if (c.labels && c.label_ids && !c.labels->is_null(row)) {
    for (int32_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i) {
      if (c.label_ids->is_null(i)) continue;
      const uint32_t id = c.label_ids->value(i);
      if (id >= naming.size()) continue;
      if (naming[id]) return true;
      known = true;
    }
  }
  return !known && !fallback.empty() && fallback == label;
}

// Whether the row carries no label as `nodes::row_labels` reads it: no known label id and no
// fallback.
bool row_is_unlabelled(const LabelTable::Columns& c, int64_t row, size_t known_ids, std::string_view fallback) {
  if (!fallback.empty()) return false;
  if (!c.labels || !c.label_ids || c.labels->is_null(row)) return true;
  for (int32_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i) {
    if (!c.label_ids->is_null(i) && c.label_ids->value(i) < known_ids) return false;
  }
  return true;
}

// Visits the overflow objects of rows [first, first + count) of row group `g` in row order
// (parquet::visit_byte_arrays: the pages holding them decoded into buffers the thread keeps, no
// column built), with read_node_rows's errors; a table without the column is column_missing.
std::expected<void, StorageError> visit_overflow(const nodes::CheckedNodeTable& table, size_t g, int64_t first,
                                                 int64_t count, const platform::parquet::ByteArrayVisitor& visit) {
  const platform::parquet::FileMetadata& md = *table.metadata;
  const auto field = md.arrow_schema()->field_index(nodes::kOverflowColumn);
  if (!field || md.arrow_schema()->field(*field).type.id() != col::TypeId::Utf8) {
    return std::unexpected(read_errors::column_missing(nodes::kOverflowColumn));
  }
  platform::parquet::ReadOptions options;
  options.row_groups = std::vector<size_t>{g};
  options.leaves = std::vector<size_t>{md.schema().tops[*field].leaf};
  options.rows = platform::parquet::RowWindow{first, count};
  if (table.source) {
    auto read = platform::parquet::visit_byte_arrays_ranged(*table.source, table.metadata, options, visit);
    if (!read) return std::unexpected(nodes::ranged_read_error(table.source->key(), read.error()));
    return {};
  }
  auto read = platform::parquet::visit_byte_arrays(table.bytes, table.metadata, options, visit);
  if (!read) return std::unexpected(sst_errors::node_step("parquet read", read.error()));
  return {};
}

// The most threads a read of a table's groups or page windows decodes on at once, the caller
// included: one per hardware thread, at most eight (fewer where the pool is smaller). A first
// ask is paid mostly in decompression and fresh memory, and every further thread faults in a
// page scratch and a malloc arena of its own; yet on 8 threads against 4, the 16 benchmark
// queries' first runs took 3.5 s rather than 4.1 s for 1% more CPU and at most 10 MiB more
// resident memory. Past eight, what more threads would save is not measured.
size_t walk_lanes() { return kWalkLanes; }

// How many rows a loop over one page's rows goes through between checks of the deadline.
constexpr size_t kDeadlineEveryRows = 1024;

// Runs `run(i)` for i in [0, count) on at most walk_lanes() threads of `pool` (the caller takes
// part; without a pool, on the caller alone), stopping after the first that fails. Tasks are
// claimed in index order, so every task before a failed one has run to its end: the first
// failure in index order is the one a serial loop meets.
void run_on_lanes(platform::runtime::WorkerPool* pool, size_t count, const std::function<bool(size_t)>& run) {
  const size_t lanes = pool ? std::min({walk_lanes(), count, pool->size() + 1}) : 1;
  if (lanes < 2) {
    for (size_t i = 0; i < count && run(i); ++i) {
    }
    return;
  }
  struct Stop {};
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::function<std::expected<void, Stop>()>> tasks(lanes, [&]() -> std::expected<void, Stop> {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= count) break;
      if (!run(i)) failed.store(true);
    }
    return {};
  });
  (void)platform::runtime::join_all(*pool, std::move(tasks));
}

// run_on_lanes on the snapshot's pool.
void run_in_order(const Snapshot& snapshot, size_t count, const std::function<bool(size_t)>& run) {
  run_on_lanes(snapshot.pool().get(), count, run);
}

// The lanes a table read by ranges decompresses a group's pages on when it decodes the group
// whole (see nodes::CheckedNodeTable::lanes). The table stays in the cache across snapshots; the
// session's pool is held weakly, and while a read runs its snapshot holds the pool.
platform::parquet::PageLanes page_lanes(const std::shared_ptr<platform::runtime::WorkerPool>& pool) {
  if (!pool) return {};
  return [weak = std::weak_ptr(pool)](size_t count, const std::function<void(size_t)>& run) {
    const auto held = weak.lock();
    run_on_lanes(held.get(), count, [&](size_t i) {
      run(i);
      return true;
    });
  };
}

// The value of `property` in a row: its declared column, replaced by the overflow object's.
std::expected<std::optional<core::PropertyValue>, StorageError> row_property(const LabelTable::Columns& c, int64_t row,
                                                                             const std::string& property) {
  std::optional<core::PropertyValue> out;
  for (const auto& [def, column] : c.properties) {
    if (def->name() != property) continue;
    auto v = nodes::decode_property_column(column, row, def->data_type());
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
  }
  if (!c.overflow->is_null(row)) {
    auto v = nodes::property_from_map_json(c.overflow->value(row), property);
    if (!v) return std::unexpected(v.error());
    if (*v) out = std::move(**v);
  }
  return out;
}

}  // namespace

namespace {

// The label columns of a batch (none when missing or unreadable).
void find_labels(const col::RecordBatch& batch, LabelTable::Columns& c) {
  if (auto list = col::ListArray::from(batch.column_by_name(nodes::kLabelsColumn))) {
    if (auto values = col::UInt32Array::from(list->values())) {
      c.labels = std::move(*list);
      c.label_ids = std::move(*values);
    }
  }
}

// The columns a label's rows are listed from, found by name and type: node_id in `ids`, the
// others in `batch` (a group decoded whole holds them all; else only they were read).
std::expected<LabelTable::Columns, StorageError> listing_columns(const col::RecordBatch& ids,
                                                                const col::RecordBatch& batch) {
  LabelTable::Columns c{};
  if (auto ok = find_system_columns(ids, batch, c); !ok) return std::unexpected(ok.error());
  if (ids.num_rows() != batch.num_rows()) return std::unexpected(StorageError::invariant("node_id column of another length"));
  if (batch.num_rows() > 0 && c.ids->byte_width() != 16) return std::unexpected(read_errors::node_id_width());
  find_labels(batch, c);
  return c;
}

// The columns one property's values are read from: the overflow object and the property's
// declared column where the batch has one.
std::expected<LabelTable::Columns, StorageError> property_columns(const col::RecordBatch& batch,
                                                                 std::span<const core::PropertyDef> declared,
                                                                 const std::string& property) {
  LabelTable::Columns c{};
  if (auto a = col::StringArray::from(batch.column_by_name(nodes::kOverflowColumn))) c.overflow = *a;
  else return std::unexpected(read_errors::column_missing(nodes::kOverflowColumn));
  for (const core::PropertyDef& p : declared) {
    if (p.name() != property) continue;
    if (auto column = batch.column_by_name(std::string(nodes::kPropertyPrefix) + p.name())) {
      c.properties.emplace_back(&p, std::move(column));
    }
  }
  return c;
}

}  // namespace

std::expected<LabelTable, StorageError> LabelTable::open(const Snapshot& snapshot, const SstDescriptor& sst,
                                                         std::optional<std::string_view> label) {
  LabelTable t;
  t.snapshot_ = &snapshot;
  t.sst_ = &sst;
  if (label) t.label_ = std::string(*label);
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  t.key_ = std::move(*key);
  auto table = open_node_table(snapshot, sst);
  if (!table) return std::unexpected(table.error());
  t.table_ = std::move(*table);
  t.groups_ = std::make_shared<std::vector<GroupPtr>>(t.table_->group_count());
  t.columns_ = std::make_shared<std::vector<std::optional<Columns>>>(t.table_->group_count());
  if (label) t.rows_ = snapshot.cached_label_rows(t.key_, *label);
  if (t.rows_) return t;

  // Only the row groups that may hold the label's rows are read: those whose __labels
  // statistics hold one of the label's ids. Rows without a known label id carry the table's
  // fallback label: then every group. Unlabelled rows are those without a known id in a table
  // without a fallback, found in the groups whose statistics do not rule them out. Of a group
  // not decoded whole, only the columns that list a label's rows are read, and kept nowhere
  // once the rows are listed (and cached).
  const auto& names = snapshot.label_dict().names();
  std::vector<size_t> groups;
  if (label && sst.scope != *label) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *label) ids.push_back(static_cast<uint32_t>(i));
    }
    groups = nodes::row_groups_with_labels(*t.table_->table.metadata, ids);
  } else if (!label) {
    if (sst.scope.empty()) groups = nodes::row_groups_without_known_labels(*t.table_->table.metadata, names.size());
  } else {
    for (size_t g = 0; g < t.table_->group_count(); ++g) groups.push_back(g);
  }
  // The node_id column as lookups keep it (DecodedNodeTable::ids), which they then find.
  static constexpr std::string_view kListing[] = {nodes::kTombstoneColumn, nodes::kLsnColumn,
                                                  nodes::kSchemaVersionColumn, nodes::kLabelsColumn};
  // The groups side by side on the snapshot's lanes; the first error in group order is the one
  // reported, as a serial read meets it.
  std::vector<std::optional<col::RecordBatch>> batches(groups.size());
  std::vector<Columns> columns(groups.size());
  std::vector<std::optional<StorageError>> errors(groups.size());
  run_in_order(snapshot, groups.size(), [&](size_t k) {
    const size_t g = groups[k];
    auto fail = [&](StorageError e) {
      errors[k].emplace(std::move(e));
      return false;
    };
    if (auto ok = snapshot.check_deadline(); !ok) return fail(ok.error());
    GroupPtr ids = t.table_->decoded_group(g);
    if (!ids && !label) {
      // Rows without a label are listed anew by every scan (no cache key is free for them):
      // their groups are decoded whole once and kept with the table, so the next listing
      // decodes nothing.
      auto group = table_group(snapshot, t.key_, t.table_, g);
      if (!group) return fail(group.error());
      ids = std::move(*group);
    }
    if (ids) {
      batches[k] = ids->batch;
    } else {
      auto kept = table_ids(snapshot, t.key_, t.table_, g);
      if (!kept) return fail(kept.error());
      ids = std::move(*kept);
      if (auto ok = snapshot.check_deadline(); !ok) return fail(ok.error());
      auto read = nodes::read_node_rows(t.table_->table, g, 0, t.table_->table.metadata->row_group_rows(g), kListing);
      if (!read) return fail(read.error());
      batches[k] = std::move(*read);
    }
    auto c = listing_columns(ids->batch, *batches[k]);
    if (!c) return fail(c.error());
    columns[k] = std::move(*c);
    return true;
  });
  for (std::optional<StorageError>& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }

  auto rows = std::make_shared<NodeLabelRows>();
  const std::vector<uint8_t> naming = label ? ids_naming(names, *label) : std::vector<uint8_t>();
  auto wanted = [&](const Columns& c, int64_t row) {
    const bool carries = label ? row_has_label(c, row, naming, *label, sst.scope)
                               : row_is_unlabelled(c, row, names.size(), sst.scope);
    return carries && !c.tombstones->value(row);
  };
  // Counted first, so the rows are laid out once at their final size.
  size_t count = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    for (int64_t row = 0, n = batches[k]->num_rows(); row < n; ++row) count += wanted(columns[k], row);
  }
  rows->rows.reserve(count);
  // A row's label set depends only on its label list: neighbouring rows mostly repeat the
  // list, and then its set.
  std::optional<std::vector<uint32_t>> last_list;  // none: a null or unreadable list
  std::vector<uint32_t> list;
  uint32_t last_set = 0;
  bool have_last = false;
  for (size_t k = 0; k < groups.size(); ++k) {
    const Columns& c = columns[k];
    const col::RecordBatch& batch = *batches[k];
    const int64_t n = batch.num_rows();
    for (int64_t row = 0; row < n; ++row) {
      if (static_cast<size_t>(row) % kDeadlineEveryRows == 0) {
        if (auto ok = snapshot.check_deadline(); !ok) return std::unexpected(ok.error());
      }
      if (!wanted(c, row)) continue;
      const bool listed = c.labels && c.label_ids && !c.labels->is_null(row);
      list.clear();
      if (listed) {
        for (int32_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i) {
          if (!c.label_ids->is_null(i)) list.push_back(c.label_ids->value(i));
        }
      }
      if (!have_last || listed != last_list.has_value() || (listed && list != *last_list)) {
        std::set<std::string> labels = nodes::row_labels(batch, row, names, sst.scope);
        auto set = std::find(rows->label_sets.begin(), rows->label_sets.end(), labels);
        if (set == rows->label_sets.end()) set = rows->label_sets.insert(set, std::move(labels));
        last_set = static_cast<uint32_t>(set - rows->label_sets.begin());
        last_list = listed ? std::optional<std::vector<uint32_t>>(list) : std::nullopt;
        have_last = true;
      }
      rows->rows.push_back(NodeLabelRows::Row{id_at(c, row), c.lsns->value(row), c.schema_versions->value(row),
                                              static_cast<uint32_t>(groups[k]), static_cast<uint32_t>(row),
                                              last_set});
    }
  }
  t.rows_ = rows;
  if (label) snapshot.keep_label_rows(t.key_, *label, t.rows_);
  return t;
}

std::expected<const LabelTable::Columns*, StorageError> LabelTable::whole_group(size_t g) const {
  std::optional<Columns>& kept = (*columns_)[g];
  if (!kept) {
    auto group = table_group(*snapshot_, key_, table_, g);
    if (!group) return std::unexpected(group.error());
    const col::RecordBatch& batch = (*group)->batch;
    auto c = columns_of(batch, table_->table.label.properties, nullptr);
    if (!c) return std::unexpected(c.error());
    find_labels(batch, kept.emplace(Columns{std::move(*c), std::nullopt, std::nullopt}));
    (*groups_)[g] = std::move(*group);
  }
  return &*kept;
}

std::expected<std::optional<uint64_t>, StorageError> LabelTable::version_lsn(const core::NodeId& id) const {
  auto at = locate(*snapshot_, key_, table_, id);
  if (!at) return std::unexpected(at.error());
  if (!*at) return std::nullopt;
  // Its liveness columns alone: the row may be another label's, with large values of its own.
  auto held = table_row_narrow(*snapshot_, key_, table_, (*at)->index, (*at)->row, kNoProperties);
  if (!held) return std::unexpected(held.error());
  auto lsns = col::UInt64Array::from(held->held->batch.column_by_name(nodes::kLsnColumn));
  if (!lsns) return std::unexpected(read_errors::column_missing(nodes::kLsnColumn));
  return lsns->value(held->row);
}

std::expected<std::shared_ptr<const NodeLabelColumn>, StorageError> LabelTable::column(
    const std::string& property) const {
  if (label_) {
    if (auto cached = snapshot_->cached_label_column(key_, *label_, property)) return cached;
  }
  auto column = std::make_shared<NodeLabelColumn>();
  const std::vector<NodeLabelRows::Row>& rows = rows_->rows;
  // Laid out a part at a time, the deadline checked between: a large label's fresh memory takes
  // a while to fault in, longer than a background job may keep a fork waiting.
  column->values.reserve(rows.size());
  while (column->values.size() < rows.size()) {
    if (auto ok = snapshot_->check_deadline(); !ok) return std::unexpected(ok.error());
    column->values.resize(std::min(rows.size(), column->values.size() + 16 * kDeadlineEveryRows));
  }
  // The label's rows of one group follow each other (rows ascend by id across groups). A group
  // decoded whole is read in place; of another, only the property's columns are read, a page
  // window at a time (from the window's first label row to its last; pages without one are not
  // decoded), and kept nowhere. Where the table declares no column for the property, a window's
  // overflow objects are visited where their pages were decompressed, no array built.
  const std::string declared_name = std::string(nodes::kPropertyPrefix) + property;
  const std::string_view wanted[] = {nodes::kOverflowColumn, declared_name};
  const bool declared = std::ranges::any_of(table_->table.label.properties,
                                            [&](const core::PropertyDef& p) { return p.name() == property; });
  struct Window {
    int64_t first = 0, count = 0;
    size_t begin = 0, end = 0;  // its label rows: [begin, end) of `rows`
    std::optional<StorageError> error;
  };
  struct Run {
    uint32_t group = 0;
    size_t begin = 0, end = 0;  // the group's label rows
    bool whole = false;
    std::optional<StorageError> error;  // finding the group's windows
    std::vector<Window> windows;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < rows.size();) {
    Run& run = runs.emplace_back();
    run.group = rows[i].batch;
    run.begin = i;
    while (i < rows.size() && rows[i].batch == run.group) ++i;
    run.end = i;
  }
  // The groups' windows, then the windows' values, side by side on the snapshot's lanes: the
  // first error in row order is the one reported, as a serial read meets it.
  run_in_order(*snapshot_, runs.size(), [&](size_t r) {
    Run& run = runs[r];
    if (auto ok = snapshot_->check_deadline(); !ok) {
      run.error.emplace(ok.error());
      return false;
    }
    if ((*columns_)[run.group] || table_->decoded_group(run.group)) {
      run.whole = true;
      run.windows.push_back(Window{0, 0, run.begin, run.end, std::nullopt});
      return true;
    }
    auto pages = nodes::column_page_rows(table_->table, run.group, nodes::kOverflowColumn);
    if (!pages) {
      run.error.emplace(pages.error());
      return false;
    }
    const std::vector<int64_t> bounds =
        *pages ? std::move(**pages) : std::vector<int64_t>{0, table_->table.metadata->row_group_rows(run.group)};
    size_t page = 0;
    for (size_t i = run.begin; i < run.end;) {
      const int64_t first = rows[i].row;
      while (page + 1 < bounds.size() && bounds[page + 1] <= first) ++page;
      const int64_t page_end = page + 1 < bounds.size() ? bounds[page + 1] : first + 1;
      size_t last = i;
      while (last < run.end && rows[last].row >= first && rows[last].row < page_end) ++last;
      if (last == i) last = i + 1;  // a row outside the pages the headers tell: read alone
      run.windows.push_back(Window{first, rows[last - 1].row - first + 1, i, last, std::nullopt});
      i = last;
    }
    return true;
  });
  // Only the windows before the first group that failed are read: a serial read stops there.
  std::vector<std::pair<Run*, Window*>> windows;
  for (Run& run : runs) {
    if (run.error) break;
    for (Window& w : run.windows) windows.emplace_back(&run, &w);
  }
  run_in_order(*snapshot_, windows.size(), [&](size_t t) {
    const Run& run = *windows[t].first;
    Window& w = *windows[t].second;
    auto fail = [&](StorageError e) {
      w.error.emplace(std::move(e));
      return false;
    };
    if (auto ok = snapshot_->check_deadline(); !ok) return fail(ok.error());
    if (run.whole) {
      auto c = whole_group(run.group);
      if (!c) return fail(c.error());
      for (size_t i = w.begin; i < w.end; ++i) {
        auto v = row_property(**c, rows[i].row, property);
        if (!v) return fail(v.error());
        column->values[i] = std::move(*v);
      }
      return true;
    }
    if (!declared) {
      size_t i = w.begin;
      std::optional<StorageError> failed;
      auto visited = visit_overflow(table_->table, run.group, w.first, w.count,
                                    [&](int64_t at, std::optional<std::string_view> overflow) {
                                      if (w.first + at != rows[i].row) return true;  // a row of another label
                                      // A page's objects take a while to parse: the deadline
                                      // (a background job's stop) is checked as they go.
                                      if ((i - w.begin) % kDeadlineEveryRows == kDeadlineEveryRows - 1) {
                                        if (auto ok = snapshot_->check_deadline(); !ok) {
                                          failed.emplace(ok.error());
                                          return false;
                                        }
                                      }
                                      if (overflow) {
                                        auto v = nodes::property_from_map_json(*overflow, property);
                                        if (!v) {
                                          failed.emplace(v.error());
                                          return false;
                                        }
                                        column->values[i] = std::move(*v);
                                      }
                                      return ++i < w.end;
                                    });
      if (!visited) return fail(visited.error());
      if (failed) return fail(std::move(*failed));
      return true;
    }
    auto window = nodes::read_node_rows(table_->table, run.group, w.first, w.count, wanted);
    if (!window) return fail(window.error());
    auto c = property_columns(*window, table_->table.label.properties, property);
    if (!c) return fail(c.error());
    for (size_t i = w.begin; i < w.end; ++i) {
      auto v = row_property(*c, rows[i].row - w.first, property);
      if (!v) return fail(v.error());
      column->values[i] = std::move(*v);
    }
    return true;
  });
  for (Run& run : runs) {
    if (run.error) return std::unexpected(std::move(*run.error));
    for (Window& w : run.windows) {
      if (w.error) return std::unexpected(std::move(*w.error));
    }
  }
  std::shared_ptr<const NodeLabelColumn> out = std::move(column);
  if (label_) snapshot_->keep_label_column(key_, *label_, property, out);
  return out;
}

std::expected<NodeView, StorageError> LabelTable::view(size_t i) const {
  const NodeLabelRows::Row& r = rows_->rows[i];
  auto c = whole_group(r.batch);
  if (!c) return std::unexpected(c.error());
  return decode_row((*groups_)[r.batch]->batch, **c, r.row, r.id, r.lsn, snapshot_->label_dict().names(), sst_->scope,
                    nullptr);
}

NodeView LabelTable::projected_view(size_t i, std::span<const std::string> names,
                                    std::span<const std::shared_ptr<const NodeLabelColumn>> columns) const {
  const NodeLabelRows::Row& r = rows_->rows[i];
  NodeView view;
  view.id = r.id;
  view.lsn = r.lsn;
  for (size_t p = 0; p < names.size(); ++p) {
    if (const auto& v = columns[p]->values[i]) view.properties.insert(names[p], *v);
  }
  view.schema_version = r.schema_version;
  view.labels = rows_->label_sets[r.labels];
  return view;
}

namespace {

// What the walk of numeric_candidates_unbuilt found in one group read by windows: its label's
// rows, its node_id column, and one window a page of the overflow column (from the page's first
// carrying row to its last), or the error that stopped it.
struct WalkWindow {
  int64_t first = 0, count = 0;
  size_t begin = 0, end = 0;  // the window's carrying rows: [begin, end) of `carrying`
};
struct WalkedGroup {
  std::optional<StorageError> error;
  std::vector<int64_t> carrying;
  GroupPtr ids;
  std::vector<WalkWindow> windows;
};
// What one window proposed, or the error that stopped it (at its first failing row).
struct WindowFinds {
  std::optional<StorageError> error;
  std::vector<core::NodeId> ids;
};

}  // namespace

std::expected<std::optional<std::vector<core::NodeId>>, StorageError> numeric_candidates_unbuilt(
    const Snapshot& snapshot, const SstDescriptor& sst, std::string_view label, std::string_view property,
    std::span<const double> keys) {
  using None = std::optional<std::vector<core::NodeId>>;
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  if (snapshot.cached_label_column(*key, label, property)) return None();
  auto opened = open_node_table(snapshot, sst);
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<const DecodedNodeTable>& table = *opened;
  for (const core::PropertyDef& p : table->table.label.properties) {
    if (p.name() == property) return None();
  }
  // The groups LabelTable::open decodes for the label.
  const auto& names = snapshot.label_dict().names();
  std::vector<size_t> groups;
  if (sst.scope != label) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == label) ids.push_back(static_cast<uint32_t>(i));
    }
    groups = nodes::row_groups_with_labels(*table->table.metadata, ids);
  } else {
    for (size_t g = 0; g < table->group_count(); ++g) groups.push_back(g);
  }
  uint64_t build_rows = 0;
  for (size_t g : groups) build_rows += static_cast<uint64_t>(table->table.metadata->row_group_rows(g));
  const std::string charge_key = label_scan_key(*key, label, property);
  if (table->charge_unbuilt_column(charge_key, 0) >= build_rows) return None();
  // Over groups decoded whole the build reads nothing a walk would not: build at once.
  std::vector<GroupPtr> whole(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) whole[i] = table->decoded_group(groups[i]);
  if (std::all_of(whole.begin(), whole.end(), [](const GroupPtr& g) { return g != nullptr; })) return None();
  const std::vector<uint8_t> naming = ids_naming(names, label);

  // Proposes the row when its overflow object's value of the property has one of the keys.
  auto test = [&](std::optional<std::string_view> overflow, const col::FixedSizeBinaryArray& ids, int64_t row,
                  std::vector<core::NodeId>& out) -> std::expected<void, StorageError> {
    if (!overflow) return {};
    // A number found by the member scan is compared as it stands; anything else is decoded as a
    // label column decodes it (and a damaged object fails there, with the reader's error).
    const property_json::MapMember member = property_json::find_map_member(*overflow, property);
    if (member.kind == property_json::MapMember::Kind::Absent) return {};
    std::optional<core::PropertyValue> value = property_json::found_number(member);
    if (!value) {
      auto v = nodes::property_from_map_json(*overflow, property);
      if (!v) return std::unexpected(v.error());
      if (!*v) return {};
      value = std::move(**v);
    }
    const std::optional<double> k = NodeLabelColumn::numeric_key(*value);
    if (k && std::find(keys.begin(), keys.end(), *k) != keys.end()) out.push_back(id_at_of(ids, row));
    return {};
  };
  auto labels_of = [](const col::RecordBatch& batch) {
    LabelTable::Columns c{};
    if (auto list = col::ListArray::from(batch.column_by_name(nodes::kLabelsColumn))) {
      if (auto values = col::UInt32Array::from(list->values())) {
        c.labels = std::move(*list);
        c.label_ids = std::move(*values);
      }
    }
    return c;
  };

  // The walk reads the groups not decoded whole side by side on the snapshot's pool, then their
  // windows side by side, and meets what they found in file order: the candidates come out in
  // row order and the error reported is the first a serial walk would meet (a group's reads
  // before its windows, a window's rows in order), whatever finished first.
  std::vector<WalkedGroup> walked(groups.size());
  std::vector<size_t> to_walk;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!whole[i]) to_walk.push_back(i);
  }
  run_in_order(snapshot, to_walk.size(), [&](size_t t) {
    const size_t i = to_walk[t], g = groups[i];
    WalkedGroup& w = walked[i];
    auto fail = [&](StorageError e) {
      w.error.emplace(std::move(e));
      return false;
    };
    if (auto ok = snapshot.check_deadline(); !ok) return fail(ok.error());
    const int64_t rows = table->table.metadata->row_group_rows(g);
    const std::string_view labels_column[] = {nodes::kLabelsColumn};
    auto labels = nodes::read_node_rows(table->table, g, 0, rows, labels_column);
    if (!labels) return fail(labels.error());
    const LabelTable::Columns c = labels_of(*labels);
    for (int64_t row = 0; row < rows; ++row) {
      if (row_has_label(c, row, naming, label, sst.scope)) w.carrying.push_back(row);
    }
    if (w.carrying.empty()) return true;
    // The node_id column and the overflow column's page bounds are independent reads (the one
    // mostly decoding, the other mostly fetching): side by side on the same lanes, and their
    // errors met in the serial order, the node_id column's first.
    std::optional<StorageError> ids_error, pages_error;
    std::optional<std::vector<int64_t>> page_starts;
    run_in_order(snapshot, 2, [&](size_t step) {
      if (step == 0) {
        auto ids = table_ids(snapshot, *key, table, g);
        if (ids) {
          w.ids = std::move(*ids);
          if (auto column = group_ids(w.ids->batch); !column) ids_error.emplace(column.error());
        } else {
          ids_error.emplace(ids.error());
        }
        return !ids_error;
      }
      auto pages = nodes::column_page_rows(table->table, g, nodes::kOverflowColumn);
      if (pages) page_starts = std::move(*pages);
      else pages_error.emplace(pages.error());
      return !pages_error;
    });
    if (ids_error) return fail(std::move(*ids_error));
    if (pages_error) return fail(std::move(*pages_error));
    const std::vector<int64_t> bounds = page_starts ? std::move(*page_starts) : std::vector<int64_t>{0, rows};
    size_t next = 0;
    for (size_t p = 0; p + 1 < bounds.size() && next < w.carrying.size(); ++p) {
      const int64_t end = bounds[p + 1];
      if (w.carrying[next] >= end) continue;
      const size_t last = std::lower_bound(w.carrying.begin() + next, w.carrying.end(), end) - w.carrying.begin();
      const int64_t first = w.carrying[next];
      w.windows.push_back(WalkWindow{first, w.carrying[last - 1] - first + 1, next, last});
      next = last;
    }
    return true;
  });
  // Only the windows before the first group that failed are read: a serial walk stops there.
  std::vector<std::pair<size_t, size_t>> windows;  // (group position, window)
  std::vector<size_t> window_base(groups.size(), 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    if (walked[i].error) break;
    window_base[i] = windows.size();
    for (size_t k = 0; k < walked[i].windows.size(); ++k) windows.emplace_back(i, k);
  }
  std::vector<WindowFinds> finds(windows.size());
  run_in_order(snapshot, windows.size(), [&](size_t t) {
    const auto [i, k] = windows[t];
    const WalkedGroup& w = walked[i];
    const WalkWindow& win = w.windows[k];
    WindowFinds& f = finds[t];
    auto fail = [&](StorageError e) {
      f.error.emplace(std::move(e));
      return false;
    };
    if (auto ok = snapshot.check_deadline(); !ok) return fail(ok.error());
    auto ids = group_ids(w.ids->batch);
    size_t r = win.begin;
    std::optional<StorageError> failed;
    auto visited = visit_overflow(table->table, groups[i], win.first, win.count,
                                  [&](int64_t at, std::optional<std::string_view> overflow) {
                                    if (win.first + at != w.carrying[r]) return true;  // a row of another label
                                    const int64_t row = w.carrying[r++];
                                    if (auto ok = test(overflow, *ids, row, f.ids); !ok) failed.emplace(ok.error());
                                    return !failed && r < win.end;
                                  });
    if (!visited) return fail(visited.error());
    if (failed) return fail(std::move(*failed));
    return true;
  });

  std::vector<core::NodeId> out;
  uint64_t spent = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (const GroupPtr& held = whole[i]) {
      const col::RecordBatch& batch = held->batch;
      spent += static_cast<uint64_t>(batch.num_rows());  // every row of the group, as the build reads it
      auto ids = group_ids(batch);
      if (!ids) return std::unexpected(ids.error());
      auto overflow = col::StringArray::from(batch.column_by_name(nodes::kOverflowColumn));
      if (!overflow) return std::unexpected(read_errors::column_missing(nodes::kOverflowColumn));
      const LabelTable::Columns c = labels_of(batch);
      for (int64_t row = 0; row < batch.num_rows(); ++row) {
        if (!row_has_label(c, row, naming, label, sst.scope)) continue;
        std::optional<std::string_view> object;
        if (!overflow->is_null(row)) object = overflow->value(row);
        if (auto ok = test(object, *ids, row, out); !ok) return std::unexpected(ok.error());
      }
      continue;
    }
    WalkedGroup& w = walked[i];
    if (w.error) return std::unexpected(std::move(*w.error));
    spent += static_cast<uint64_t>(table->table.metadata->row_group_rows(groups[i]));  // its __labels
    for (size_t k = 0; k < w.windows.size(); ++k) {
      WindowFinds& f = finds[window_base[i] + k];
      if (f.error) return std::unexpected(std::move(*f.error));
      spent += w.windows[k].end - w.windows[k].begin;  // the overflow objects read
      out.insert(out.end(), f.ids.begin(), f.ids.end());
    }
  }
  (void)table->charge_unbuilt_column(charge_key, spent);
  return None(std::move(out));
}

namespace {

// What a read ahead reads of a table's rows: whether group `g` answers every row from what it
// keeps (`holds`), or the rows asked (`holds_rows`, unset: decided by `read`), how a group's rows
// are read together (`read`), and whether ids that several groups may cover are located now
// (else they are left to their lookups).
struct RowsAhead {
  std::function<bool(size_t)> holds;
  std::function<bool(size_t, std::span<const int64_t>)> holds_rows;
  std::function<std::expected<void, StorageError>(size_t, std::span<const int64_t>, bool*)> read;
  bool locate_shared = false;
};

// The rows of `in_group`'s ids in a group's node_id column (ascending); none when it cannot be
// searched.
std::optional<std::vector<int64_t>> rows_in(const DecodedNodeTable::Group& ids, std::span<const core::NodeId> in_group) {
  std::optional<std::vector<int64_t>> rows;
  auto column = group_ids(ids.batch);
  if (!column || !ids.ids_ascending) return rows;
  rows.emplace();
  for (const core::NodeId& id : in_group) {
    const auto [lo, end] = rows_of(*column, ids.batch.num_rows(), id);
    if (lo < end) rows->push_back(lo);
  }
  return rows;
}

// Reads the rows of `ids` (ascending, each once) in `table` as `how` reads them, the groups side
// by side on the snapshot's worker lanes. Changes no answer and reports nothing: a group that
// fails keeps nothing more and the others go on; the lookups meet the failure.
void read_rows_ahead(const Snapshot& snapshot, const SstDescriptor& sst, const std::string& key,
                     const std::shared_ptr<const DecodedNodeTable>& table, std::span<const core::NodeId> ids,
                     const RowsAhead& how) {
  // Nothing to read once every group from the first id's to the last one's holds its rows.
  const std::vector<size_t> first = table->groups_covering(ids.front()), last = table->groups_covering(ids.back());
  if (!first.empty() && !last.empty()) {
    bool all_held = true;
    for (size_t g = first.front(); all_held && g <= last.back(); ++g) all_held = how.holds(g);
    if (all_held) return;
  }
  // The ids by the one group that may hold each (the writer's groups do not overlap), and the
  // rows of the few that several groups may hold, located in turn as a lookup locates them. An
  // id the table's bloom side-car rules out is not looked for, as a lookup would not.
  std::map<size_t, std::vector<core::NodeId>> ids_of;
  std::map<size_t, std::vector<int64_t>> located;
  for (const core::NodeId& id : ids) {
    const std::vector<size_t> groups = table->groups_covering(id);
    if (groups.size() == 1 && how.holds(groups[0])) continue;
    if (groups.size() != 1 && !how.locate_shared) continue;
    if (auto may = snapshot.bloom_may_contain(sst, id); !may || !*may) continue;
    if (groups.size() == 1) {
      ids_of[groups[0]].push_back(id);
      continue;
    }
    auto at = locate(snapshot, key, table, id);
    if (at && *at && !how.holds((*at)->index)) located[(*at)->index].push_back((*at)->row);
  }
  // A group whose rows of these ids are kept already has nothing to read: a repeated query
  // hands the lanes no work.
  if (how.holds_rows) {
    std::erase_if(ids_of, [&](const auto& in_group) {
      auto kept = table->kept_ids(in_group.first);
      if (!kept) return false;
      auto rows = rows_in(*kept, in_group.second);
      return !rows || how.holds_rows(in_group.first, *rows);
    });
  }
  std::vector<size_t> groups;
  for (const auto& [g, in_group] : ids_of) groups.push_back(g);
  for (const auto& [g, rows] : located) {
    if (!ids_of.contains(g)) groups.push_back(g);
  }
  // Each group apart, side by side: its node_id column, the rows of its ids, then their reads.
  run_in_order(snapshot, groups.size(), [&](size_t i) {
    const size_t g = groups[i];
    std::vector<int64_t> rows;
    if (auto it = located.find(g); it != located.end()) rows = it->second;
    if (auto it = ids_of.find(g); it != ids_of.end()) {
      auto held = table_ids(snapshot, key, table, g);
      if (!held) return true;
      auto found = rows_in(**held, it->second);
      if (!found) return true;
      rows.insert(rows.end(), found->begin(), found->end());
    }
    std::ranges::sort(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (!rows.empty()) (void)charged(snapshot, key, table, [&](bool* fresh) { return how.read(g, rows, fresh); });
    return true;
  });
}

}  // namespace

void read_ahead_table_rows(const Snapshot& snapshot, const SstDescriptor& sst, std::span<const core::NodeId> ids,
                           const std::set<std::string>* wanted) {
  if (ids.empty()) return;
  auto key = snapshot.object_key(sst.path);
  if (!key) return;
  auto opened = open_node_table(snapshot, sst);
  if (!opened || reads_narrow(**opened, wanted)) return;
  const DecodedNodeTable& table = **opened;
  read_rows_ahead(snapshot, sst, *key, *opened, ids,
                  RowsAhead{.holds = [&](size_t g) { return table.decoded_group(g) != nullptr; },
                            .holds_rows = {},
                            .read = [&](size_t g, std::span<const int64_t> rows,
                                        bool* fresh) { return table.read_rows(g, rows, fresh); },
                            .locate_shared = true});
}

void read_ahead_liveness(const Snapshot& snapshot, const SstDescriptor& sst, std::span<const core::NodeId> ids) {
  if (ids.empty()) return;
  auto key = snapshot.object_key(sst.path);
  if (!key) return;
  auto opened = open_node_table(snapshot, sst);
  if (!opened) return;
  const DecodedNodeTable& table = **opened;
  read_rows_ahead(
      snapshot, sst, *key, *opened, ids,
      RowsAhead{.holds = [&](size_t g) { return table.holds_narrow(g, kLivenessColumns); },
                .holds_rows = [&](size_t g,
                                  std::span<const int64_t> rows) { return table.holds_narrow_rows(g, rows, kLivenessColumns); },
                .read = [&](size_t g, std::span<const int64_t> rows,
                            bool* fresh) { return table.read_narrow_rows(g, rows, kLivenessColumns, fresh); },
                .locate_shared = false});
}

}  // namespace velkor::storage::read
