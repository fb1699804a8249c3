// Reading node tables. Row groups are chosen by their statistics (the id range for a lookup, the
// pushed-down predicates for a scan) and decoded one at a time, each under its own decode budget,
// because the writer bounds a row group, not a table. Rows are turned into ids, flags, labels and
// properties only for the columns asked for; the schema is checked once per table against the
// label definition, so a table of another shape is refused rather than misread.
#include "storage/sst/nodes/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/bytes/endian.h"
#include "platform/json/reader.h"
#include "storage/codec/map_member.h"
#include "storage/codec/tagged_value.h"
#include "storage/sst/errors.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/ranged.h"

namespace velkor::storage::nodes {

namespace col = platform::columnar;
namespace pq = platform::parquet;
using core::PropertyValue;
using Kind = core::DataType::Kind;

namespace {

// A linear scan in which the first of two equal names wins. The pointer leads into the caller's
// span and must not outlive it; null means that the property is undeclared.
const core::PropertyDef* find_property(std::span<const core::PropertyDef> properties, std::string_view name) {
  for (const core::PropertyDef& p : properties) {
    if (p.name() == name) return &p;
  }
  return nullptr;
}

// The first leaf column whose own name is `column` (a FloatVector's leaf is its list element,
// so its column is never found).
std::optional<size_t> leaf_named(const pq::FileMetadata& md, std::string_view column) { return md.find_leaf(column); }

// Reads the row groups (all when none are named) one at a time, each with a decode budget of its
// own: the writer bounds a row group, not a table, to what one read may decode
// (kRowGroupRecordBytes), so a whole table is read as the sum of its row groups. A table read by
// ranges fetches each group's kept chunks in one multi-range request.
std::expected<std::vector<col::RecordBatch>, StorageError> read_groups(const CheckedNodeTable& table,
                                                                       std::optional<std::vector<size_t>> groups,
                                                                       std::optional<std::vector<size_t>> leaves,
                                                                       std::optional<pq::RowWindow> window = std::nullopt) {
  // No list and an empty list differ: without a list every row group is read in file order, while
  // an empty one reads nothing and gives an empty result.
  if (!groups) {
    groups.emplace();
    for (size_t g = 0; g < table.metadata->num_row_groups(); ++g) groups->push_back(g);
  }
  std::vector<col::RecordBatch> out;
  out.reserve(groups->size());
  pq::ReadOptions options;
  options.leaves = std::move(leaves);
  options.rows = window;
  options.lanes = table.lanes;
  for (size_t g : *groups) {
    // The options are reused from turn to turn and only the group changes, so the leaves, the row
    // window and the lanes apply alike to each group read.
    options.row_groups = std::vector<size_t>{g};
    auto batches = table.source ? pq::read_batches_ranged(*table.source, table.metadata, options)
                                : pq::read_batches(table.bytes, table.metadata, options);
    // A table with a source reports the object's key and goes through the ranged error mapping;
    // one held in memory has no key to name, so its error names the step instead. The order of
    // these two tests keeps them apart.
    if (!batches && table.source) return std::unexpected(ranged_read_error(table.source->key(), batches.error()));
    if (!batches) return std::unexpected(sst_errors::node_step("parquet read", batches.error()));
    for (col::RecordBatch& b : *batches) out.push_back(std::move(b));
  }
  return out;
}

// Compares a node_id statistic with the key: bytewise over the shorter length, then by length.
int compare_key(std::string_view stat, const core::NodeId& key) {
  // The result is negative when the statistic sorts before the key. A statistic shorter than 16
  // bytes that equals the key's beginning counts as smaller: three bytes 01 02 03 against a key
  // starting 01 02 03 give -1, and a longer one with the key as its prefix gives 1.
  size_t n = std::min<size_t>(stat.size(), 16);
  int c = std::memcmp(stat.data(), key.bytes().data(), n);
  if (c != 0) return c;
  return stat.size() < 16 ? -1 : (stat.size() > 16 ? 1 : 0);
}

// Types compare by kind and parameters; the child field of a list compares by its type only
// (its name and nullability vary between writers and do not change what the column holds).
bool same_type_ignoring_nullability(const col::DataType& a, const col::DataType& b) {
  // Equal ids settle the simple types, but parametric types need more: fixed_size_binary(16) and
  // fixed_size_binary(8) share an id, as do timestamps of different units. Lists recurse into the
  // child's type, so a list of uint32 does not pass for a list of another element.
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case col::TypeId::FixedSizeBinary: return a.byte_width() == b.byte_width();
    case col::TypeId::Timestamp: return a.time_unit() == b.time_unit() && a.timezone() == b.timezone();
    case col::TypeId::FixedSizeList:
      if (a.list_size() != b.list_size()) return false;
      return same_type_ignoring_nullability(a.child().type, b.child().type);
    case col::TypeId::List: return same_type_ignoring_nullability(a.child().type, b.child().type);
    default: return true;
  }
}

}  // namespace

