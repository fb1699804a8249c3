// The byte source of ranged node-table reads. It keeps the blocks it fetched with the table, so
// a large table costs what its reads touch, once: the Parquet reader asks only for the footer and
// the column chunks it decodes, and the blocks under them are fetched several at once through the
// store's multi-range get. The metadata it loads is checked the same way as a whole table's would
// be, so a table refused one way is refused the other way too.
#include "storage/sst/nodes/ranged.h"

#include "storage/sst/errors.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/reader.h"

namespace velkor::storage::nodes {

namespace pq = platform::parquet;
namespace os = platform::objstore;

namespace {

using Ranges = std::span<const std::pair<uint64_t, uint64_t>>;

// A store failure as the Parquet reader's external error, with the store's text inside.
pq::ParquetError external(const os::ObjectStoreError& e) {
  return pq::ParquetError::external(ObjectBlockSource::is_short_read(e) ? e.source : e.to_string());
}

template <class T>
std::expected<T, pq::ParquetError> as_parquet(std::expected<T, os::ObjectStoreError> got) {
  if (!got) return std::unexpected(external(got.error()));
  return std::move(*got);
}

// The footer's reads: straight ranged gets, kept nowhere (the footer is decoded once and cached as
// metadata; its bytes are no block's business).
class FooterReader final : public pq::RangeReader {
 public:
  FooterReader(os::ObjectStoreClient& store, const std::string& key, uint64_t size)
      : store_(store), key_(key), size_(size) {}
  uint64_t size() const override { return size_; }
  std::expected<platform::Bytes, pq::ParquetError> read_range(uint64_t offset, uint64_t length) override {
    const os::ByteRange range{offset, offset + length};
    auto got = as_parquet(fetch_object_ranges(store_, key_, std::span(&range, 1), true));
    if (!got) return std::unexpected(got.error());
    return std::move(got->front());
  }
  std::expected<std::vector<platform::Bytes>, pq::ParquetError> read_ranges(Ranges ranges) override {
    std::vector<os::ByteRange> byte_ranges;
    byte_ranges.reserve(ranges.size());
    for (const auto& [offset, length] : ranges) byte_ranges.push_back({offset, offset + length});
    return as_parquet(fetch_object_ranges(store_, key_, byte_ranges, false));
  }

 private:
  os::ObjectStoreClient& store_;
  const std::string& key_;
  uint64_t size_;
};

}  // namespace

std::expected<platform::Bytes, pq::ParquetError> ObjectRangeSource::read_range(uint64_t offset, uint64_t length) {
  return as_parquet(blocks_.read_range(offset, length));
}

std::expected<std::vector<platform::Bytes>, pq::ParquetError> ObjectRangeSource::read_ranges(Ranges ranges) {
  return as_parquet(blocks_.read_ranges(ranges));
}

std::expected<pq::MetadataPtr, pq::ParquetError> ObjectRangeSource::metadata() {
  if (metadata_) return metadata_;
  FooterReader footer(*blocks_.store(), blocks_.key(), blocks_.size());
  auto md = pq::load_metadata(footer, kMetadataPrefetch);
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
