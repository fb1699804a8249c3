// The byte source of ranged node-table reads. It keeps no bytes of its own, so a large table is
// never held whole: the Parquet reader asks only for the footer and the column chunks it decodes,
// several at once through the store's multi-range get. The metadata it loads is checked the same
// way as a whole table's would be, so a table refused one way is refused the other way too.
#include "storage/sst/nodes/ranged.h"

#include "storage/sst/errors.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/reader.h"

namespace velkor::storage::nodes {

namespace pq = platform::parquet;
namespace os = platform::objstore;

std::expected<platform::Bytes, pq::ParquetError> ObjectRangeSource::read_range(uint64_t offset, uint64_t length) {
  os::GetOptions options;
  options.range = os::GetRange::bounded(offset, offset + length);
  auto got = store_->get(key_, options);
  if (!got) return std::unexpected(pq::ParquetError::external(got.error().to_string()));
  return std::move(got->bytes);
}

std::expected<std::vector<platform::Bytes>, pq::ParquetError> ObjectRangeSource::read_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::optional<platform::Bytes> whole;
  {
    std::lock_guard lock(mu_);
    whole = whole_;
    if (!whole && whole_after_ > 0 && served_ >= whole_after_) {
      os::GetOptions options;
      options.range = os::GetRange::bounded(0, size_);
      auto got = store_->get(key_, options);
      if (!got) return std::unexpected(pq::ParquetError::external(got.error().to_string()));
      if (got->bytes.size() != size_) return std::unexpected(pq::ParquetError::external("short read of " + key_));
      whole_ = got->bytes;
      whole = std::move(got->bytes);
    }
    if (!whole) ++served_;
  }
  if (whole) {
    std::vector<platform::Bytes> out;
    out.reserve(ranges.size());
    for (const auto& [offset, length] : ranges) {
      if (offset > whole->size() || length > whole->size() - offset) {
        return std::unexpected(pq::ParquetError::external("range past the end of " + key_));
      }
      out.push_back(whole->slice(offset, length));
    }
    return out;
  }
  std::vector<os::ByteRange> wanted;
  wanted.reserve(ranges.size());
  for (const auto& [offset, length] : ranges) wanted.push_back({offset, offset + length});
  auto got = store_->get_ranges(key_, wanted);
  if (!got) return std::unexpected(pq::ParquetError::external(got.error().to_string()));
  return std::move(*got);
}

std::expected<pq::MetadataPtr, pq::ParquetError> ObjectRangeSource::metadata() {
  if (metadata_) return metadata_;
  auto md = pq::load_metadata(*this, kMetadataPrefetch);
  if (!md) return std::unexpected(md.error());
  metadata_ = *md;
  return metadata_;
}

StorageError ranged_read_error(std::string_view key, const pq::ParquetError& cause) {
  // The reader refuses a request that does not fit the file (its setup) as an invalid argument;
  // everything else failed while the chunks were fetched and decoded.
  return cause.kind() == pq::ParquetError::Kind::InvalidArgument ? sst_errors::node_ranged_build(key, cause)
                                                                 : sst_errors::node_ranged_collect(key, cause);
}

std::expected<pq::MetadataPtr, StorageError> checked_ranged_metadata(ObjectRangeSource& source,
                                                                     const core::LabelDef& label) {
  auto md = source.metadata();
  if (!md) return std::unexpected(sst_errors::node_ranged_open(source.key(), md.error()));
  // The file's column count first, reported at the object's key; then the field-by-field check
  // the whole read makes, so that a table refused one way is refused the other way too.
  const platform::columnar::SchemaPtr file = (*md)->arrow_schema();
  const size_t expected = node_sst_schema(label.properties)->num_fields();
  if (file->num_fields() != expected) {
    return std::unexpected(sst_errors::node_column_count(source.key(), file->num_fields(), expected));
  }
  if (auto checked = check_node_schema_fields(*file, label); !checked) return std::unexpected(checked.error());
  return *md;
}

std::expected<RangedNodeLookup, StorageError> read_node_columns_ranged(ObjectRangeSource& source,
                                                                       const core::LabelDef& label,
                                                                       const core::NodeId& key,
                                                                       std::span<const std::string> label_names,
                                                                       std::string_view fallback_label) {
  auto md = checked_ranged_metadata(source, label);
  if (!md) return std::unexpected(md.error());
  if (!(*md)->find_leaf(kNodeIdColumn)) return std::unexpected(sst_errors::node_leaf_not_in_schema(kNodeIdColumn));
  RangedNodeLookup out{NodeRowMatch::absent(), *md};
  std::vector<size_t> groups = row_groups_covering(**md, key);
  if (groups.empty()) return out;
  pq::ReadOptions options;
  options.row_groups = std::move(groups);
  auto batches = pq::read_batches_ranged(source, *md, options);
  if (!batches) return std::unexpected(ranged_read_error(source.key(), batches.error()));
  auto match = decode_node_rows(*batches, label.properties, key, label_names, fallback_label);
  if (!match) return std::unexpected(match.error());
  out.match = std::move(*match);
  return out;
}

}  // namespace velkor::storage::nodes