std::expected<void, StorageError> check_node_schema_fields(const col::Schema& file, const core::LabelDef& label) {
  col::SchemaPtr expected = node_sst_schema(label.properties);
  // Equal counts are established first because the loop below uses one index for both schemas.
  if (file.num_fields() != expected->num_fields()) {
    return std::unexpected(sst_errors::node_column_count(sst_errors::kInMemoryPath, file.num_fields(), expected->num_fields()));
  }
  for (size_t i = 0; i < file.num_fields(); ++i) {
    const col::Field& got = file.field(i);
    const col::Field& want = expected->field(i);
    // Columns are matched by position, so a file with the right columns in another order is
    // refused. Nullability is left out of the comparison, at the top level as well as in list
    // children; decoders must therefore still cope with nulls in columns that the layout declares
    // non-null.
    if (got.name != want.name || !same_type_ignoring_nullability(got.type, want.type)) {
      return std::unexpected(sst_errors::node_column_mismatch(got.to_string(), want.to_string()));
    }
  }
  return {};
}

// The footer is parsed while the bytes are still owned here, and they move into the result only
// after the shape has passed. A caller thus holds either a table checked against this label or an
// error, and the readers below rely on that instead of checking the schema again.
std::expected<CheckedNodeTable, StorageError> check_node_schema(platform::Bytes bytes, core::LabelDef label) {
  auto md = pq::read_metadata(bytes.span());
  if (!md) return std::unexpected(sst_errors::node_step("parquet open", md.error()));
  if (auto ok = check_node_schema_fields(*(*md)->arrow_schema(), label); !ok) return std::unexpected(ok.error());
  col::SchemaPtr file = (*md)->arrow_schema();
  return CheckedNodeTable{std::move(label), std::move(bytes), std::move(file), std::move(*md)};
}

std::expected<void, StorageError> check_node_sst_readable(const platform::Bytes& bytes, const core::LabelDef& label) {
  // The pool lives for this call alone; the overload below has joined its tasks before it returns,
  // so nothing can still be using the pool when it is destroyed.
  platform::runtime::WorkerPool here(0);
  return check_node_sst_readable(bytes, label, here);
}

// Decodes every column of every row group and drops the batches, so the only outcome is whether
// decoding works. This finds damage in column chunks, which a check of the footer and schema alone
// would not reach.
std::expected<void, StorageError> check_node_sst_readable(const platform::Bytes& bytes, const core::LabelDef& label,
                                                          platform::runtime::WorkerPool& pool) {
  auto table = check_node_schema(bytes, label);
  if (!table) return std::unexpected(table.error());
  // Waves of row groups decoded side by side; within a wave the first failing group, in file
  // order, is the one reported, and no later wave starts after a failure.
  const size_t groups = table->metadata->num_row_groups();
  // The last wave may be short: with waves of 4 and 10 groups, the turns start at 0, 4 and 8 and
  // take 4, 4 and 2 groups. Waves also limit how many decoded groups are held in memory at once.
  for (size_t first = 0; first < groups; first += kRowGroupsReadAtOnce) {
    const size_t n = std::min(kRowGroupsReadAtOnce, groups - first);
    // One slot per task, allocated before any task exists: each task writes its own slot alone, so
    // no lock is needed and the vector never moves under a running task.
    std::vector<std::optional<StorageError>> errors(n);
    std::vector<std::function<std::expected<void, StorageError>()>> tasks;
    for (size_t i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on changing it; the rest is captured
      // by reference, so the tasks must be joined before this turn of the outer loop ends.
      tasks.emplace_back([&, i]() -> std::expected<void, StorageError> {
        if (auto read = read_groups(*table, std::vector<size_t>{first + i}, std::nullopt); !read) {
          // The failure is stored and the task still returns success. Which error is reported then
          // depends on the scan of the slots after the join and not on which task finished first,
          // and this is why the join's own result is not used.
          errors[i].emplace(std::move(read.error()));
        }
        return {};
      });
    }
    (void)platform::runtime::join_all(pool, std::move(tasks));
    for (auto& e : errors) {
      if (e) return std::unexpected(std::move(*e));
    }
  }
  return {};
}

