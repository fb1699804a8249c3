#include "storage/read/node_tables.h"

#include <cstring>

#include "platform/columnar/array.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/ranged.h"
#include "storage/sst/nodes/reader.h"
#include "storage/read/snapshot.h"

namespace velkor::storage::read {

namespace {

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

std::expected<BatchColumns, StorageError> columns_of(const col::RecordBatch& batch,
                                                     std::span<const core::PropertyDef> declared,
                                                     const std::optional<std::set<std::string>>& wanted) {
  BatchColumns c;
  auto missing = [](std::string_view name) { return StorageError::invariant(std::string(name) + " column missing"); };
  if (auto a = col::FixedSizeBinaryArray::from(batch.column_by_name(nodes::kNodeIdColumn))) c.ids = *a;
  else return std::unexpected(missing(nodes::kNodeIdColumn));
  if (auto a = col::BooleanArray::from(batch.column_by_name(nodes::kTombstoneColumn))) c.tombstones = *a;
  else return std::unexpected(missing(nodes::kTombstoneColumn));
  if (auto a = col::UInt64Array::from(batch.column_by_name(nodes::kLsnColumn))) c.lsns = *a;
  else return std::unexpected(missing(nodes::kLsnColumn));
  if (auto a = col::UInt64Array::from(batch.column_by_name(nodes::kSchemaVersionColumn))) c.schema_versions = *a;
  else return std::unexpected(missing(nodes::kSchemaVersionColumn));
  if (auto a = col::StringArray::from(batch.column_by_name(nodes::kOverflowColumn))) c.overflow = *a;
  else return std::unexpected(missing(nodes::kOverflowColumn));
  if (batch.num_rows() > 0 && c.ids->byte_width() != 16) {
    return std::unexpected(StorageError::invariant("node_id row length != 16"));
  }
  for (const core::PropertyDef& p : declared) {
    if (wanted && !wanted->contains(p.name())) continue;
    if (auto column = batch.column_by_name(std::string(nodes::kPropertyPrefix) + p.name())) {
      c.properties.emplace_back(&p, std::move(column));
    }
  }
  return c;
}

// The live row `row`: declared columns, then the overflow object (replacing declared values of
// the same name), its schema version and labels. `wanted` limits the properties kept.
std::expected<NodeView, StorageError> decode_row(const col::RecordBatch& batch, const BatchColumns& c, int64_t row,
                                                 const core::NodeId& id, uint64_t lsn,
                                                 std::span<const std::string> label_names, std::string_view scope,
                                                 const std::optional<std::set<std::string>>& wanted) {
  NodeView view;
  view.id = id;
  view.lsn = lsn;
  for (const auto& [def, column] : c.properties) {
    auto v = nodes::decode_property_column(column, row, def->data_type());
    if (!v) return std::unexpected(v.error());
    if (*v) view.properties.insert(def->name(), std::move(**v));
  }
  if (!c.overflow->is_null(row)) {
    auto parsed = nodes::parse_property_map_json(c.overflow->value(row));
    if (!parsed) return std::unexpected(parsed.error());
    for (const auto& [name, value] : *parsed) {
      if (!wanted || wanted->contains(name)) view.properties.insert(name, value);
    }
  }
  view.schema_version = c.schema_versions->value(row);
  view.labels = nodes::row_labels(batch, row, label_names, scope);
  return view;
}

core::NodeId id_at(const BatchColumns& c, int64_t row) { return core::NodeId::from_bytes(c.ids->value(row).data()); }

std::expected<std::shared_ptr<const DecodedNodeTable>, StorageError> decoded_table(const Snapshot& snapshot,
                                                                                  const SstDescriptor& sst,
                                                                                  platform::Bytes bytes,
                                                                                  const std::string& key) {
  auto checked = nodes::check_node_schema(std::move(bytes), snapshot.label_def(sst.scope));
  if (!checked) return std::unexpected(checked.error());
  auto read = nodes::read_node_sst(*checked, {}, std::nullopt);
  if (!read) return std::unexpected(read.error());
  auto decoded = std::make_shared<const DecodedNodeTable>(DecodedNodeTable{std::move(*checked), std::move(read->batches)});
  snapshot.keep_node_table(key, decoded);
  return decoded;
}

Versioned<NodeView> from_match(NodeRowMatch m) {
  if (m.kind == NodeRowMatch::Kind::Tombstone) return {m.lsn, std::nullopt};
  return {m.lsn, std::move(m.view)};
}

}  // namespace

std::expected<std::optional<Versioned<NodeView>>, StorageError> node_table_version(const Snapshot& snapshot,
                                                                                   const SstDescriptor& sst,
                                                                                   const core::NodeId& id) {
  auto key = snapshot.object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  const auto& names = snapshot.label_dict().names();
  const auto& cache = snapshot.sst_cache();
  std::shared_ptr<const DecodedNodeTable> decoded = snapshot.cached_node_table(*key);
  if (!decoded) {
    const bool ranged = snapshot.ranged_read_override().value_or(sst.size_bytes >= Snapshot::kWholeObjectThreshold);
    std::optional<platform::Bytes> bytes;
    if (ranged) {
      if (cache) bytes = cache->get_bytes(*key);
      if (!bytes) {
        auto metadata = cache ? cache->get_parquet_metadata(*key) : nullptr;
        nodes::ObjectRangeSource source(snapshot.store(), *key, sst.size_bytes, std::move(metadata));
        auto found = nodes::read_node_columns_ranged(source, snapshot.label_def(sst.scope), id, names, sst.scope);
        if (!found) return std::unexpected(found.error());
        if (cache && found->metadata) cache->insert_parquet_metadata(*key, found->metadata);
        if (found->match.kind == NodeRowMatch::Kind::Absent) return std::nullopt;
        return from_match(std::move(found->match));
      }
    } else {
      auto fetched = snapshot.fetch_sst(sst);
      if (!fetched) return std::unexpected(fetched.error());
      bytes = std::move(*fetched);
    }
    auto opened = decoded_table(snapshot, sst, std::move(*bytes), *key);
    if (!opened) return std::unexpected(opened.error());
    decoded = std::move(*opened);
  }
  // Rows ascend by node_id across the batches: binary-search the batch, then the row.
  for (const auto& batch : decoded->batches) {
    const int64_t n = batch.num_rows();
    if (n == 0) continue;
    auto ids = col::FixedSizeBinaryArray::from(batch.column_by_name(nodes::kNodeIdColumn));
    if (!ids) return std::unexpected(StorageError::invariant("node_id column missing"));
    if (ids->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
    if (std::memcmp(ids->value(n - 1).data(), id.bytes().data(), 16) < 0) continue;
    int64_t lo = 0, hi = n;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (std::memcmp(ids->value(mid).data(), id.bytes().data(), 16) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (std::memcmp(ids->value(lo).data(), id.bytes().data(), 16) != 0) return std::nullopt;
    auto c = columns_of(batch, decoded->table.label.properties, std::nullopt);
    if (!c) return std::unexpected(c.error());
    const uint64_t lsn = c->lsns->value(lo);
    if (c->tombstones->value(lo)) return Versioned<NodeView>{lsn, std::nullopt};
    auto view = decode_row(batch, *c, lo, id, lsn, names, sst.scope, std::nullopt);
    if (!view) return std::unexpected(view.error());
    return Versioned<NodeView>{lsn, std::move(*view)};
  }
  return std::nullopt;
}

std::expected<void, StorageError> scan_node_table(const Snapshot& snapshot, const SstDescriptor& sst,
                                                  std::span<const PropertyPredicate> predicates,
                                                  const std::optional<std::set<std::string>>& projection,
                                                  std::vector<NodeEntry>& rows, std::vector<NodeEntry>& skipped) {
  auto bytes = snapshot.fetch_sst(sst);
  if (!bytes) return std::unexpected(bytes.error());
  auto checked = nodes::check_node_schema(std::move(*bytes), snapshot.label_def(sst.scope));
  if (!checked) return std::unexpected(checked.error());
  // Read what the predicates test as well as what is projected: predicates see the full map.
  std::optional<std::set<std::string>> wanted = projection;
  if (wanted) {
    for (const auto& p : predicates) wanted->insert(p.property());
  }
  std::optional<std::vector<std::string>> columns;
  if (wanted) columns.emplace(wanted->begin(), wanted->end());
  auto read = nodes::read_node_sst(*checked, predicates, columns);
  if (!read) return std::unexpected(read.error());
  for (const auto& s : read->skipped) skipped.push_back(NodeEntry{s.id, s.lsn, std::nullopt});

  const auto& names = snapshot.label_dict().names();
  for (const auto& batch : read->batches) {
    if (auto ok = snapshot.check_deadline(); !ok) return std::unexpected(ok.error());
    auto c = columns_of(batch, checked->label.properties, wanted);
    if (!c) return std::unexpected(c.error());
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      const core::NodeId id = id_at(*c, row);
      const uint64_t lsn = c->lsns->value(row);
      if (c->tombstones->value(row)) {
        rows.push_back(NodeEntry{id, lsn, std::nullopt});
        continue;
      }
      auto view = decode_row(batch, *c, row, id, lsn, names, sst.scope, wanted);
      if (!view) return std::unexpected(view.error());
      if (!node_matches_predicates(view->properties, predicates)) {
        rows.push_back(NodeEntry{id, lsn, std::nullopt});
        continue;
      }
      if (projection && wanted->size() != projection->size()) {
        core::PropertyMap kept;
        for (const auto& [name, value] : view->properties) {
          if (projection->contains(name)) kept.insert(name, value);
        }
        view->properties = std::move(kept);
      }
      rows.push_back(NodeEntry{id, lsn, std::move(*view)});
    }
  }
  return {};
}

}  // namespace velkor::storage::read