// The answer starts as "nothing known": an unknown null count and no bounds. It is returned in
// that state for an undeclared property, for a column whose leaf is not found and for a group
// without statistics, so absent knowledge is never mistaken for an empty column.
PropertyColumnStats row_group_stats(const pq::FileMetadata& md, size_t group, std::span<const core::PropertyDef> properties,
                                    std::string_view property) {
  PropertyColumnStats s;
  s.name = std::string(property);
  s.null_count = kUnknownNullCount;
  const core::PropertyDef* def = find_property(properties, property);
  if (def == nullptr) return s;
  auto leaf = leaf_named(md, property_column(property));
  if (!leaf) return s;
  auto st = md.statistics(group, *leaf);
  if (!st) return s;
  // A negative count is treated as unknown; cast to unsigned, -1 would become an enormous number
  // of nulls.
  if (st->null_count && *st->null_count >= 0) s.null_count = static_cast<uint64_t>(*st->null_count);
  auto physical = md.leaf(*leaf).physical;
  // Each bound is converted on its own, so one that cannot be expressed in the declared type stays
  // empty while the other remains usable.
  if (st->min) s.min = stat_scalar_from_parquet(physical, def->data_type(), *st->min);
  if (st->max) s.max = stat_scalar_from_parquet(physical, def->data_type(), *st->max);
  return s;
}

// Every row group ends up in one of two sets. Groups that may match are decoded into batches; the
// others are read for node_id and lsn only and returned as skipped entries. Pruning works on whole
// groups, so the batches can still hold rows that fail the predicates, and the caller has to test
// them.
std::expected<NodeSstRead, StorageError> read_node_sst(const CheckedNodeTable& table,
                                                       std::span<const PropertyPredicate> predicates,
                                                       const std::optional<std::vector<std::string>>& projection) {
  const pq::FileMetadata& md = *table.metadata;
  const size_t groups = md.num_row_groups();
  std::vector<size_t> kept;
  std::vector<size_t> skipped;
  for (size_t g = 0; g < groups; ++g) {
    bool keep = true;
    // Predicates combine as a conjunction: one that the statistics rule out is enough to skip the
    // group, and the remaining ones need not be looked at. Without predicates every group is kept.
    for (const PropertyPredicate& p : predicates) {
      if (!p.may_match_stats(row_group_stats(md, g, table.label.properties, p.property()))) {
        keep = false;
        break;
      }
    }
    (keep ? kept : skipped).push_back(g);
  }

  NodeSstRead out;
  if (!skipped.empty()) {
    // The skipped groups' ids and LSNs, so that they keep shadowing older versions.
    const col::Schema& schema = *md.arrow_schema();
    // Two columns suffice for shadowing. The tombstone flag is not read, so a skipped entry says
    // that a version exists at this LSN but not whether it is a live node or a deletion.
    std::vector<size_t> leaves;
    for (std::string_view name : {kNodeIdColumn, kLsnColumn}) {
      auto f = schema.field_index(name);
      if (!f) return std::unexpected(sst_errors::node_leaf_not_in_schema(name));
      leaves.push_back(md.schema().tops[*f].leaf);
    }
    auto shadows = read_groups(table, skipped, std::move(leaves));
    if (!shadows) return std::unexpected(shadows.error());
    for (const col::RecordBatch& b : *shadows) {
      auto ids = col::FixedSizeBinaryArray::from(b.column_by_name(kNodeIdColumn));
      auto lsns = col::UInt64Array::from(b.column_by_name(kLsnColumn));
      if (!ids || !lsns || ids->byte_width() != 16) return std::unexpected(sst_errors::node_column_missing(kNodeIdColumn));
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        // A row lacking its id or its LSN cannot shadow anything and is passed over.
        if (ids->is_null(i) || lsns->is_null(i)) continue;
        out.skipped.push_back({core::NodeId::from_bytes(ids->value(i).data()), lsns->value(i)});
      }
    }
  }
  // With every group ruled out, or a table without row groups, there is nothing to decode; the
  // skipped entries gathered above still go back to the caller.
  if (kept.empty()) return out;

  std::optional<std::vector<size_t>> leaves;
  // No projection leaves the leaf list unset, which reads every column. A projection that is
  // present but empty is different: it still reads the six system columns.
  if (projection) {
    leaves.emplace();
    const col::Schema& schema = *md.arrow_schema();
    for (size_t t = 0; t < schema.num_fields(); ++t) {
      const std::string& name = schema.field(t).name;
      bool want = name == kNodeIdColumn || name == kTombstoneColumn || name == kLsnColumn ||
                  name == kSchemaVersionColumn || name == kOverflowColumn || name == kLabelsColumn;
      for (const std::string& p : *projection) {
        // A projected name that is not declared adds no column, as its value can only be in the
        // overflow column, which is read anyway. With age declared and a projection of age and
        // city, the leaves are those of the system columns and of prop_age.
        want = want || (find_property(table.label.properties, p) != nullptr && name == property_column(p));
      }
      if (want) leaves->push_back(md.schema().tops[t].leaf);
    }
  }
  std::optional<std::vector<size_t>> group_list;
  // When no group was skipped the list stays unset, which read_groups takes as all groups.
  if (kept.size() != groups) group_list = std::move(kept);
  auto batches = read_groups(table, std::move(group_list), std::move(leaves));
  if (!batches) return std::unexpected(batches.error());
  out.batches = std::move(*batches);
  return out;
}

// The result has one entry per row group, at the group's own index. A group without statistics
// keeps an entry without bounds, so the positions stay aligned and callers can use an index here
// as a group number.
std::vector<GroupIdRange> row_group_id_ranges(const pq::FileMetadata& md) {
  std::vector<GroupIdRange> out(md.num_row_groups());
  auto leaf = md.find_leaf(kNodeIdColumn);
  for (size_t g = 0; g < out.size(); ++g) {
    auto st = leaf ? md.statistics(g, *leaf) : std::nullopt;
    if (st) out[g] = GroupIdRange{std::move(st->min), std::move(st->max)};
  }
  return out;
}

// True when the key sorts below the group's smallest id. An absent minimum proves nothing and
// gives false, and a key equal to the minimum is not before the group.
bool GroupIdRange::before(const core::NodeId& key) const { return min && compare_key(*min, key) > 0; }

// The mirror of the test above: true when the key lies beyond the largest id. For a group from 10
// to 20, key 25 is after it, while 20 itself is not.
bool GroupIdRange::after(const core::NodeId& key) const { return max && compare_key(*max, key) < 0; }

// The groups returned are candidates: the range can span the key without a row holding it. Callers
// must search the decoded rows and be ready for several groups.
std::vector<size_t> row_groups_covering(const pq::FileMetadata& md, const core::NodeId& key) {
  std::vector<size_t> out;
  const std::vector<GroupIdRange> ranges = row_group_id_ranges(md);
  for (size_t g = 0; g < ranges.size(); ++g) {
    if (ranges[g].may_cover(key)) out.push_back(g);
  }
  return out;
}

std::expected<col::RecordBatch, StorageError> read_node_group(const CheckedNodeTable& table, size_t group) {
  auto read = read_groups(table, std::vector<size_t>{group}, std::nullopt);
  if (!read) return std::unexpected(read.error());
  // Callers address rows by their position in the group, which holds only if the group arrives as
  // a single batch.
  if (read->size() != 1) return std::unexpected(StorageError::invariant("node table row group read as several batches"));
  return std::move(read->front());
}

namespace {

// The leaves of the named columns the file has, in the file's order.
std::vector<size_t> leaves_named(const pq::FileMetadata& md, std::span<const std::string_view> columns) {
  std::vector<size_t> leaves;
  // A name the file lacks is passed over without an error, so the caller has to check for its
  // columns in the batch. If none exist the list is empty, which is not the same as an unset list
  // that selects every column.
  for (std::string_view name : columns) {
    if (auto f = md.arrow_schema()->field_index(name)) leaves.push_back(md.schema().tops[*f].leaf);
  }
  // Sorting has to come first, since unique removes only neighbouring duplicates. Leaves 2, 0, 2
  // become 0, 2.
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  return leaves;
}

}  // namespace

// The Parquet reader chooses the pages from the row and the whole-window argument. The batch holds
// only part of the group, so its window's first row and first page are returned beside it; without
// them a position in the batch could not be related to the group.
std::expected<NodePageWindow, StorageError> read_node_page_window(const CheckedNodeTable& table, size_t group,
                                                                  int64_t row, std::span<const std::string_view> columns,
                                                                  const pq::WholeWindow& whole_window) {
  pq::ReadOptions options;
  options.leaves = leaves_named(*table.metadata, columns);
  options.row_groups = std::vector<size_t>{group};
  auto read = table.source ? pq::read_page_window_ranged(*table.source, table.metadata, options, row, whole_window)
                           : pq::read_page_window(table.bytes, table.metadata, options, row, whole_window);
  if (!read && table.source) return std::unexpected(ranged_read_error(table.source->key(), read.error()));
  if (!read) return std::unexpected(sst_errors::node_step("parquet read", read.error()));
  return NodePageWindow{std::move(read->batch), read->window.first, read->pages.first};
}

std::expected<col::RecordBatch, StorageError> read_node_rows(const CheckedNodeTable& table, size_t group,
                                                           int64_t first, int64_t count,
                                                           std::span<const std::string_view> columns) {
  // The row window is applied to each group that read_groups visits, so exactly one group is named
  // here.
  auto read = read_groups(table, std::vector<size_t>{group}, leaves_named(*table.metadata, columns), pq::RowWindow{first, count});
  if (!read) return std::unexpected(read.error());
  if (read->size() != 1) return std::unexpected(StorageError::invariant("node table row group read as several batches"));
  return std::move(read->front());
}

// There are three outcomes: an error when the chunk cannot be read, an empty optional when the
// file has no such column, and otherwise what the Parquet reader reports for the chunk's pages.
std::expected<std::optional<std::vector<int64_t>>, StorageError> column_page_rows(const CheckedNodeTable& table,
                                                                                 size_t group, std::string_view column) {
  const pq::FileMetadata& md = *table.metadata;
  auto f = md.arrow_schema()->field_index(column);
  if (!f) return std::optional<std::vector<int64_t>>();
  const size_t leaf = md.schema().tops[*f].leaf;
  if (!table.source) {
    auto rows = pq::chunk_page_rows(table.bytes, md, group, leaf);
    if (!rows) return std::unexpected(sst_errors::node_step("parquet read", rows.error()));
    return std::move(*rows);
  }
  // For a ranged table the column's whole chunk in this group is fetched through the source, which
  // keeps its blocks, so a later decode of the same chunk need not request them again.
  const pq::ByteRange r = md.chunk_range(group, leaf);
  auto chunk = table.source->read_range(r.offset, r.length);
  // A chunk of the wrong length is turned into a failed read before its pages are parsed, because
  // the page walk relies on the length given in the metadata. Both failures then share one error
  // path.
  if (chunk && chunk->size() != r.length) chunk = std::unexpected(pq::ParquetError::external("short range read"));
  if (!chunk) return std::unexpected(ranged_read_error(table.source->key(), chunk.error()));
  auto rows = pq::data_page_rows(chunk->span(), *md.thrift().row_groups[group].columns[leaf].meta_data, md.leaf(leaf));
  if (!rows) return std::unexpected(ranged_read_error(table.source->key(), rows.error()));
  return std::move(*rows);
}

namespace {

// The __labels leaf of the file, when it has the column.
std::optional<size_t> labels_leaf(const pq::FileMetadata& md) {
  // The leaf is reached through the top-level field because a list's leaf is its element and
  // carries the element's name; a search by leaf name for __labels would not find it.
  if (auto f = md.arrow_schema()->field_index(kLabelsColumn)) return md.schema().tops[*f].leaf;
  return std::nullopt;
}

// A label id bound of the __labels statistics.
std::optional<uint32_t> u32(const std::optional<std::string>& s) {
  // A bound of any width other than four bytes counts as absent. The bytes 05 00 00 00 give 5, on
  // hosts of either byte order.
  if (!s || s->size() != 4) return std::nullopt;
  return platform::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(s->data()));
}

}  // namespace

// Keeps a group when at least one wanted id lies between its smallest and largest label id. With
// bounds 3 and 9, the ids 1 and 7 keep it because of 7, while 1 and 12 drop it. A kept group need
// not contain the label. An empty id list keeps only groups whose bounds are unusable.
std::vector<size_t> row_groups_with_labels(const pq::FileMetadata& md, std::span<const uint32_t> label_ids) {
  std::vector<size_t> out;
  const std::optional<size_t> leaf = labels_leaf(md);
  for (size_t g = 0; g < md.num_row_groups(); ++g) {
    auto st = leaf ? md.statistics(g, *leaf) : std::nullopt;
    const auto lo = st ? u32(st->min) : std::nullopt;
    const auto hi = st ? u32(st->max) : std::nullopt;
    // Missing bounds, or a minimum above the maximum, prove nothing about the contents, so such a
    // group has to be read.
    bool keep = !lo || !hi || *lo > *hi;
    if (!keep) {
      for (uint32_t id : label_ids) keep = keep || (lo.value_or(0) <= id && id <= hi.value_or(0));
    }
    if (keep) out.push_back(g);
  }
  return out;
}

// Finds the groups that may hold a row whose labels do not all resolve to a name, given that ids
// from 0 up to known_ids - 1 have one. Leaving out such a group by mistake would lose the rows
// that row_labels answers with the fallback label.
std::vector<size_t> row_groups_without_known_labels(const pq::FileMetadata& md, size_t known_ids) {
  std::vector<size_t> out;
  const std::optional<size_t> leaf = labels_leaf(md);
  for (size_t g = 0; g < md.num_row_groups(); ++g) {
    auto st = leaf ? md.statistics(g, *leaf) : std::nullopt;
    const auto hi = st ? u32(st->max) : std::nullopt;
    // All conditions must be proven. With 5 known ids a maximum of 4 passes and a maximum of 5
    // does not. A null count that is absent is not equal to 0, so it keeps the group just as a
    // positive one does.
    const bool all_known = st && st->null_count == 0 && hi && *hi < known_ids;
    if (!all_known) out.push_back(g);
  }
  return out;
}

std::expected<NodeRowMatch, StorageError> read_node_columns(const CheckedNodeTable& table, const core::NodeId& key,
                                                            std::span<const std::string> label_names,
                                                            std::string_view fallback_label) {
  // A missing id column is an error here. Without this test the lookup would have no id bounds to
  // choose groups by, and the fault would surface only after decoding.
  if (!table.metadata->find_leaf(kNodeIdColumn)) return std::unexpected(sst_errors::node_leaf_not_in_schema(kNodeIdColumn));
  std::vector<size_t> groups = row_groups_covering(*table.metadata, key);
  // The footer alone can answer that the id is absent, and then no column chunk is decoded.
  if (groups.empty()) return NodeRowMatch::absent();
  auto batches = read_groups(table, std::move(groups), std::nullopt);
  if (!batches) return std::unexpected(batches.error());
  return decode_node_rows(*batches, table.label.properties, key, label_names, fallback_label);
}

// Shared by the in-memory and the ranged lookup, so both give the same answer for the same rows.
// The batches must carry the system columns and every declared property column: once the row is
// found, a missing one is an error, not an absent value. The first row with the key decides, which
// is enough as a table has one row per id.
std::expected<NodeRowMatch, StorageError> decode_node_rows(std::span<const col::RecordBatch> batches,
                                                           std::span<const core::PropertyDef> properties,
                                                           const core::NodeId& key,
                                                           std::span<const std::string> label_names,
                                                           std::string_view fallback_label) {
  for (const col::RecordBatch& batch : batches) {
    auto ids = col::FixedSizeBinaryArray::from(batch.column_by_name(kNodeIdColumn));
    if (!ids) return std::unexpected(sst_errors::node_column_missing(kNodeIdColumn));
    // The comparison below reads 16 bytes from each value, so a narrower column would be read past
    // its end.
    if (ids->byte_width() != 16) return std::unexpected(sst_errors::node_id_width());
    int64_t row = -1;
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (std::memcmp(ids->value(i).data(), key.bytes().data(), 16) == 0) {
        row = i;
        break;
      }
    }
    if (row < 0) continue;

    auto tombstones = col::BooleanArray::from(batch.column_by_name(kTombstoneColumn));
    if (!tombstones) return std::unexpected(sst_errors::node_column_missing(kTombstoneColumn));
    auto lsns = col::UInt64Array::from(batch.column_by_name(kLsnColumn));
    if (!lsns) return std::unexpected(sst_errors::node_column_missing(kLsnColumn));
    uint64_t lsn = lsns->value(row);
    // A null flag counts as not deleted. A tombstone returns before properties, overflow and
    // labels are touched, so only its LSN reaches the caller.
    if (!tombstones->is_null(row) && tombstones->value(row)) return NodeRowMatch::tombstone(lsn);

    NodeView view;
    view.id = key;
    view.lsn = lsn;
    for (const core::PropertyDef& p : properties) {
      std::string name = property_column(p.name());
      auto column = batch.column_by_name(name);
      if (!column) return std::unexpected(sst_errors::node_declared_column_missing(name));
      auto v = decode_property_column(column, row, p.data_type());
      if (!v) return std::unexpected(v.error());
      // A null cell leaves the property out of the view; it does not become a property with a null
      // value.
      if (*v) view.properties.insert(p.name(), std::move(**v));
    }
    auto overflow = col::StringArray::from(batch.column_by_name(kOverflowColumn));
    if (!overflow) return std::unexpected(sst_errors::node_column_missing(kOverflowColumn));
    if (!overflow->is_null(row)) {
      auto parsed = parse_property_map_json(overflow->value(row));
      if (!parsed) return std::unexpected(parsed.error());
      merge_property_maps(std::move(*parsed), view.properties);
    }
    auto versions = col::UInt64Array::from(batch.column_by_name(kSchemaVersionColumn));
    if (!versions) return std::unexpected(sst_errors::node_column_missing(kSchemaVersionColumn));
    view.schema_version = versions->value(row);
    view.labels = row_labels(batch, row, label_names, fallback_label);
    return NodeRowMatch::live(std::move(view));
  }
  // Reached when the key fell inside a group's id range but no row has it.
  return NodeRowMatch::absent();
}

// An empty optional means a null cell; an error means that the array is not of the type declared.
// The value owns its data, as texts and bytes are copied out of the column, so it may outlive the
// batch.
std::expected<std::optional<PropertyValue>, StorageError> decode_property_column(const col::ArrayPtr& column,
                                                                                 int64_t row,
                                                                                 const core::DataType& type) {
  if (column->is_null(row)) return std::nullopt;
  auto fail = [](std::string_view expected) { return std::unexpected(sst_errors::node_cell_array(expected)); };
  switch (type.kind) {
    case Kind::Bool: {
      auto a = col::BooleanArray::from(column);
      if (!a) return fail("BooleanArray");
      return PropertyValue(a->value(row));
    }
    case Kind::Int32: {
      auto a = col::Int32Array::from(column);
      if (!a) return fail("Int32Array");
      // Property values have one integer width, so an Int32 cell comes back as a 64-bit integer,
      // just as an Int64 cell does.
      return PropertyValue(static_cast<int64_t>(a->value(row)));
    }
    case Kind::Int64: {
      auto a = col::Int64Array::from(column);
      if (!a) return fail("Int64Array");
      return PropertyValue(a->value(row));
    }
    case Kind::Float32: {
      auto a = col::Float32Array::from(column);
      if (!a) return fail("Float32Array");
      // Widening to double is exact but keeps the float's rounding: a cell written as 0.1 comes
      // back as about 0.100000001.
      return PropertyValue(static_cast<double>(a->value(row)));
    }
    case Kind::Float64: {
      auto a = col::Float64Array::from(column);
      if (!a) return fail("Float64Array");
      return PropertyValue(a->value(row));
    }
    case Kind::Utf8: {
      auto a = col::StringArray::from(column);
      if (!a) return fail("StringArray");
      return PropertyValue(std::string(a->value(row)));
    }
    case Kind::LargeUtf8: {
      auto a = col::LargeStringArray::from(column);
      if (!a) return fail("LargeStringArray");
      return PropertyValue(std::string(a->value(row)));
    }
    case Kind::Binary: {
      auto a = col::BinaryArray::from(column);
      if (!a) return fail("BinaryArray");
      std::string_view v = a->value(row);
      return PropertyValue(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case Kind::Date32: {
      auto a = col::Date32Array::from(column);
      if (!a) return fail("Date32Array");
      return PropertyValue(core::Date{a->value(row)});
    }
    case Kind::TimestampMicrosUtc: {
      // The unit is tested before the cast because the stored number alone does not show it:
      // milliseconds taken as microseconds would be wrong by a factor of 1000.
      auto a = column->type().id() == col::TypeId::Timestamp &&
                       column->type().time_unit() == col::TimeUnit::Microsecond
                   ? col::TimestampArray::from(column)
                   : std::unexpected(col::ColumnarError::type_mismatch("timestamp[us]", column->type().to_string()));
      if (!a) return fail("TimestampMicrosecondArray");
      return PropertyValue(core::DateTime{a->value(row)});
    }
    case Kind::FloatVector: {
      auto a = col::FixedSizeListArray::from(column);
      if (!a) return fail("FixedSizeListArray");
      auto inner = col::Float32Array::from(a->values());
      if (!inner) return fail("inner Float32Array");
      int64_t n = a->list_size();
      // The length is compared with the declared dimension before anything is copied, so a vector
      // of another size is refused and not cut or padded.
      if (n != static_cast<int64_t>(type.dim)) {
        return std::unexpected(sst_errors::node_cell_vector_dim(type.dim, n));
      }
      std::vector<float> v(static_cast<size_t>(n));
      // All rows share one flat child array, and the row's offset selects its slice. With
      // dimension 3 and an array that starts at offset 0, row 2 takes elements 6, 7 and 8.
      for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = inner->value(a->value_offset(row) + i);
      return PropertyValue(std::move(v));
    }
    case Kind::Json: {
      auto a = col::StringArray::from(column);
      if (!a) return fail("StringArray for Json");
      auto v = property_json::decode_value_text(a->value(row));
      if (!v) return std::unexpected(StorageError(v.error()));
      return std::move(*v);
    }
  }
  return fail("an array of the declared type");
}

// Labels never fail a read. A missing column, an unexpected array type, a null list and a list
// without usable ids all give the fallback label, or an empty set when the fallback is the empty
// string.
std::set<std::string> row_labels(const col::RecordBatch& batch, int64_t row, std::span<const std::string> label_names,
                                 std::string_view fallback_label) {
  std::set<std::string> fallback;
  if (!fallback_label.empty()) fallback.emplace(fallback_label);
  auto column = batch.column_by_name(kLabelsColumn);
  if (!column) return fallback;
  auto list = col::ListArray::from(column);
  if (!list || list->is_null(row)) return fallback;
  auto values = col::UInt32Array::from(list->values());
  if (!values) return fallback;
  std::vector<uint32_t> ids;
  // A list array has one offset more than it has rows, so row + 1 is valid for the last row too.
  // With offsets 0, 2, 2, 5, row 0 takes values 0 and 1, row 1 is empty and gets the fallback, and
  // row 2 takes values 2 to 4.
  for (int32_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
    if (!values->is_null(i)) ids.push_back(values->value(i));
  }
  if (ids.empty()) return fallback;
  return labels_from_ids(ids, label_names, fallback_label);
}

// An id is an index into label_names, and ids beyond its end are dropped. With the names A and B,
// the ids 1, 7, 1 give just B, since the set removes the repeat; the id 7 alone resolves to
// nothing and gives the fallback.
std::set<std::string> labels_from_ids(std::span<const uint32_t> ids, std::span<const std::string> label_names,
                                      std::string_view fallback_label) {
  std::set<std::string> out;
  for (uint32_t id : ids) {
    if (id < label_names.size()) out.insert(label_names[id]);
  }
  if (out.empty() && !fallback_label.empty()) out.emplace(fallback_label);
  return out;
}

std::expected<core::PropertyMap, StorageError> parse_property_map_json(std::string_view text) {
  platform::json::Reader reader(text, 128);
  auto map = property_json::read_map(reader);
  if (!map) return std::unexpected(StorageError(map.error()));
  // Reading the map stops at its closing brace; this step refuses a text with anything more after
  // it.
  if (auto end = reader.finish(); !end) return std::unexpected(StorageError(end.error()));
  return std::move(*map);
}

std::expected<std::optional<PropertyValue>, StorageError> property_from_map_json(std::string_view text,
                                                                                  std::string_view name) {
  // The member found by a scan and decoded alone is the reader's answer; a text the scan cannot
  // vouch for, or a value that does not decode, goes to the reader, which also words the error.
  const property_json::MapMember member = property_json::find_map_member(text, name);
  // An absent member is settled by the scan alone, so on this path the text does not go through
  // the full reader.
  if (member.kind == property_json::MapMember::Kind::Absent) return std::nullopt;
  if (member.kind == property_json::MapMember::Kind::Found) {
    // A number is most members a label column reads: taken from its literal without the reader.
    if (auto number = property_json::found_number(member)) return number;
    if (auto value = property_json::decode_value_text(member.value)) return std::optional<PropertyValue>(std::move(*value));
  }
  // The slow path walks the whole object even after the name was found, so a fault further on is
  // still reported and, of two members with the same name, the later one stands.
  platform::json::Reader reader(text, 128);
  if (auto ok = reader.begin_object(); !ok) return std::unexpected(StorageError(ok.error()));
  std::optional<PropertyValue> out;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(StorageError(key.error()));
    if (!key->has_value()) break;
    if (**key != name) {
      // The value has to be consumed before the next key can be read, even though nothing uses it.
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(StorageError(skipped.error()));
      continue;
    }
    auto value = property_json::read_value(reader);
    if (!value) return std::unexpected(StorageError(value.error()));
    out = std::move(*value);
  }
  if (auto end = reader.finish(); !end) return std::unexpected(StorageError(end.error()));
  return out;
}

// Adds the source's entries to the destination in place; what happens to a name present in both is
// decided by the map's own insert. In decode_node_rows the declared columns are already in the
// destination when the overflow arrives.
void merge_property_maps(core::PropertyMap source, core::PropertyMap& destination) {
  for (const auto& [name, value] : source) destination.insert(name, value);
}

}  // namespace velkor::storage::nodes
